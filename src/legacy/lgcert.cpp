// Certificates of the legacy layout: one transparent EF per certificate in
// DF 6666/1002 (file id = certificate id + 1), listed in the 64-entry index
// file 1002 (entity, version). The file holds a 4-byte header (offset of the
// certificate, offset of the extra data, both 16-bit little-endian), the DER
// certificate and the owner's extra data. PKCS#11 certificates keep their
// other attributes in a regular object of kind 5 whose redirector is the
// certificate id; CryptoAPI and authority certificates get generated ones.
// Certificate files are outside input: the header is checked against the
// file size before the certificate is used.
#include <cstdio>
#include <cstring>

#include "PKCS11/PkcsTemplate.h"
#include "TOOL/memory.h"
#include "TOOL/trace.h"
#include "cardfs/cardfs.h"
#include "legacy/legacy.h"
#include "legacy/lg_internal.h"
#include "legacy/lgcapi_internal.h"
#include "varnex/vxasn1.h"
#include "varnex/vxck.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace {

constexpr const char* kComponent = "LegacyCERT";
constexpr int kMaxCerts = 64;
constexpr uint8_t kNoKey = 255;
constexpr char kCaExtra[] = "CA cert friendly name=";  // 22 characters and the zero byte
constexpr char kProvider[] = "Varnex Base Cryptographic Provider";

enum : uint8_t { ENTITY_CAPI = 1, ENTITY_PKCS11 = 2, ENTITY_CA = 3 };

struct HeapBlock {
  uint8_t* p = nullptr;
  ~HeapBlock() {
    if (p != nullptr) vxFreeMemory(p);
  }
};

CardPath certIndexPath() {
  CardPath p{};
  sc_initPath(&p, 0x6666, 0x1002, 0x1002);
  return p;
}

CardPath certFilePath(uint8_t id) {
  CardPath p{};
  sc_initPath(&p, 0x6666, 0x1002, uint16_t(id + 1));
  return p;
}

void putLe16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

CK_RV getCertEntity(CardContext* ctx, uint8_t id, uint8_t* entity) {
  if (id >= kMaxCerts) return CKR_OBJECT_HANDLE_INVALID;
  uint8_t e[2];
  const CardPath idx = certIndexPath();
  if (cardfs_read(ctx, &idx, uint16_t(2 * id), e, 2) != 0 || e[0] == 0) return CKR_OBJECT_HANDLE_INVALID;
  *entity = e[0];
  return 0;
}

CK_RV setCertInfo(CardContext* ctx, uint8_t id, uint8_t entity, uint8_t version) {
  const uint8_t e[2] = {entity, version};
  const CardPath idx = certIndexPath();
  return cardfs_write(ctx, &idx, uint16_t(2 * id), e, 2);
}

// The whole certificate file; CKR_OBJECT_HANDLE_INVALID when it does not exist.
CK_RV readCertFile(CardContext* ctx, uint8_t id, HeapBlock* data, CK_ULONG* length) {
  const CardPath p = certFilePath(id);
  FsFileInfo info;
  CK_RV rv = cardfs_getFileInfo(ctx, &p, &info);
  if (rv == VX_E_NOT_FOUND) return CKR_OBJECT_HANDLE_INVALID;
  if (rv != 0) return rv;
  *length = fsInfoSize(&info);
  if (data == nullptr) return 0;
  CK_ULONG n = 0;
  if ((rv = cardfs_readWholeFile(ctx, &p, &data->p, &n)) != 0) return rv == VX_E_NOT_FOUND ? CKR_OBJECT_HANDLE_INVALID : rv;
  *length = n;
  return 0;
}

// The certificate bytes of a file image, checked against its size.
bool certBytes(const uint8_t* file, CK_ULONG len, const uint8_t** cert, CK_ULONG* certLen) {
  if (file == nullptr || len < 4) return false;
  const CK_ULONG off1 = CK_ULONG(file[0] | (file[1] << 8));
  const CK_ULONG off2 = CK_ULONG(file[2] | (file[3] << 8));
  if (off1 != 4 || off2 < off1 || off2 >= len) return false;
  *cert = file + off1;
  *certLen = off2 - off1;
  return true;
}

