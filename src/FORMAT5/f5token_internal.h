// Routines of the Java Card applet engine that the format5 token level and
// login call. They belong to the applet engine; until its header is part of
// the module they are declared here, and f5token.cpp holds weak stand-ins
// (STANDIN_) that the engine's own definitions replace at link time.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "PKCS11/pkcs.h"

struct Template;
struct TemplateAttr;
struct ListNode;

// Retry counter / maximum of the role's authentication key object.
CK_RV vxjGetRetry(CardContext* ctx, int so, uint8_t* value) noexcept;
CK_RV vxjGetMaxRetry(CardContext* ctx, int so, uint8_t* value) noexcept;
// Applet version 1.1 or later.
int vxjIsFipsSupported(CardContext* ctx) noexcept;
// DF 6666 exists.
int vxj_TOKEN_INITIALIZED(CardContext* ctx) noexcept;
// Byte 3 of the format5 version file is nonzero.
int vxjHasHmacSha1(CardContext* ctx) noexcept;
int vxjIsRsa2048Supported(CardContext* ctx) noexcept;
// Token-object attributes of applet tokens that do not depend on the layout.
CK_RV vxjReadTokenObjAttr(CardContext* ctx, TemplateAttr* attr) noexcept;
// HOTP object of applet tokens.
CK_RV vxjListOTP(CardContext* ctx, ListNode* found) noexcept;
CK_RV vxjCreateOTP(CardContext* ctx, Template* tmpl, EngineHandle* handle) noexcept;
CK_RV vxjReadOTPAttr(CardContext* ctx, TemplateAttr* attr) noexcept;
CK_RV vxjWriteOTP(CardContext* ctx, Template* tmpl) noexcept;
CK_RV vxjDelOTP(CardContext* ctx) noexcept;
