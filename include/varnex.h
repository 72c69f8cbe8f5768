/* Public interface of the Varnex PKCS#11 module (libVarnex.so): the standard
 * Cryptoki header, the vendor constants and tables, and the helper exports. */
#ifndef VARNEX_H
#define VARNEX_H

#include <p11-kit/pkcs11.h>

#include "varnex/vxdefs.h"
#include "varnex/vxlog.h"
#if __has_include("varnex/vxtool.h")
#include "varnex/vxtool.h"
#endif
#if __has_include("varnex/vxbase64.h")
#include "varnex/vxbase64.h"
#endif
#if __has_include("varnex/vxprotect.h")
#include "varnex/vxprotect.h"
#endif
#if __has_include("varnex/vxprop.h")
#include "varnex/vxprop.h"
#endif
#if __has_include("varnex/vxcrypto.h")
#include "varnex/vxcrypto.h"
#endif
#if __has_include("varnex/vxrsa.h")
#include "varnex/vxrsa.h"
#endif
#if __has_include("varnex/vxasn1.h")
#include "varnex/vxasn1.h"
#endif
#if __has_include("varnex/vxck.h")
#include "varnex/vxck.h"
#endif
#if __has_include("varnex/vxc.h")
#include "varnex/vxc.h"
#endif
#if __has_include("varnex/kral.h")
#include "varnex/kral.h"
#endif

#endif