// The certificate of id into data (the whole file) and its bytes.
CK_RV loadCert(CardContext* ctx, uint8_t id, HeapBlock* data, const uint8_t** cert, CK_ULONG* certLen) {
  CK_ULONG len = 0;
  const CK_RV rv = readCertFile(ctx, id, data, &len);
  if (rv != 0) return rv;
  return certBytes(data->p, len, cert, certLen) ? 0 : CKR_DEVICE_ERROR;
}

CK_RV dropStalePairs(CardContext* ctx, uint8_t id);

CK_RV createCert(CardContext* ctx, uint8_t entity, const uint8_t* cert, CK_ULONG length, const uint8_t* extra,
                 CK_ULONG extraLength, bool destroyable, uint8_t* idOut) {
  vx::Trace t(kComponent, "createCert");
  t.num("entity", entity).num("length", length).enter();
  uint8_t index[128];
  const CardPath idx = certIndexPath();
  CK_RV rv = cardfs_read(ctx, &idx, 0, index, 128);
  if (rv != 0) return t.leave(rv);
  const CK_ULONG size = 4 + length + extraLength;
  if (size > 0xFFFF) return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
  uint8_t ac[FS_AC_SIZE];
  if ((rv = lgTokenAC(ctx, LEGACY_AC_PUBLIC_FILE, ac)) != 0) return t.leave(rv);
  if (!destroyable) ac[5] = 0xFF;
  // The file is made before its index entry is written and deleted after the
  // entry is freed, so a file behind a free entry is what an interrupted
  // import or deletion left: it goes and the file is made again. A leftover
  // the card will not delete (a certificate that may not be destroyed) keeps
  // its entry from use, and the next free entry is taken.
  int id = -1;
  rv = CKR_DEVICE_MEMORY;
  for (int i = 0; i < kMaxCerts && id < 0; ++i) {
    if (index[2 * i] != 0) continue;
    const CardPath p = certFilePath(uint8_t(i));
    rv = cardfs_create(ctx, &p, 1, uint16_t(size), ac, nullptr, nullptr);
    if (rv == VX_E_ALREADY_EXISTS) {
      t.num("leftover", uint64_t(i));
      rv = cardfs_delete(ctx, &p);
      if (rv == VX_E_ACCESS_DENIED) continue;
      if (rv == 0) rv = cardfs_create(ctx, &p, 1, uint16_t(size), ac, nullptr, nullptr);
    }
    if (rv != 0) return t.leave(rv);
    id = i;
  }
  if (id < 0) return t.leave(rv);
  const CardPath p = certFilePath(uint8_t(id));
  if ((rv = dropStalePairs(ctx, uint8_t(id))) != 0) {
    (void)cardfs_delete(ctx, &p);
    return t.leave(rv);
  }
  uint8_t header[4];
  putLe16(header, 4);
  putLe16(header + 2, uint32_t(4 + length));
  rv = cardfs_write(ctx, &p, 0, header, 4);
  if (rv == 0 && length > 0) rv = cardfs_write(ctx, &p, 4, cert, uint16_t(length));
  if (rv == 0 && extraLength > 0) rv = cardfs_write(ctx, &p, uint16_t(4 + length), extra, uint16_t(extraLength));
  if (rv == 0) {
    rv = lgCommit([&] { return setCertInfo(ctx, uint8_t(id), entity, entity == ENTITY_CAPI ? 2 : 1); });
    // The entry may be written although its answer was lost: it is freed
    // before the file goes, so that no entry names a missing file.
    if (rv != 0 && setCertInfo(ctx, uint8_t(id), 0, 0) != 0) return t.leave(rv);
  }
  if (rv != 0) {
    (void)cardfs_delete(ctx, &p);
    return t.leave(rv);
  }
  *idOut = uint8_t(id);
  t.num("id", uint64_t(id));
  return t.leave(0);
}

// Frees the certificate's index entry, then deletes its file: interrupted,
// the certificate is either whole or gone, and a file left behind the free
// entry is replaced by the next import. A certificate that may not be
// destroyed keeps both.
CK_RV deleteCert(CardContext* ctx, uint8_t id) {
  const CardPath p = certFilePath(id);
  FsFileInfo info;
  CK_RV rv = cardfs_getFileInfo(ctx, &p, &info);
  if (rv != 0 && rv != VX_E_NOT_FOUND) return rv;
  if (rv == 0 && info.ac[5] == 0xFF) return VX_E_ACCESS_DENIED;
  if ((rv = lgCommit([&] { return setCertInfo(ctx, id, 0, 0); })) != 0) return rv;
  // The certificate is gone; the file is only what is left of it.
  (void)cardfs_delete(ctx, &p);
  return 0;
}

