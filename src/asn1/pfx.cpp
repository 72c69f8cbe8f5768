// PKCS#12 (PFX) parser: password integrity with an HMAC-SHA-1 MAC, password
// privacy with the SHA-1 PBE schemes of PKCS#12, one RSA key and any number
// of X.509 certificates.
#include "asn1/pfx.h"

#include <climits>
#include <cstring>

#include "TOOL/strings.h"
#include "asn1/pkcs8.h"
#include "asn1/x509.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxtool.h"

namespace {

const char kOidData[] = "1.2.840.113549.1.7.1";
const char kOidEncryptedData[] = "1.2.840.113549.1.7.6";
const char kOidSha1[] = "1.3.14.3.2.26";
const char kOidKeyBag[] = "1.2.840.113549.1.12.10.1.1";
const char kOidShroudedKeyBag[] = "1.2.840.113549.1.12.10.1.2";
const char kOidCertBag[] = "1.2.840.113549.1.12.10.1.3";
const char kOidX509Certificate[] = "1.2.840.113549.1.9.22.1";

enum Cipher { kRc4, kDes3, kRc2 };

// A password-based encryption scheme: the cipher and the key and IV sizes to derive for it.
// ivBytes is 0 for RC4, a stream cipher without an IV.
struct PbeScheme {
  const char* oid;
  Cipher cipher;
  int keyBytes;
  int ivBytes;
};

// pfxDecryptDerBlock derives into fixed buffers of 24 key bytes and 8 IV bytes, the largest sizes
// here. A row with larger sizes needs larger buffers there.
const PbeScheme kSchemes[] = {
    {"1.2.840.113549.1.12.1.1", kRc4, 16, 0},  {"1.2.840.113549.1.12.1.2", kRc4, 5, 0},
    {"1.2.840.113549.1.12.1.3", kDes3, 24, 8}, {"1.2.840.113549.1.12.1.4", kDes3, 16, 8},
    {"1.2.840.113549.1.12.1.5", kRc2, 16, 8},  {"1.2.840.113549.1.12.1.6", kRc2, 5, 8},
};

// A certificate's bytes are stored in the same allocation as its list node, at this offset.
constexpr size_t kNodeHeader = sizeof(PfxCertNode);

// The largest iteration count taken (MacData and PBE parameters). Writers
// use far fewer (OpenSSL 2048, Windows 2000, Java 10,000 to 100,000); each
// derivation costs about 80 ns per iteration and a file needs several, so a
// count up to INT_MAX in a hostile file would cost minutes of CPU.
constexpr uint64_t kMaxIterations = 4000000;

// The value of a non-negative INTEGER up to kMaxIterations; false otherwise.
bool readCount(const DerItem& it, int* out) {
  size_t n = derLength(it);
  // Five bytes cover a 32-bit value with a leading zero, and a set top bit means a negative
  // number. 08 00 reads as 2048. Zero passes here, so the callers test for at least 1 themselves.
  if (n == 0 || n > 5 || (it.content[0] & 0x80) != 0) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | it.content[i];
  if (v > kMaxIterations) return false;
  *out = int(v);
  return true;
}

// The crypto calls take int lengths, so sizes are tested with this before they are cast.
bool fitsInt(size_t n) { return n <= size_t(INT_MAX); }

// Runs the PKCS#12 derivation with SHA-1. id selects what comes out of the same password and salt:
// 1 the cipher key, 2 the IV, 3 the MAC key. emptyForm passes no password bytes at all in place of
// the text.
int deriveKey(const PfxPassword* pw, const DerItem* salt, int iterations, int id, void* out, int outLen) {
  if (!fitsInt(derLength(*salt))) return 0;
  unsigned long rv;
  if (pw->emptyForm) {
    rv = vxCryptoPbePkcs12_Raw(&vxCryptoAlgSHA1, nullptr, 0, salt->content, int(derLength(*salt)), iterations,
                               id, out, outLen);
  } else {
    rv = vxCryptoPbePkcs12(&vxCryptoAlgSHA1, pw->text, pw->length, salt->content, int(derLength(*salt)),
                           iterations, id, out, outLen);
  }
  return rv == 0 ? 1 : 0;
}

// Concatenates the segments of a constructed OCTET STRING (or takes the
// content of a primitive one) into buffer (capacity bytes) when one is given.
int octetStringInternal(uint32_t tag, DerItem* item, DerItem* parent, uint8_t* buffer, size_t capacity,
                        size_t* length, int depth) {
  if (tag == 0) tag = 4;
  if (depth > DER_MAX_DEPTH) return 0;
  // The primitive form is tried first. If the tag differs, the parent's cursor has not moved and
  // the constructed form is tried on the same bytes.
  if (derChild(tag, item, parent)) {
    size_t n = derLength(*item);
    if (buffer != nullptr) {
      if (n > capacity) return 0;
      std::memcpy(buffer, item->content, n);
    }
    *length = n;
    return 1;
  }
  if (!derChild(tag | 0x20, item, parent)) return 0;
  size_t total = 0;
  while (!derAtEnd(item)) {
    DerItem segment;
    size_t n = 0;
    uint8_t* at = buffer != nullptr ? buffer + total : nullptr;
    // Segments carry tag 4 whatever the outer tag is, and may be constructed themselves. Segments
    // of 2 and 1 bytes land at offsets 0 and 2 and give a total of 3. A segment that does not fit
    // fails, so total stays within capacity and the subtraction cannot wrap.
    if (!octetStringInternal(4, &segment, item, at, buffer != nullptr ? capacity - total : 0, &n, depth + 1))
      return 0;
    total += n;  // cannot overflow: every segment lies inside the input
  }
  *length = total;
  return 1;
}

// State shared by the bag handlers: where results go, the password in the form settled by the MAC
// step, and whether a key was already taken.
struct ParseState {
  PfxData* result;
  PfxPassword password;
  bool keyStored;
};

int saveKeyComponent(const DerItem& it, unsigned char* dest, uint32_t* len, size_t wanted, size_t maximum) {
  size_t n = derPresent(it) ? derLength(it) : 0;
  if (n > wanted || n > maximum || wanted > maximum) return 0;
  std::memset(dest, 0, wanted);
  // Right-aligned, with zeros in front: a 127-byte exponent stored in 128 bytes starts with 00. An
  // absent item leaves wanted zero bytes.
  if (n != 0) std::memcpy(dest + (wanted - n), it.content, n);
  *len = uint32_t(wanted);
  return 1;
}

// Copies the RSA numbers into the fixed-size fields of the result. Modulus and private exponent
// are padded to the longer of the two, L, and the prime-sized numbers to H: L = 256 gives H = 128.
// The public exponent keeps its own length. The first number that does not fit ends the chain.
int pfxSaveKeyInfo(PfxData* r, const DerItem items[8]) {
  size_t nLen = derPresent(items[0]) ? derLength(items[0]) : 0;
  size_t dLen = derPresent(items[2]) ? derLength(items[2]) : 0;
  size_t L = nLen > dLen ? nLen : dLen;
  size_t eLen = derPresent(items[1]) ? derLength(items[1]) : 0;
  // The prime-sized components, rounded up: p of a 1032-bit key (n of 129
  // bytes) has 516 bits, 65 bytes.
  size_t H = (L + 1) / 2;
  int ok =
      saveKeyComponent(items[0], r->modulus, &r->modulusLen, L, sizeof r->modulus) &&
      saveKeyComponent(items[2], r->privateExponent, &r->privateExponentLen, L, sizeof r->privateExponent) &&
      saveKeyComponent(items[1], r->publicExponent, &r->publicExponentLen, eLen, sizeof r->publicExponent) &&
      saveKeyComponent(items[3], r->prime1, &r->prime1Len, H, sizeof r->prime1) &&
      saveKeyComponent(items[4], r->prime2, &r->prime2Len, H, sizeof r->prime2) &&
      saveKeyComponent(items[5], r->exponent1, &r->exponent1Len, H, sizeof r->exponent1) &&
      saveKeyComponent(items[6], r->exponent2, &r->exponent2Len, H, sizeof r->exponent2) &&
      saveKeyComponent(items[7], r->coefficient, &r->coefficientLen, H, sizeof r->coefficient);
  if (!ok) {
    // No key stored: wipe whatever was copied.
    PfxCertNode* list = r->certList;
    // Clears what lies ahead of certList in PfxData; a key field placed after it would not be
    // wiped here. The list is kept because certificates may already have been added.
    vxZeroMemory(r, long(offsetof(PfxData, certList)));
    r->certList = list;
    return 0;
  }
  return 1;
}

// Checks that the bytes parse as a certificate and then copies them, so the result does not depend
// on the input or on a decrypted buffer that is released later.
int addCertificate(PfxData* r, const DerItem& cert) {
  size_t n = derLength(cert);
  if (n == 0 || n > 0xFFFFFFFFu) return 0;
  X509View view;
  if (!x509_whole(cert.content, n, &view)) return 0;
  if (n > size_t(LONG_MAX) - kNodeHeader) return 0;
  auto* node = static_cast<PfxCertNode*>(vxAllocateMemory(long(kNodeHeader + n)));
  if (node == nullptr) return 0;
  auto* bytes = reinterpret_cast<unsigned char*>(node) + kNodeHeader;
  std::memcpy(bytes, cert.content, n);
  node->data = bytes;
  node->length = uint32_t(n);
  // Stays 1 unless vxPFXParse finds that the certificate's modulus matches the stored key.
  node->extra = 1;
  // New nodes go to the front, so certificates A and B in the file are listed as B, A.
  node->next = r->certList;
  r->certList = node;
  return 1;
}

int keyFromItems(ParseState* st, const uint8_t* pkcs8, size_t len) {
  DerItem items[8];
  if (!parseRsaPrivateKeyInfo(pkcs8, len, items)) return 0;
  if (!pfxSaveKeyInfo(st->result, items)) return 0;
  st->keyStored = true;
  return 1;
}

// Reads the algorithm parameters and then the ciphertext from the SEQUENCE inside [0], decrypts,
// and passes the plaintext to keyFromItems. oid and salt point into the bag, so its bytes must
// stay valid until the decryption is done.
int shroudedKeyBag(ParseState* st, DerItem* bag) {
  if (st->keyStored) return 0;  // one key per file
  DerItem b0, epki, oid, salt, enc, plain;
  int iterations = 0;
  if (!derChild(0xA0, &b0, bag)) return 0;
  if (!derChild(0x30, &epki, &b0)) return 0;
  if (!pfxGetPbeParams(&oid, &salt, &iterations, &epki)) return 0;
  if (!derOctetString(4, &enc, &epki)) return 0;
  // enc may own an assembled buffer, so the exits from here on release it.
  if (!derClose(&b0)) {
    derRelease(&enc);
    return 0;
  }
  int ok = pfxDecryptDerBlock(&plain, &enc, &oid, &salt, iterations, &st->password);
  derRelease(&enc);
  if (!ok) return 0;
  ok = keyFromItems(st, plain.content, derLength(plain));
  derRelease(&plain);
  return ok;
}

int certBag(ParseState* st, DerItem* bag) {
  DerItem b0, cb, type, c0, cert;
  if (!derChild(0xA0, &b0, bag)) return 0;
  if (!derChild(0x30, &cb, &b0)) return 0;
  if (!derChild(0x06, &type, &cb) || !isOID(&type, kOidX509Certificate)) return 0;
  if (!derChild(0xA0, &c0, &cb)) return 0;
  if (!derOctetString(4, &cert, &c0)) return 0;
  // The certificate is added only when nothing else follows inside [0]. addCertificate copies the
  // bytes, so cert is released on success and failure alike.
  int ok = derClose(&b0) && addCertificate(st->result, cert);
  derRelease(&cert);
  return ok;
}

int keyBag(ParseState* st, DerItem* bag) {
  if (st->keyStored) return 0;
  DerItem b0;
  if (!derChild(0xA0, &b0, bag)) return 0;
  // The key is not encrypted: the content of [0] is itself the key structure and goes to the
  // parser without another child read.
  return keyFromItems(st, b0.content, derLength(b0));
}

// One SafeContents, carried by an item whose content is its DER.
int pfxProcessBags(ParseState* st, DerItem* carrier) {
  DerItem sc;
  if (!derChild(0x30, &sc, carrier)) return 1;  // not a SEQUENCE: nothing to add
  while (!derAtEnd(&sc)) {
    DerItem bag, oid;
    if (!derChild(0x30, &bag, &sc)) return 0;
    if (!derChild(0x06, &oid, &bag)) return 0;
    int ok;
    if (isOID(&oid, kOidShroudedKeyBag))
      ok = shroudedKeyBag(st, &bag);
    else if (isOID(&oid, kOidCertBag))
      ok = certBag(st, &bag);
    else if (isOID(&oid, kOidKeyBag))
      ok = keyBag(st, &bag);
    else
      ok = 0;  // secret, CRL and nested SafeContents bags are not understood
    // One bag that fails makes the whole parse fail, even after earlier bags were stored;
    // vxPFXParse then frees what was collected.
    if (!ok) return 0;
    // Bag attributes (friendly name, local key id) are not read.
  }
  return 1;
}

int encryptedData(ParseState* st, DerItem* c0) {
  DerItem ed, version, eci, type, oid, salt, enc, plain;
  int iterations = 0;
  if (!derChild(0x30, &ed, c0)) return 0;
  // The version may be missing, but when it is present its bytes must all be zero.
  if (derChild(0x02, &version, &ed)) {
    for (const uint8_t* p = version.content; p < version.end; ++p)
      if (*p != 0) return 0;
  }
  if (!derChild(0x30, &eci, &ed)) return 0;
  if (!derChild(0x06, &type, &eci)) return 0;
  if (!pfxGetPbeParams(&oid, &salt, &iterations, &eci)) return 0;
  // The ciphertext has the implicit tag [0]: 80 in primitive form, A0 when it is split into
  // segments. derOctetString takes both.
  if (!derOctetString(0x80, &enc, &eci)) return 0;
  int ok = pfxDecryptDerBlock(&plain, &enc, &oid, &salt, iterations, &st->password);
  derRelease(&enc);
  if (!ok) return 0;
  // The plaintext is a SafeContents and goes through the same loop as an unencrypted one. The
  // handlers copy what they keep, so plain can be released right after.
  ok = pfxProcessBags(st, &plain);
  derRelease(&plain);
  return ok;
}

// Computes the HMAC over the content octets alone, without tag and length. The caller must have
// checked that digest holds 20 bytes, because memcmp reads that many.
int pfxTestSignature(const DerItem* content, const DerItem* digest, const uint8_t key[20]) {
  CryptoContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  uint8_t mac[20];
  int macLen = sizeof mac;
  size_t n = derLength(*content);
  int ok = fitsInt(n) && vxCryptoHmacInit(&ctx, &vxCryptoAlgSHA1, key, 20) == 0 &&
           vxCryptoHmacUpdate(&ctx, content->content, int(n)) == 0 &&
           vxCryptoHmacResult(&ctx, mac, &macLen) == 0 && macLen == 20 &&
           std::memcmp(mac, digest->content, 20) == 0;
  vxCryptoFree(&ctx);
  vxZeroMemory(mac, sizeof mac);
  return ok ? 1 : 0;
}

void freeCertList(PfxData* r) {
  PfxCertNode* n = r->certList;
  while (n != nullptr) {
    // Read before the node is freed, because the link lives inside it.
    PfxCertNode* next = n->next;
    vxFreeMemory(n);
    n = next;
  }
  r->certList = nullptr;
}

}  // namespace

