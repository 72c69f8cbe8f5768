/* Base64 text (RFC 4648 alphabet with "=" padding) of the Varnex module. */
#ifndef VARNEX_VXBASE64_H
#define VARNEX_VXBASE64_H

#include "varnex/vxdefs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Returns ((length + 2) / 3) * 4, the length of the text; with a null output
 * nothing else happens. Otherwise writes the text to output: no line breaks,
 * no terminating zero. A negative length, or a null input with a length above
 * 0 and an output given, gives -1. */
VX_EXPORT long vxBase64Encode(char* output, const void* input, long length) VX_NOEXCEPT;

/* Decodes length bytes of base64 text into output and returns the number of
 * bytes, or -1 for a text that is not base64. With a null output the text is
 * validated and measured the same way and nothing is written: size the output
 * with that query. The text may be split into lines (CR or LF) and may be a
 * PEM certificate with its "-----BEGIN CERTIFICATE-----" and
 * "-----END CERTIFICATE-----" lines; control bytes around lines are skipped. */
VX_EXPORT long vxBase64Decode(void* output, const char* text, long length) VX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