// Attribute pairs of certificate id that an interrupted deletion left: they
// belong to no certificate and go before a new one takes the id.
CK_RV dropStalePairs(CardContext* ctx, uint8_t id) {
  EngineHandle stale = 0;
  for (int i = 0; i < 4 && legacyFindRegularObj(ctx, LEGACY_KIND_CERT, id, &stale) == 0; ++i) {
    const CK_RV rv = legacyDelRegularObj(ctx, stale);
    if (rv != 0) return rv;
  }
  return 0;
}

// The RSA key whose modulus is the certificate's into *k (kNoKey when there
// is none, or no RSA key in the certificate); the failure of reading the
// card otherwise.
CK_RV findKeyOfCert(CardContext* ctx, const uint8_t* cert, CK_ULONG len, bool* hasRsa, uint8_t* k) {
  const unsigned char* mod = nullptr;
  unsigned long modLen = 0;
  *k = kNoKey;
  *hasRsa = vxX509GetRsaPubKey(cert, len, &mod, &modLen, nullptr, nullptr) != 0;
  if (!*hasRsa) return 0;
  const CK_RV rv = legacyFindPrvKeyByModulus(ctx, mod, modLen, k);
  if (rv == CKR_FUNCTION_FAILED) *k = kNoKey;
  return rv == CKR_FUNCTION_FAILED ? 0 : rv;
}

// The same for reading attributes: kNoKey also when the card cannot be read.
uint8_t keyOfCert(CardContext* ctx, const uint8_t* cert, CK_ULONG len, bool* hasRsa) {
  uint8_t k = kNoKey;
  return findKeyOfCert(ctx, cert, len, hasRsa, &k) == 0 ? k : kNoKey;
}

