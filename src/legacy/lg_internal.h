// Regular objects and RSA keys of the legacy layout: the routines the legacy
// object dispatch, the certificates and the CryptoAPI containers call.
//
// Regular objects keep their PKCS#11 attributes in a pair of files of DF
// 6666/5000/0201: the static file (id = handle) of fixed layout per object
// kind, ending with a 16-bit redirector, and the dynamic file (id = handle |
// 0x4000) of length-prefixed values. RSA keys live in DF 6666/1001 (index
// and version files, key objects 2k+3 / 2k+2, export file EF 2k+2).
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>

#include "PKCS11/pkcs.h"
#include "TOOL/cardPath.h"
#include "card/fsengine.h"
#include "legacy/legacy_internal.h"
#include "varnex/vxdefs.h"

struct Template;
struct TemplateAttr;
struct ListNode;

// ---- Card writes where a change takes effect -----------------------------------

// Runs a card write that is the point where a change takes effect, and once
// more when it failed without a refusal of the card (the answer may have been
// lost after the card made the change, or the card failed once): the result
// then says what the card holds. The write must give the same card state when
// repeated; a deletion repeated after a lost answer finds nothing, which
// counts as done.
template <class Write>
CK_RV lgCommit(Write write) noexcept {
  CK_RV rv = write();
  if (rv != 0 && rv != VX_E_NOT_FOUND && rv != VX_E_ACCESS_DENIED && rv != VX_E_ALREADY_EXISTS &&
      rv != VX_E_CARD_MEMORY_FULL && rv != VX_E_BAD_LENGTH && rv != VX_E_BAD_ARGUMENT)
    rv = write();
  return rv;
}
template <class Delete>
CK_RV lgCommitDelete(Delete del) noexcept {
  const CK_RV rv = lgCommit(del);
  return rv == VX_E_NOT_FOUND ? 0 : rv;
}

// ---- Paths of the layout ----------------------------------------------------------

CardPath lgPkcs11DirPath() noexcept;                  // 6666/5000/0201
CardPath lgPkcs11FilePath(uint16_t fileId) noexcept;  // 6666/5000/0201/<id>
CardPath lgRsaDirPath() noexcept;                     // 6666/1001
CardPath lgRsaFilePath(uint16_t fileId) noexcept;     // 6666/1001/<id>

// ---- Services of the token level and login (with their own stand-ins) ------------

CK_RV lgEnsureLoginUser(CardContext* ctx) noexcept;
CK_RV lgTokenAC(CardContext* ctx, uint32_t acKind, uint8_t ac[FS_AC_SIZE]) noexcept;

// ---- Regular objects ----------------------------------------------------------------

// The first object of the kind with the redirector; CKR_DEVICE_ERROR when none.
CK_RV legacyFindRegularObj(CardContext* ctx, int kind, uint16_t redirector, EngineHandle* handle) noexcept;
CK_RV legacyReadRegularRedirecor(CardContext* ctx, EngineHandle handle, uint16_t* redirector) noexcept;
// All complete objects (array from vxAllocateMemory, the caller frees it);
// removes stray files while the user is logged in.
CK_RV listHandles(CardContext* ctx, uint16_t** handles, CK_ULONG* count) noexcept;

// ---- RSA keys -------------------------------------------------------------------------

CK_RV legacyGetKeyInfo(CardContext* ctx, uint8_t k, uint32_t* bits, uint8_t* entity, uint8_t* version,
                       uint8_t* flags) noexcept;
CK_RV legacyFindPrvKeyByModulus(CardContext* ctx, const uint8_t* modulus, CK_ULONG length, uint8_t* k) noexcept;

// ---- Certificates ---------------------------------------------------------------------

// Generated attributes of a certificate without an attribute pair (CryptoAPI
// and authority certificates).
CK_RV legacyCapiReadCertAttr(CardContext* ctx, uint8_t id, TemplateAttr* attr) noexcept;

// Certificate files (6666/1002/(id + 1)): the certificate bytes of file id in
// a heap block of their own (CKR_OBJECT_HANDLE_INVALID when there is none,
// CKR_DEVICE_ERROR when the file's header does not hold), and the label made
// from a certificate: prefix + subject name + "'s " + issuer organisation +
// " ID", or "Unlabeled".
CK_RV legacyReadCertBytes(CardContext* ctx, uint8_t id, uint8_t** cert, CK_ULONG* length) noexcept;
CK_RV legacyCertLabel(const char* prefix, const uint8_t* cert, CK_ULONG length, TemplateAttr* attr) noexcept;

// ---- File images read from the card (entries of the fuzz targets) ----------------

// The value of attribute type in the dynamic file image of a regular object of
// the kind: 1 with its place, 0 when the kind keeps no such value, -1 when the
// kind is unknown or the image's lengths do not fill it exactly.
int lgFindDynamicValue(int kind, const uint8_t* image, size_t size, CK_ATTRIBUTE_TYPE type, size_t* offset,
                       size_t* length) noexcept;
// The modulus (bits / 8 bytes, when wanted) and public exponent in an RSA
// key export file image; CKR_DEVICE_ERROR when the image does not hold.
CK_RV lgParseExportFile(const uint8_t* image, size_t size, uint32_t bits, uint8_t* modulus,
                        uint32_t* exponent) noexcept;
// The certificate bytes inside a certificate file image; false when its
// header does not fit the image.
bool lgCertFileBytes(const uint8_t* file, CK_ULONG length, const uint8_t** cert, CK_ULONG* certLength) noexcept;
