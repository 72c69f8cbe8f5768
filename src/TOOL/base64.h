// Base64 encoding and decoding (exported as vxBase64Encode / vxBase64Decode).
#pragma once

#include "varnex/vxbase64.h"