// The length of text[0, n) without a UTF-8 character cut off at its end.
size_t wholeUtf8(const char* text, size_t n) {
  size_t lead = n;
  while (lead > 0 && n - lead < 4 && (uint8_t(text[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == 0) return n;
  const uint8_t b = uint8_t(text[lead - 1]);
  const size_t need = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  return need > n - lead ? lead - 1 : n;
}

CK_RV storeCertLabel(const char* prefix, const uint8_t* cert, CK_ULONG len, TemplateAttr* attr) {
  const unsigned char* subject = nullptr;
  const unsigned char* issuer = nullptr;
  unsigned long sLen = 0, iLen = 0;
  if (!vxX509GetSubject(cert, len, &subject, &sLen) || !vxX509GetIssuer(cert, len, &issuer, &iLen))
    return CKR_DEVICE_ERROR;
  char name[VX_X509_VALUE_TEXT_SIZE] = {};
  char org[VX_X509_VALUE_TEXT_SIZE] = {};
  if (!vxX509FindRDN(subject, sLen, "2.5.4.3", name) && !vxX509FindRDN(subject, sLen, "2.5.4.10", name)) name[0] = 0;
  if (!vxX509FindRDN(issuer, iLen, "2.5.4.10", org)) org[0] = 0;
  if (name[0] == 0) {
    aStore(attr, "Unlabeled", 9);
    return 0;
  }
  char label[16 + 2 * VX_X509_VALUE_TEXT_SIZE];
  const int wanted = std::snprintf(label, sizeof label, "%s%s's %s ID", prefix, name, org);
  // snprintf answers the length it wanted; a long name and organisation are
  // cut to what the buffer holds, at a whole UTF-8 character.
  size_t n = wanted < 0 ? 0 : size_t(wanted);
  if (n > sizeof label - 1) n = wholeUtf8(label, sizeof label - 1);
  aStore(attr, label, int32_t(n));
  return 0;
}

// Whether the smart-card container's certificate is also the certificate of
// a listed certificate file: earlier builds wrote a certificate file for a
// container key and kept a link file holding the same whole certificate, and
// the certificate is then listed once, as its file. Only files of the
// certificate's size are read in full; anything the card reports unreadable
// counts as another certificate (listed twice rather than hidden). 1: the
// same, 0: another, -1: the card did not answer a read. The card is not
// changed.
int scCertIsFile(CardContext* ctx, const uint8_t index[128]) {
  // A certificate file whose contents are no certificate (CKR_DEVICE_ERROR of
  // loadCert) is the card's answer, not its failure.
  auto failed = [](CK_RV r) {
    return r != 0 && r != CKR_OBJECT_HANDLE_INVALID && r != CKR_DEVICE_ERROR && cardfs_isCardFailure(r);
  };
  uint8_t* sc = nullptr;
  CK_ULONG scLength = 0;
  CK_RV rv = legacyCapiReadScKcCert(ctx, &sc, &scLength);
  if (rv != 0) return failed(rv) ? -1 : 0;
  int same = 0;
  for (int i = 0; i < kMaxCerts && same == 0; ++i) {
    if (index[2 * i] == 0) continue;
    const CardPath p = certFilePath(uint8_t(i));
    uint8_t header[4];
    if ((rv = cardfs_read(ctx, &p, 0, header, 4)) != 0) {
      if (failed(rv)) same = -1;
      continue;
    }
    const CK_ULONG off1 = CK_ULONG(header[0] | (header[1] << 8));
    const CK_ULONG off2 = CK_ULONG(header[2] | (header[3] << 8));
    if (off1 != 4 || off2 < off1 || off2 - off1 != scLength) continue;
    HeapBlock data;
    const uint8_t* cert = nullptr;
    CK_ULONG len = 0;
    rv = loadCert(ctx, uint8_t(i), &data, &cert, &len);
    if (failed(rv))
      same = -1;
    else if (rv == 0 && len == scLength && std::memcmp(cert, sc, len) == 0)
      same = 1;
  }
  vxFreeMemory(sc);
  return same;
}

}  // namespace

// The certificate bytes of certificate file id, in a heap block of their own
// (freed by the caller with vxFreeMemory).
CK_RV legacyReadCertBytes(CardContext* ctx, uint8_t id, uint8_t** cert, CK_ULONG* length) noexcept {
  *cert = nullptr;
  *length = 0;
  if (id >= kMaxCerts) return CKR_OBJECT_HANDLE_INVALID;
  HeapBlock data;
  const uint8_t* bytes = nullptr;
  CK_ULONG n = 0;
  const CK_RV rv = loadCert(ctx, id, &data, &bytes, &n);
  if (rv != 0) return rv;
  auto* out = static_cast<uint8_t*>(vxAllocateMemory(long(n > 0 ? n : 1)));
  if (out == nullptr) return CKR_HOST_MEMORY;
  std::memcpy(out, bytes, n);
  *cert = out;
  *length = n;
  return 0;
}

CK_RV legacyCertLabel(const char* prefix, const uint8_t* cert, CK_ULONG length, TemplateAttr* attr) noexcept {
  return storeCertLabel(prefix, cert, length, attr);
}

// Attributes of a certificate without an attribute pair (CryptoAPI and
// authority certificates).
CK_RV legacyCapiReadCertAttr(CardContext* ctx, uint8_t id, TemplateAttr* attr) noexcept {
  switch (attr->type) {
    case CKA_PRIVATE:
    case CKA_MODIFIABLE: aStore_value(attr, CK_FALSE); return 0;
    case CKA_START_DATE:
    case CKA_END_DATE: {
      static const uint8_t zero[8] = {};
      aStore(attr, zero, 8);
      return 0;
    }
    case CKA_LABEL:
    case CKA_ID: {
      HeapBlock data;
      const uint8_t* cert = nullptr;
      CK_ULONG len = 0;
      const CK_RV rv = loadCert(ctx, id, &data, &cert, &len);
      if (rv != 0) return rv;
      if (attr->type == CKA_LABEL) return storeCertLabel("(vXCAPI) ", cert, len, attr);
      bool hasRsa = false;
      const uint8_t k = keyOfCert(ctx, cert, len, &hasRsa);
      if (!hasRsa) return CKR_ATTRIBUTE_VALUE_INVALID;
      return getCapiID(k, attr);
    }
    default: aError(attr, CKR_ATTRIBUTE_TYPE_INVALID); return 0;
  }
}

CK_RV legacyCreateCert(CardContext* ctx, Template* tmpl, EngineHandle* object) noexcept {
  vx::Trace t(kComponent, "legacyCreateCert");
  t.enter();
  const CK_ULONG category = tGet(tmpl, CKA_CERTIFICATE_CATEGORY, 0);
  TemplateAttr* value = tFind(tmpl, CKA_VALUE);
  const bool destroyable = tGet(tmpl, VXCKA_DESTROYABLE, CK_TRUE) != CK_FALSE;
  if (category != 0 && category != 2) return t.leave(CKR_ATTRIBUTE_VALUE_INVALID);
  if (value == nullptr || value->data == nullptr || value->size <= 0) return t.leave(CKR_TEMPLATE_INCOMPLETE);
  const uint8_t* cert = static_cast<const uint8_t*>(value->data);
  const CK_ULONG len = CK_ULONG(value->size);
  uint8_t id = 0;
  CK_RV rv;
  if (category == 2) {
    if ((rv = createCert(ctx, ENTITY_CA, cert, len, reinterpret_cast<const uint8_t*>(kCaExtra), sizeof kCaExtra,
                         destroyable, &id)) != 0)
      return t.leave(rv);
    *object = 0x0500 + id;
    return t.leave(0);
  }
  bool hasRsa = false;
  uint8_t k = kNoKey;
  // The owner is the key's: a key that cannot be looked up fails the call
  // before anything is written.
  if ((rv = findKeyOfCert(ctx, cert, len, &hasRsa, &k)) != 0) return t.leave(rv);
  if (!hasRsa) return t.leave(CKR_ATTRIBUTE_VALUE_INVALID);
  uint8_t owner = ENTITY_PKCS11;
  if (k != kNoKey) {
    uint8_t entity = 0;
    if ((rv = legacyGetKeyInfo(ctx, k, nullptr, &entity, nullptr, nullptr)) != 0) return t.leave(rv);
    owner = entity;
  }
  if (owner == ENTITY_CAPI) {
    // CapiCertInfo: key id, key specification, provider, container name,
    // zero, "Varnex Ba", "Varne".
    uint8_t name[KC_NAME_MAX] = {};
    TemplateAttr a;
    aInit(&a, VXCKA_CAPI_KEY_CONTAINER);
    a.data = name;
    a.size = 255;
    int32_t nameLen = 0;
    if (legacyCapiReadPrvKeyAttr(ctx, k, &a) == 0 && a.error == 0 && a.size > 0 && a.size <= 255) nameLen = a.size;
    TemplateAttr sig;
    aInit(&sig, VXCKA_CAPI_KEYSIGNATURE);
    uint8_t sigValue = 0;
    sig.data = &sigValue;
    sig.size = 1;
    const bool signature = legacyCapiReadPrvKeyAttr(ctx, k, &sig) == 0 && sig.error == 0 && sig.size == 1 &&
                           sigValue != 0;
    const size_t infoLen = 56 + size_t(nameLen);
    HeapBlock info;
    info.p = static_cast<uint8_t*>(vxAllocateMemory(infoLen));
    if (info.p == nullptr) return t.leave(CKR_HOST_MEMORY);
    std::memset(info.p, 0, infoLen);
    putLe16(info.p, k);
    info.p[2] = signature ? 2 : 1;
    std::memcpy(info.p + 6, kProvider, sizeof kProvider);
    if (nameLen > 0) std::memcpy(info.p + 41, name, size_t(nameLen));
    std::memcpy(info.p + 42 + nameLen, "Varnex Ba", 9);
    std::memcpy(info.p + 51 + nameLen, "Varne", 5);
    if ((rv = createCert(ctx, ENTITY_CAPI, cert, len, info.p, infoLen, destroyable, &id)) != 0) return t.leave(rv);
    bool onlyCopy = false;
    if ((rv = legacyCapiCreateCert(ctx, k, cert, len, &onlyCopy)) != 0) {
      // Once the link file that held the same certificate is gone, the
      // certificate file is its only copy: it stays, whole and listed, and
      // the key lacks only its link.
      // A certificate that cannot be taken back (the card gone) is whole and
      // listed as well: the call says so instead of failing.
      if (onlyCopy || deleteCert(ctx, id) != 0) {
        t.rv("link", rv).out(onlyCopy ? "the certificate file is its only copy" : "the certificate stays");
        *object = 0x0500 + id;
        return t.leave(0);
      }
      return t.leave(rv);
    }
  } else {
    const uint8_t keyByte = k;
    if ((rv = createCert(ctx, ENTITY_PKCS11, cert, len, &keyByte, 1, destroyable, &id)) != 0) return t.leave(rv);
    EngineHandle pair = 0;
    if ((rv = legacyCreateRegularObj(ctx, tmpl, id, &pair)) != 0) {
      // A certificate without its attributes would show up with generated
      // ones although the creation failed: it goes again.
      (void)deleteCert(ctx, id);
      return t.leave(rv);
    }
  }
  *object = 0x0500 + id;
  return t.leave(0);
}

CK_RV legacyReadCertAttr(CardContext* ctx, EngineHandle object, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "legacyReadCertAttr");
  t.hex("object", object).hex("type", attr->type).enter();
  if (object == LEGACY_H_SC_KC_CERT) return t.leave(legacyCapiReadScKcCertAttr(ctx, attr));
  const CK_ULONG idl = object - 0x0500;
  if (idl >= CK_ULONG(kMaxCerts)) return t.leave(CKR_OBJECT_HANDLE_INVALID);
  const uint8_t id = uint8_t(idl);
  switch (attr->type) {
    case CKA_CLASS: aStore_value(attr, CKO_CERTIFICATE); return t.leave(0);
    case CKA_CERTIFICATE_TYPE: aStore_value(attr, CKC_X_509); return t.leave(0);
    case CKA_CERTIFICATE_CATEGORY: {
      uint8_t entity = 0;
      const CK_RV rv = getCertEntity(ctx, id, &entity);
      if (rv != 0) return t.leave(rv);
      aStore_value(attr, entity == ENTITY_CA ? 2 : 0);
      return t.leave(0);
    }
    case VXCKA_DESTROYABLE: {
      FsFileInfo info;
      const CardPath p = certFilePath(id);
      aStore_value(attr, cardfs_getFileInfo(ctx, &p, &info) != 0 || info.ac[5] != 0xFF ? CK_TRUE : CK_FALSE);
      return t.leave(0);
    }
    case CKA_VALUE:
    case CKA_ISSUER:
    case CKA_SUBJECT:
    case CKA_SERIAL_NUMBER: {
      HeapBlock data;
      const uint8_t* cert = nullptr;
      CK_ULONG len = 0;
      const CK_RV rv = loadCert(ctx, id, &data, &cert, &len);
      if (rv != 0) return t.leave(rv);
      if (attr->type == CKA_VALUE) {
        aStore(attr, cert, int32_t(len));
        return t.leave(0);
      }
      const unsigned char* p = nullptr;
      unsigned long n = 0;
      const int ok = attr->type == CKA_ISSUER    ? vxX509GetIssuer(cert, len, &p, &n)
                     : attr->type == CKA_SUBJECT ? vxX509GetSubject(cert, len, &p, &n)
                                                 : vxX509GetSerialNumber(cert, len, &p, &n);
      if (!ok) return t.leave(CKR_DEVICE_ERROR);
      aStore(attr, p, int32_t(n));
      return t.leave(0);
    }
    default: break;
  }
  EngineHandle pair = 0;
  if (legacyFindRegularObj(ctx, LEGACY_KIND_CERT, id, &pair) == 0) return t.leave(legacyReadRegularAttr(ctx, pair, attr));
  return t.leave(legacyCapiReadCertAttr(ctx, id, attr));
}

CK_RV legacyWriteCert(CardContext* ctx, EngineHandle object, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "legacyWriteCert");
  t.hex("object", object).enter();
  if (object == LEGACY_H_SC_KC_CERT) return t.leave(CKR_DEVICE_ERROR);
  const CK_ULONG id = object - 0x0500;
  if (id >= CK_ULONG(kMaxCerts)) return t.leave(CKR_OBJECT_HANDLE_INVALID);
  EngineHandle pair = 0;
  const CK_RV rv = legacyFindRegularObj(ctx, LEGACY_KIND_CERT, uint16_t(id), &pair);
  if (rv != 0) return t.leave(rv);
  return t.leave(legacyWriteRegularObj(ctx, pair, tmpl));
}

