// Routines shared between the units of the legacy layout and the routines of
// the layout's object stores (certificates, key containers, regular objects,
// RSA keys), which the token level dispatches to by handle.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "legacy/legacy.h"

struct SmDef;

// ---- Object stores reached by the token level ----------------------------------

// Certificates.
CK_RV legacyListCerts(CardContext* ctx, ListNode* found) noexcept;
CK_RV legacyCreateCert(CardContext* ctx, Template* tmpl, EngineHandle* object) noexcept;
CK_RV legacyDelCert(CardContext* ctx, EngineHandle object) noexcept;
CK_RV legacyReadCertAttr(CardContext* ctx, EngineHandle object, TemplateAttr* attr) noexcept;
CK_RV legacyGetSize_Cert(CardContext* ctx, EngineHandle object, CK_ULONG* size) noexcept;
CK_RV legacyWriteCert(CardContext* ctx, EngineHandle object, Template* tmpl) noexcept;
// CryptoAPI key containers feature object.
CK_RV legacyReadCapiAttr(CardContext* ctx, TemplateAttr* attr) noexcept;
CK_RV legacyWriteCapi(CardContext* ctx, Template* tmpl) noexcept;
// Regular objects (kinds 0, 2, 3, 4, 7, 8); kind -1 lists every kind.
CK_RV legacyListRegularObj(CardContext* ctx, int kind, ListNode* found) noexcept;
CK_RV legacyCreateRegularObj(CardContext* ctx, Template* tmpl, int redirector, EngineHandle* object) noexcept;
CK_RV legacyDelRegularObj(CardContext* ctx, EngineHandle object) noexcept;
CK_RV legacyReadRegularAttr(CardContext* ctx, EngineHandle object, TemplateAttr* attr) noexcept;
CK_RV legacyGetSize_Regular(CardContext* ctx, EngineHandle object, CK_ULONG* size) noexcept;
CK_RV legacyWriteRegularObj(CardContext* ctx, EngineHandle object, Template* tmpl) noexcept;
// RSA keys and the second-authentication feature object.
CK_RV legacyListPrvKeys(CardContext* ctx, ListNode* found) noexcept;
CK_RV legacyCreatePubKey(CardContext* ctx, Template* tmpl, EngineHandle* object) noexcept;
CK_RV legacyCreatePrvKey(CardContext* ctx, Template* tmpl, EngineHandle* object) noexcept;
CK_RV legacyDelPubKey(CardContext* ctx, EngineHandle object) noexcept;
CK_RV legacyDelPrvKey(CardContext* ctx, EngineHandle object) noexcept;
CK_RV legacyReadPubKeyAttr(CardContext* ctx, EngineHandle object, TemplateAttr* attr) noexcept;
CK_RV legacyReadPrvKeyAttr(CardContext* ctx, EngineHandle object, TemplateAttr* attr) noexcept;
CK_RV legacyGetSize_PubKey(CardContext* ctx, EngineHandle object, CK_ULONG* size) noexcept;
CK_RV legacyGetSize_PrvKey(CardContext* ctx, EngineHandle object, CK_ULONG* size) noexcept;
CK_RV legacyWritePubKey(CardContext* ctx, EngineHandle object, Template* tmpl) noexcept;
CK_RV legacyWritePrvKey(CardContext* ctx, EngineHandle object, Template* tmpl) noexcept;
CK_RV legacyRead2ndAuthAttr(CardContext* ctx, TemplateAttr* attr) noexcept;
CK_RV legacyWrite2ndAuthObject(CardContext* ctx, Template* tmpl) noexcept;

// ---- Layout helpers -------------------------------------------------------------------

// Creates a transparent EF in the card's current DF with the array of the AC
// kind for the format's role flags and the owner (1 user, 5 SO, -1 none, 0
// the kind's own), writing content (size bytes) first when given.
CK_RV fmtCreateFile(CardContext* ctx, TokenFormatParams* params, uint16_t fid, int owner, uint32_t acKind,
                    const uint8_t* content, uint16_t size) noexcept;
// Gives DF 6666 (dfId 0) or 6666/dfId the conditions of its AC kind (nothing
// on a one-factor format).
CK_RV fmtAdminSystemDir(CardContext* ctx, TokenFormatParams* params, uint16_t dfId) noexcept;

// The 16-byte MD5 digest of the secure-messaging text of key number n (1, 3,
// 5, 7; any other number the fifth text).
void getSmKeyFips(int n, uint8_t digest[16]) noexcept;
// MD5 of data.
void legacyMd5(const void* data, CK_ULONG length, uint8_t out[16]) noexcept;