// Frees a buffer only when the item owns it; an item pointing into the input is just cleared.
// Clearing also makes a second call harmless.
void derRelease(DerItem* item) {
  if (item == nullptr) return;
  if (item->owned) vxFreeMemory(const_cast<uint8_t*>(item->content));
  std::memset(item, 0, sizeof *item);
}

// The first pass has no buffer: it measures the string and shows which form is present. A
// primitive string stays in place; a constructed one is read again into a buffer of the measured
// size. Callers can use derRelease for both.
int derOctetString(uint32_t tag, DerItem* item, DerItem* parent) {
  if (item == nullptr || parent == nullptr) return 0;
  if (tag == 0) tag = 4;
  const uint8_t* mark = parent->cursor;
  size_t total = 0;
  if (!octetStringInternal(tag, item, parent, nullptr, 0, &total, 0)) {
    parent->cursor = mark;  // a failed read leaves the parent where it was
    std::memset(item, 0, sizeof *item);
    return 0;
  }
  if (item->tag == tag) return 1;  // primitive: used in place
  // Constructed: assemble the segments into one buffer.
  if (total > size_t(LONG_MAX) - 1) {
    parent->cursor = mark;
    std::memset(item, 0, sizeof *item);
    return 0;
  }
  // At least one byte, so that an empty string still has a non-null content and counts as present.
  auto* buf = static_cast<uint8_t*>(vxAllocateMemory(long(total > 0 ? total : 1)));
  if (buf == nullptr) {
    parent->cursor = mark;
    std::memset(item, 0, sizeof *item);
    return 0;
  }
  // The measuring pass moved the cursor past the string; it goes back so that the second pass
  // reads the same bytes.
  parent->cursor = mark;
  size_t copied = 0;
  if (!octetStringInternal(tag, item, parent, buf, total, &copied, 0) || copied != total) {
    vxFreeMemory(buf);
    parent->cursor = mark;
    std::memset(item, 0, sizeof *item);
    return 0;
  }
  // The item now looks like a primitive string whose whole encoding is the buffer, so
  // derWholeLength gives the content length, not the size in the input. The parent's cursor stays
  // after the original encoding.
  item->tag = tag;
  item->start = buf;
  item->content = buf;
  item->cursor = buf;
  item->end = buf + total;
  item->after = buf + total;
  item->owned = 1;
  item->indefinite = 0;
  return 1;
}