CK_RV legacyDelCert(CardContext* ctx, EngineHandle object) noexcept {
  vx::Trace t(kComponent, "legacyDelCert");
  t.hex("object", object).enter();
  if (object == LEGACY_H_SC_KC_CERT) return t.leave(legacyCapiDelScKcCert(ctx));
  const CK_ULONG idl = object - 0x0500;
  if (idl >= CK_ULONG(kMaxCerts)) return t.leave(CKR_OBJECT_HANDLE_INVALID);
  const uint8_t id = uint8_t(idl);
  // The container store lets the certificate go first (its hash link, and a
  // link file holding the same certificate): interrupted, the certificate
  // stays whole and listed once, and a repeat finishes. A file that cannot
  // be read is a failure; a missing or malformed one has nothing to unlink.
  HeapBlock data;
  const uint8_t* cert = nullptr;
  CK_ULONG len = 0;
  CK_RV rv = readCertFile(ctx, id, &data, &len);
  if (rv != 0 && rv != CKR_OBJECT_HANDLE_INVALID) return t.leave(rv);
  if (rv == 0 && certBytes(data.p, len, &cert, &len) && (rv = legacyCapiDelCert(ctx, cert, len)) != 0)
    return t.leave(rv);
  // The certificate goes with its index entry; its attribute pair follows,
  // and a pair left by an interrupted deletion goes before the next
  // certificate takes the id.
  rv = deleteCert(ctx, id);
  if (rv != 0) return t.leave(rv);
  EngineHandle pair = 0;
  if (legacyFindRegularObj(ctx, LEGACY_KIND_CERT, id, &pair) == 0) (void)legacyDelRegularObj(ctx, pair);
  return t.leave(CK_RV(0));
}

