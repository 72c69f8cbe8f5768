// The CryptoAPI key-container store of the legacy layout (DF 6666/6000),
// shared with CryptoAPI software on other systems: the list file ECEC naming
// every container and its key files, one key file per RSA key (1001-1041
// exchange keys, 2001-2041 signature keys, holding the RSA key id), a
// certificate-link file per key (key file id + 0x2000) and the three files
// naming the default (EEEE), enrollment (EDED) and auxiliary (EFEF)
// containers. Their byte formats are kept exactly; their contents are
// outside input and every length read from them is bounded.
//
// A change reads the store into a list, copies it, changes the copy and
// flushes the pair; the flush writes only the files that changed.
// Trace component "LegacyCapi".
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "PKCS11/pkcs.h"
#include "TOOL/cardPath.h"
#include "TOOL/memory.h"

struct Template;
struct TemplateAttr;

constexpr uint8_t KC_NO_KEY = 255;
constexpr uint32_t KC_NAME_MAX = 256;

// One container key.
struct KcEntry {
  ListNode links;
  char name[KC_NAME_MAX];   // UTF-8
  uint32_t nameLength;
  uint32_t signature;       // 1 signature key, 0 exchange key
  uint32_t smartCardAlias;  // 1 when also a key of "SmartCardKC"
  uint16_t keyFileId;       // 0 none
  uint16_t certLinkFileId;  // 0 none
  uint16_t certLinkSize;
  uint8_t keyId;            // 0 to 63, KC_NO_KEY none
  uint8_t certHash[16];     // MD5 of the linked certificate
  // 1 when name holds the card's bytes unconverted: a name the process
  // locale cannot convert is kept as it is, so that rewriting the list never
  // loses a container of other software.
  uint8_t rawName;
  // 1 when a flush writes the hash link file anew although the old list has
  // a link file (a whole certificate in it is replaced by the hash of the
  // same certificate, now a certificate file of its own); the flush sets 2
  // once the old link file is deleted.
  uint8_t relinkCert;
};

// The store in memory. A list owns its entries (capiFree releases them).
struct KcList {
  CardContext* context;
  ListNode entries;
  uint8_t defaultKeyId;
  uint8_t auxKeyId;
  uint8_t enrollKeyId;
  // An entry block could not be allocated: the list is incomplete and must
  // never be flushed.
  uint8_t outOfMemory;
};

// ---- The store ---------------------------------------------------------------

// Reads the store. A missing, short or foreign list file gives a list without
// entries. 0, or CKR_HOST_MEMORY when an entry could not be allocated (the
// list is then incomplete; it is freed and must not be used).
CK_RV capiRead(CardContext* ctx, KcList* list) noexcept;
// Deep copy into an uninitialised destination: 0 or CKR_HOST_MEMORY (the
// destination is then empty).
CK_RV capiCopy(KcList* dst, const KcList* src) noexcept;
void capiFree(KcList* list) noexcept;
// Writes the differences between the list as read and the changed copy.
CK_RV capiFlush(KcList* oldList, KcList* newList) noexcept;
CK_RV capiFlushSpecial(KcList* newList, uint8_t oldKeyId, uint8_t newKeyId, const CardPath* path) noexcept;

// Parser step over list-file bytes: the offset of the next entry (or the
// size) after the entry at offset; 0 at the end or on a malformed entry.
CK_ULONG nextKc(const uint8_t* buffer, CK_ULONG size, CK_ULONG offset) noexcept;
// Parses a list file image into the list's entries (the key files are read
// through the list's context). Used by capiRead.
void capiParseList(KcList* list, const uint8_t* buffer, CK_ULONG size, const char* enrollName,
                   uint32_t enrollLength, const char* auxName, uint32_t auxLength) noexcept;
// Builds the list-file image of a list (heap block, caller frees); a list
// without entries gives null and length 0. CKR_HOST_MEMORY, or
// CKR_DEVICE_MEMORY when the image would not fit a card file.
CK_RV capiBuildList(const KcList* list, uint8_t** image, CK_ULONG* length) noexcept;

KcEntry* addKcToList(KcList* list, const char* name, uint32_t length, uint16_t keyFileId,
                     uint32_t signature) noexcept;