// Reads the algorithm SEQUENCE and leaves the parent's cursor after it, where the callers read the
// ciphertext. oid and salt point into the parent's bytes and own nothing.
int pfxGetPbeParams(DerItem* oid, DerItem* salt, int* iterations, DerItem* parent) {
  DerItem alg, params, count;
  std::memset(oid, 0, sizeof *oid);
  std::memset(salt, 0, sizeof *salt);
  *iterations = 0;
  if (!derChild(0x30, &alg, parent)) return 0;
  if (!derChild(0x06, oid, &alg)) return 0;
  if (derChild(0x30, &params, &alg)) {
    // A missing field is not refused here: the salt stays all zeros or the count stays 0, and the
    // final test catches either.
    derChild(0x04, salt, &params);
    if (derChild(0x02, &count, &params) && !readCount(count, iterations)) return 0;
  }
  // An iteration count of 0 (or none) would derive the key without hashing.
  return derPresent(*oid) && derPresent(*salt) && *iterations >= 1 ? 1 : 0;
}

// Finds the scheme by its identifier, derives the key and, for the block ciphers, the IV, and
// decrypts into a new buffer. On success out owns that buffer and the caller releases it; on
// failure out is all zeros.
int pfxDecryptDerBlock(DerItem* out, const DerItem* enc, const DerItem* oid, const DerItem* salt,
                       int iterations, const PfxPassword* password) {
  std::memset(out, 0, sizeof *out);
  size_t len = derLength(*enc);
  if (!fitsInt(len)) return 0;
  const PbeScheme* scheme = nullptr;
  for (const PbeScheme& s : kSchemes)
    if (isOID(oid, s.oid)) scheme = &s;
  if (scheme == nullptr) return 0;
  auto* buf = static_cast<uint8_t*>(vxAllocateMemory(long(len > 0 ? len : 1)));
  if (buf == nullptr) return 0;
  uint8_t key[24], iv[8];
  CryptoContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  int plainLen = 0;
  int ok = deriveKey(password, salt, iterations, 1, key, scheme->keyBytes);
  if (ok && scheme->cipher == kRc4) {
    ok = vxCryptoStreamInit(&ctx, &vxCryptoAlgRC4, key, scheme->keyBytes) == 0 &&
         vxCryptoStream(&ctx, enc->content, int(len), buf) == 0;
    plainLen = int(len);
  } else if (ok) {
    vxCryptoSelector alg = scheme->cipher == kDes3 ? &vxCryptoAlgDES3 : &vxCryptoAlgRC2;
    int queried = 0;
    // The first final call has no output and asks for the length without padding, which must fit
    // in buf before the second call writes there. 24 bytes of ciphertext with 3 padding bytes give
    // 21.
    ok = deriveKey(password, salt, iterations, 2, iv, scheme->ivBytes) &&
         vxCryptoCbcInit(&ctx, alg, VX_DECRYPT, key, scheme->keyBytes, iv, scheme->ivBytes) == 0 &&
         vxCryptoCbcFinal(&ctx, enc->content, int(len), VX_PAD_PKCS7, nullptr, &queried) == 0 &&
         queried >= 0 && size_t(queried) <= len &&
         vxCryptoCbcFinal(&ctx, enc->content, int(len), VX_PAD_PKCS7, buf, &plainLen) == 0 &&
         plainLen == queried;
  }
  vxZeroMemory(key, sizeof key);
  vxZeroMemory(iv, sizeof iv);
  vxCryptoFree(&ctx);
  if (!ok) {
    vxFreeMemory(buf);
    return 0;
  }
  // Shaped like a primitive OCTET STRING, so that derChild can read from it as a parent.
  out->tag = 0x04;
  out->start = buf;
  out->content = buf;
  out->cursor = buf;
  out->end = buf + plainLen;
  out->after = out->end;
  out->owned = 1;
  return 1;
}