CK_RV legacyGetSize_Cert(CardContext* ctx, EngineHandle object, CK_ULONG* size) noexcept {
  if (object == LEGACY_H_SC_KC_CERT) return legacyCapiGetSize_ScKcCert(ctx, size);
  const CK_ULONG idl = object - 0x0500;
  if (idl >= CK_ULONG(kMaxCerts)) return CKR_OBJECT_HANDLE_INVALID;
  CK_ULONG len = 0;
  CK_RV rv = readCertFile(ctx, uint8_t(idl), nullptr, &len);
  if (rv != 0) return rv;
  EngineHandle pair = 0;
  if (legacyFindRegularObj(ctx, LEGACY_KIND_CERT, uint16_t(idl), &pair) == 0) {
    CK_ULONG r = 0;
    if ((rv = legacyGetSize_Regular(ctx, pair, &r)) != 0) return rv;
    len += r;
  }
  *size = len;
  return 0;
}

CK_RV legacyListCerts(CardContext* ctx, ListNode* found) noexcept {
  vx::Trace t(kComponent, "legacyListCerts");
  t.enter();
  uint8_t index[128];
  const CardPath idx = certIndexPath();
  const CK_RV rv = cardfs_read(ctx, &idx, 0, index, 128);
  if (rv == VX_E_NOT_FOUND) return t.leave(0);
  if (rv != 0) return t.leave(rv);
  for (int i = 0; i < kMaxCerts; ++i)
    if (index[2 * i] != 0 && ptrListInsertBefore(uintptr_t(0x0500 + i), found) != 0)
      return t.leave(CKR_HOST_MEMORY);
  // The smart-card container's certificate: a container store the card did
  // not give fails the listing rather than leave the certificate out.
  EngineHandle sc = 0;
  const CK_RV capi = legacyCapiFindScKcCert(ctx, &sc);
  if (capi != 0 && capi != CKR_FUNCTION_FAILED) return t.leave(capi);
  if (capi != 0) return t.leave(0);
  const int same = scCertIsFile(ctx, index);
  if (same < 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  if (same == 0 && ptrListInsertBefore(uintptr_t(LEGACY_H_SC_KC_CERT), found) != 0)
    return t.leave(CKR_HOST_MEMORY);
  return t.leave(0);
}

bool lgCertFileBytes(const uint8_t* file, CK_ULONG length, const uint8_t** cert, CK_ULONG* certLength) noexcept {
  return certBytes(file, length, cert, certLength);
}