// The key id held by the key file, KC_NO_KEY for id 0, an unreadable file or
// a value outside 0 to 63.
uint8_t getKcKeyID(CardContext* ctx, uint16_t keyFileId) noexcept;
void initKcPath(CardPath* path, uint16_t fileId) noexcept;
// The container name of a special file (UTF-8, at most 255 bytes).
CK_RV getSpecialKcName(CardContext* ctx, const CardPath* path, char name[KC_NAME_MAX], uint32_t* length) noexcept;
// "vXPKCS11VKC:" k "/05000000" and 12 hex digits of the card's GET DATA 0x81.
CK_RV getPkcs11KcName(CardContext* ctx, uint8_t keyId, char name[KC_NAME_MAX], uint32_t* length) noexcept;
// The key id encoded in a PKCS#11 container name; KC_NO_KEY when the name is
// not one.
uint8_t capiKeyIdOfPkcs11Name(const char* name, uint32_t length) noexcept;
CK_RV readKc(CardContext* ctx, uint8_t keyId, char name[KC_NAME_MAX], uint32_t* length) noexcept;
// The private key of the container named name in *key (KC_NO_KEY when no key
// is in it); the card's failure when the keys or their containers could not
// be read (a key the card did not tell about is no missing key).
CK_RV findKeyByKc(CardContext* ctx, const char* name, uint32_t length, uint8_t* key) noexcept;
int forSign(CardContext* ctx, uint8_t keyId) noexcept;
int findScKc(KcList* list, KcEntry** signature, KcEntry** exchange) noexcept;
void removeAlias(KcEntry* entry) noexcept;
KcEntry* capiFindEntry(KcList* list, uint8_t keyId) noexcept;
// Name comparison of the store: same length, letters without regard to case.
bool capiNameEqual(const char* a, uint32_t aLength, const char* b, uint32_t bLength) noexcept;

// Stores the CryptoAPI key id text ("<guid>:<k>") in the attribute.
CK_RV getCapiID(uint8_t keyId, TemplateAttr* attr) noexcept;
// Stores the container name of the key (empty for KC_NO_KEY).
CK_RV getKc(CardContext* ctx, uint8_t keyId, TemplateAttr* attr) noexcept;

// ---- Keys --------------------------------------------------------------------

CK_RV legacyCapiCreatePrvKey(CardContext* ctx, uint8_t keyId, Template* tmpl) noexcept;
CK_RV legacyCapiDelKey(CardContext* ctx, uint8_t keyId) noexcept;
CK_RV legacyCapiReadPrvKeyAttr(CardContext* ctx, uint8_t keyId, TemplateAttr* attr) noexcept;

// ---- Certificates and the feature object (handle 0x2700) ---------------------

constexpr CK_ULONG LEGACY_H_SC_KC_CERT = 0x05FF;

// Links a certificate file just written to its key. *onlyCopy is set once a
// link file holding the same whole certificate is deleted (to become its hash
// link): from then on the certificate file is the certificate's only copy.
CK_RV legacyCapiCreateCert(CardContext* ctx, uint8_t keyId, const uint8_t* cert, CK_ULONG length,
                           bool* onlyCopy) noexcept;
// Unlinks a certificate being deleted (its bytes) from the container store:
// the hash link of its key and every link file holding the same certificate.
CK_RV legacyCapiDelCert(CardContext* ctx, const uint8_t* cert, CK_ULONG length) noexcept;
CK_RV legacyCapiReadScKcCert(CardContext* ctx, uint8_t** cert, CK_ULONG* length) noexcept;
CK_RV legacyCapiFindScKcCert(CardContext* ctx, EngineHandle* handle) noexcept;
CK_RV legacyCapiGetSize_ScKcCert(CardContext* ctx, CK_ULONG* size) noexcept;
CK_RV legacyCapiReadScKcCertAttr(CardContext* ctx, TemplateAttr* attr) noexcept;
CK_RV legacyCapiDelScKcCert(CardContext* ctx) noexcept;
CK_RV legacyReadCapiAttr(CardContext* ctx, TemplateAttr* attr) noexcept;
CK_RV legacyWriteCapi(CardContext* ctx, Template* tmpl) noexcept;