// Checks the outer layers and the MAC, then walks the contents and collects the key and
// certificates. With a null result the password is not tested; the return value then tells only
// whether the outer structure and the MAC fields are acceptable.
VX_API int vxPFXParse(const void* data, unsigned long length, const char* password, unsigned long passwordLen,
                      PfxData** result) noexcept {
  if (result != nullptr) *result = nullptr;
  if (data == nullptr || (password == nullptr && passwordLen != 0) || !fitsInt(passwordLen)) return 0;
  const auto* in = static_cast<const uint8_t*>(data);
  DerItem pfx, version, ci, ciOid, c0, authSafe, mac;
  if (!derBlock(0x30, &pfx, in, in + length)) return 0;
  if (!derChild(0x02, &version, &pfx) || derLength(version) != 1 || version.content[0] != 3) return 0;
  if (!derChild(0x30, &ci, &pfx)) return 0;
  if (!derChild(0x06, &ciOid, &ci) || !isOID(&ciOid, kOidData)) return 0;
  if (!derChild(0xA0, &c0, &ci)) return 0;
  // authSafe may own a buffer from here on, so the exits below release it.
  if (!derOctetString(4, &authSafe, &c0)) return 0;

  PfxPassword pw{password != nullptr ? password : "", int(passwordLen), false};
  int ok = 1;
  if (derChild(0x30, &mac, &pfx)) {
    DerItem di, alg, algOid, null, digest, salt, count;
    // The format's default when MacData has no count. pfxGetPbeParams has no such default and
    // refuses a missing count.
    int iterations = 1;
    ok = derChild(0x30, &di, &mac) && derChild(0x30, &alg, &di) && derChild(0x06, &algOid, &alg) &&
         isOID(&algOid, kOidSha1);
    if (ok) {
      // The NULL parameter is optional, so the result of this read is not used.
      derChild(0x05, &null, &alg);
      ok = derChild(0x04, &digest, &di) && derLength(digest) == 20 && derChild(0x04, &salt, &mac);
    }
    if (ok && derChild(0x02, &count, &mac)) ok = readCount(count, &iterations) && iterations >= 1;
    if (ok && result != nullptr) {
      uint8_t key[20];
      ok = deriveKey(&pw, &salt, iterations, 3, key, 20) && pfxTestSignature(&authSafe, &digest, key);
      // In PKCS#12 the text form of an empty password is still a two-byte terminator, so the two
      // forms give different keys. The form tried last stays in pw and is used for decrypting the
      // bags as well.
      if (!ok && (pw.length == 0 || pw.text[0] == 0)) {
        // An empty password may also have been used as no bytes at all.
        pw.emptyForm = true;
        ok = deriveKey(&pw, &salt, iterations, 3, key, 20) && pfxTestSignature(&authSafe, &digest, key);
      }
      vxZeroMemory(key, sizeof key);
    }
  }
  // Nothing may follow the PFX.
  if (ok && pfx.after != in + length) ok = 0;
  if (!ok || result == nullptr) {
    derRelease(&authSafe);
    return ok;
  }

  auto* r = static_cast<PfxData*>(vxAllocateMemory(sizeof(PfxData)));
  if (r == nullptr) {
    derRelease(&authSafe);
    return 0;
  }
  std::memset(r, 0, sizeof *r);
  ParseState st{r, pw, false};
  DerItem as;
  if (derBlock(0x30, &as, authSafe.content, authSafe.end)) {
    while (ok && !derAtEnd(&as)) {
      DerItem info, type, content;
      ok = derChild(0x30, &info, &as) && derChild(0x06, &type, &info) && derChild(0xA0, &content, &info);
      if (!ok) break;
      if (isOID(&type, kOidData)) {
        DerItem os;
        // A failed derOctetString leaves os all zeros, so the release below is valid either way.
        ok = derOctetString(4, &os, &content) && pfxProcessBags(&st, &os);
        derRelease(&os);
      } else if (isOID(&type, kOidEncryptedData)) {
        ok = encryptedData(&st, &content);
      } else {
        ok = 0;  // enveloped data and the rest are not understood
      }
    }
  }
  derRelease(&authSafe);
  // No partial result is returned. The certificates go first, because the list is reached through
  // r.
  if (!ok) {
    freeCertList(r);
    vxFreeMemory(r);  // wipes the key material
    return 0;
  }
  // modulusLen is 0 when no key was found, and the certificates then keep extra at 1. The match
  // uses the modulus alone, so the exponent is not requested.
  if (r->modulusLen != 0) {
    for (PfxCertNode* n = r->certList; n != nullptr; n = n->next) {
      const unsigned char* m = nullptr;
      unsigned long mLen = 0;
      if (vxX509GetRsaPubKey(n->data, n->length, &m, &mLen, nullptr, nullptr) &&
          equBigInt(m, mLen, r->modulus, r->modulusLen))
        n->extra = 0;
    }
  }
  *result = r;
  return 1;
}

VX_API void vxPFXFree(PfxData* result) noexcept {
  if (result == nullptr) return;
  freeCertList(result);
}
