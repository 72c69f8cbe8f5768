// The simulated Java Card token applet: entry points, the instruction
// dispatcher, the selection of the applet, the two challenges, the
// administrative MAC and the applet key, the card side of the applet secure
// messaging, and the applet's body of the card image.
//
// The card image holds the applet key, test-object keys, secure-messaging
// keys and RSA private parts in the clear: it is the state of a simulated
// card, written only when a card image file is configured.
#include <cstring>

#include "TOOL/sysfile.h"
#include "TOOL/trace.h"
#include "card/vxjkeys.h"
#include "simulators/vxjsim_internal.h"
#include "slots/simtoolkit.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

using namespace vxjsim;

namespace {

constexpr const char* kComponent = "vxjSimulate";

constexpr uint8_t kAppletId[7] = {0xA0, 0x00, 0x00, 0x0B, 0x7C, 0x02, 0x02};
constexpr uint8_t kAtr[14] = {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0x80, 0x73, 0xC8, 0x21, 0x10, 0xF4};
// Tries for the administrative MAC. checkMAC goes back to this value on success, and
// vxjSimulateLoad refuses an image that holds more.
constexpr uint32_t kKeyRetries = 5;
constexpr uint32_t kMaxDataLength = 261;

// Encrypts or decrypts len bytes (a multiple of 8) in place with 3DES-CBC.
bool cbcInPlace(const uint8_t key[24], const uint8_t iv[8], int direction, uint8_t* buf, int len) {
  CryptoContext c;
  bool ok = vxCryptoCbcInit(&c, vxCryptoAlgDES3, direction, key, 24, iv, 8) == 0;
  uint8_t block[8];
  for (int i = 0; ok && i < len; i += 8) {
    // Each block is copied out first, so the cipher does not read and write the same memory. A
    // failing block ends the loop with the earlier ones already converted, so buf is of no use
    // after false.
    std::memcpy(block, buf + i, 8);
    ok = vxCryptoCbcRaw(&c, block, 8, buf + i) == 0;
  }
  vxZeroMemory(block, sizeof block);
  vxCryptoFree(&c);
  return ok;
}

// Called before and after each dispatched command, so the response keys chosen by
// vxjSimSecureMessage_in last for a single command.
void wipeSession(VxjSimContext* s) {
  s->respEnc = 0;
  s->respMac = 0;
  vxZeroMemory(s->respEncKey, sizeof s->respEncKey);
  vxZeroMemory(s->respMacKey, sizeof s->respMacKey);
}

// ---- selection, challenges, applet key ---------------------------------------

uint16_t vxjSelectApplet(VxjSimContext* s) {
  const VxjSimCommand& c = s->cmd;
  if (c.INS != 0xA4) return SW_INS;
  if (c.CLA != 0x00) return SW_CLA;
  if (c.P1 != 0x04 || c.P2 != 0x00) return SW_P1P2;
  // The length is tested first: without command data c.data may be null, and the comparison is
  // then not reached.
  if (c.Lc != 7 || std::memcmp(c.data, kAppletId, 7) != 0) return SW_BAD_DATA;
  return SW_OK;
}

uint16_t vxjInsGetChallenge(VxjSimContext* s) {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P2 != 0) return SW_P1P2;
  if (c.Lc != 0) return SW_BAD_DATA;
  const int le = s->apdu.le;
  if (c.P1 == 0) {
    // Any length from 1 to 32 is answered, but checkMAC needs at least 8 bytes of challenge and
    // uses the first 8.
    if (le < 1 || le > 32) return SW_UNSUPPORTED;
    if (vxCryptoRandomGenerate(nullptr, s->adminChallenge, le) != 0) return SW_UNSUPPORTED;
    s->adminChallengeLen = uint32_t(le);
    out(s, s->adminChallenge, le);
    return SW_OK;
  }
  if (c.P1 == 1) {
    if (le != 8) return SW_SM_CHALLENGE_LE;
    if (vxCryptoRandomGenerate(nullptr, s->smChallenge, 8) != 0) return SW_UNSUPPORTED;
    // Each command with a MAC raises the last challenge byte by one. With 255 uses the byte takes
    // 255 different values and does not return to its first one: starting at 0x10, it ends at
    // 0x0F.
    s->smChallengeUses = 255;
    out(s, s->smChallenge, 8);
    return SW_OK;
  }
  return SW_P1P2;
}

uint16_t vxjInsChangeAppletKey(VxjSimContext* s) {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P1 != 0 || c.P2 != 0) return SW_P1P2;
  // The shape of the data is checked before the MAC, so a malformed command costs neither the
  // challenge nor a try.
  if (!vxjSimTlvCheckCommand(s)) return SW_BAD_DATA;
  const uint8_t *iv, *crypt;
  int nIv, nCrypt;
  if (!findTlv(s, 0x22, &iv, &nIv) || nIv != 8 || !findTlv(s, 0x10, &crypt, &nCrypt) || nCrypt != 48)
    return SW_BAD_DATA;
  uint16_t sw = checkMAC(s);
  if (sw != SW_OK) return sw;
  uint8_t plain[48];
  std::memcpy(plain, crypt, 48);
  // The current key has two halves of 24 bytes: checkMAC uses the first and this decryption the
  // second. The new 48 bytes replace both, and they are collected in plain so that the old key
  // survives a failure.
  if (!cbcInPlace(s->appletKey + 24, iv, VX_DECRYPT, plain, 48)) {
    vxZeroMemory(plain, sizeof plain);
    return SW_UNSUPPORTED;
  }
  std::memcpy(s->appletKey, plain, 48);
  vxZeroMemory(plain, sizeof plain);
  return SW_OK;
}

// ---- dispatcher --------------------------------------------------------------

uint16_t dispatch(VxjSimContext* s) {
  // Until the applet is selected, every instruction goes to the selection, which answers anything
  // but a correct SELECT with an error.
  if (!s->selected) return vxjSelectApplet(s);
  switch (s->cmd.INS) {
    case 0x01: return insDirectory(s);
    case 0x02: return insFormat(s);
    case 0x03: return insListObjects(s);
    case 0x05: return insEraseFiles(s);
    case 0x06: return insCreateObject(s);
    case 0x07: return insGetObjectInfo(s);
    case 0x08: return insExportPublicKey(s);
    case 0x09: return insResetSecurity(s);
    case 0x0A: return insAdminFile(s);
    case 0x0B: return insAdminObject(s);
    case 0x0C: return insSecurityOperation(s);
    case 0x0E: return SW_UNSUPPORTED;  // SET OBJECT
    case 0x0F: return insSetObjectData(s);
    case 0x10: return vxjInsChangeAppletKey(s);
    case 0x11: return insExternalAuthenticate(s);
    case 0x12: return insDeleteObject(s);
    case 0x13: return insUnblockObject(s);
    case 0x15: return insUpdateBinary(s);
    case 0x16: return insCreateFile(s);
    case 0x17: return vxjInsGetChallenge(s);
    case 0x18: return insReadBinary(s);
    case 0x19: return insGenerateKeyPair(s);
    case 0x1A: return insResizeBinary(s);
    case 0x1B: return insPutVolatileData(s);
    case 0x1C: return insGetVolatileData(s);
    case 0x1D: return SW_OK;           // CLEAR MEMORY
    case 0x20: return SW_UNSUPPORTED;  // VERIFY PIN
    // INS A4 has two meanings: P1 P2 of 04 00 selects the applet again, and other values select a
    // file.
    case 0xA4:
      if (s->cmd.P1 == 0x04 && s->cmd.P2 == 0x00) return vxjSelectApplet(s);
      return insSelectFile(s);
    case 0xCA: return insGetData(s);
    case 0xE4: return insDeleteFile(s);
    default: return SW_INS;  // WIPE (04), PUT DATA (0D) and every unlisted INS
  }
}

// Wraps the response of a successful protected command.
uint16_t vxjSimSecureMessage_out(VxjSimContext* s) {
  if (!s->cmd.sm) return SW_OK;
  SimApduCtx& a = s->apdu;
  const int n = a.responseLength;
  // The most the wrapping can add with encryption is 22 bytes: a 4-byte header, 8 bytes of padding
  // and 10 for the IV object. The MAC object takes 10 more.
  const long need = long(s->respEnc ? n + 22 : n + 12) + (s->respMac ? 10 : 0);
  // Tested before the response is touched, since everything below writes into the caller's buffer
  // beyond the plain length.
  if (need > s->cmd.realCapacity || need > a.responseCapacity) return SW_DOES_NOT_FIT;
  uint8_t iv[8] = {};
  int L = n;
  if (s->respEnc) {
    if (vxCryptoRandomGenerate(nullptr, iv, 8) != 0) return SW_UNSUPPORTED;
    // Padding is always added: 5 bytes become 8, and 8 bytes become 16.
    L = 8 * (n / 8 + 1);
  }
  // The length 255 needs the long form as well, because 0xFF in the length byte announces a
  // two-byte length.
  const int hdr = L < 255 ? 2 : 4;
  uint8_t* r = a.response;
  // The plain response sits at the start of the buffer and makes room for the header. The two
  // areas overlap, hence memmove.
  std::memmove(r + hdr, r, size_t(n));
  r[0] = 0x32;
  if (hdr == 2) {
    r[1] = uint8_t(L);
  } else {
    r[1] = 0xFF;
    r[2] = uint8_t(L >> 8);
    r[3] = uint8_t(L);
  }
  if (s->respEnc) {
    // One 0x80 byte, then zeros to the block end: with n = 5 and L = 8 the marker is followed by
    // two zeros.
    r[hdr + n] = 0x80;
    std::memset(r + hdr + n + 1, 0, size_t(L - n - 1));
    if (!cbcInPlace(s->respEncKey, iv, VX_ENCRYPT, r + hdr, L)) return SW_UNSUPPORTED;
  }
  int len = hdr + L;
  if (s->respEnc) {
    r[len++] = 0x22;
    r[len++] = 8;
    std::memcpy(r + len, iv, 8);
    len += 8;
  }
  if (s->respMac) {
    CryptoContext c;
    // The status word 90 00 and the tag and length of the MAC object are covered by the MAC,
    // although neither has been written to the response yet.
    static const uint8_t kTail[4] = {0x90, 0x00, 0x0D, 0x08};
    uint8_t m[8];
    int ml = 8;
    // The nonce comes from object 0x33 of the command, so the MAC ties this response to that
    // command.
    bool ok = vxCryptoMacInit(&c, vxCryptoAlgDES3, s->respMacKey, 24) == 0 &&
              vxCryptoMacUpdate(&c, r, len) == 0 && vxCryptoMacUpdate(&c, s->nonce, 8) == 0 &&
              vxCryptoMacUpdate(&c, kTail, 4) == 0 && vxCryptoMacResult(&c, VX_PAD_ISO, m, &ml) == 0;
    vxCryptoFree(&c);
    if (!ok) return SW_UNSUPPORTED;
    r[len++] = 0x0D;
    r[len++] = 8;
    std::memcpy(r + len, m, 8);
    len += 8;
  }
  a.responseLength = len;
  return SW_OK;
}

// ---- card image ----------------------------------------------------------------

long saveNode(int fd, const Node* n) {
  // The attributes must come before the body or the child list, because loadNode stops collecting
  // them at the first of those tags. The fields of an object are written for objects alone; for
  // other nodes they stay zero on loading.
  long rv = simSaveTlvByte(fd, 0x40, n->object ? 1 : 0);
  if (rv >= 0) rv = simSaveTlvWord(fd, 0x31, n->id);
  if (rv >= 0) rv = simSaveTlv(fd, 0x32, n->ac, 8);
  if (rv >= 0) rv = simSaveTlv(fd, 0x33, n->sm, 16);
  if (rv >= 0 && n->object) {
    rv = simSaveTlvByte(fd, 0x38, n->cls);
    if (rv >= 0) rv = simSaveTlvByte(fd, 0x3B, n->retryMax);
    if (rv >= 0) rv = simSaveTlvByte(fd, 0x3C, n->retry);
    if (rv >= 0) rv = simSaveTlvByte(fd, 0x3D, n->type);
    if (rv >= 0) rv = simSaveTlvByte(fd, 0x41, n->flag10 ? 1 : 0);
    if (rv >= 0) rv = simSaveTlvByte(fd, 0x42, n->cmdDirection ? 1 : 0);
    if (rv >= 0) rv = simSaveTlvWord(fd, 0x43, n->usesLeft);
    if (rv >= 0) rv = simSaveTlvWord(fd, 0x44, n->usesPerAuth);
    if (rv >= 0) rv = simSaveTlvWord(fd, 0x45, n->authsLeft);
    if (rv >= 0) rv = simSaveTlvWord(fd, 0x46, n->authsAllowed);
    if (rv >= 0) rv = simSaveTlvWord(fd, 0x47, uint16_t(n->keyBits));
  }
  if (rv < 0) return rv;
  if (n->directory) {
    rv = simSaveTlvBOL(fd);
    // The children are written in list order between the two list marks, each in this same format,
    // and the first write error stops the whole walk.
    for (const Node* c = n->child; rv >= 0 && c != nullptr; c = c->next) rv = saveNode(fd, c);
    if (rv >= 0) rv = simSaveTlvEOL(fd);
    return rv;
  }
  return simSaveTlv(fd, SIM_TAG_BODY, n->body, n->size);
}

// Reads a card image back: a bounded cursor over the whole file.
struct ImageReader {
  const uint8_t* p;
  size_t left;

  // The next TLV: tag, value and length; false at the end or when it does
  // not fit.
  bool next(uint8_t* tag, const uint8_t** value, uint32_t* length) {
    const unsigned char* t = simTlvAt(p, left);
    if (t == nullptr) return false;
    *tag = simTlvTag(t);
    *value = simTlvData(t);
    *length = simTlvLen(t);
    // The step covers header and value. simTlvAt has already checked that the block fits, so left
    // cannot wrap below zero.
    const uint32_t whole = simTlvBlockLen(t);
    p += whole;
    left -= whole;
    return true;
  }
  // Shows the next tag without consuming it, which lets loadNode and vxjSimulateLoad choose
  // between a node and an end mark.
  bool peek(uint8_t* tag) const {
    const unsigned char* t = simTlvAt(p, left);
    if (t == nullptr) return false;
    *tag = simTlvTag(t);
    return true;
  }
};

// Code that uses these objects relies on the body size, such as the 24-byte keys in
// vxjSimSecureMessage_in, so a wrong combination of class, type and size is refused on loading.
bool plausibleObject(const Node* n) {
  switch (n->cls) {
    case CLASS_TEST:
      if (n->type == TYPE_LOGICAL) return n->size == 3;
      return n->type == TYPE_MAC3 && n->size == 24;
    case CLASS_SM_KEY:
      return (n->type == TYPE_MAC3 || n->type == TYPE_ENC) && n->size == 24;
    case CLASS_RSA:
      // The size follows from the key length: 4 + 7 * 1024 / 16 is 452 bytes, and 2048 bits give
      // 900.
      return n->type == TYPE_RSA && (n->keyBits == 1024 || n->keyBits == 2048) &&
             n->size == 4 + 7 * n->keyBits / 16;
    default:
      return false;
  }
}

// One node and, for a directory, everything below it. Null on a malformed image.
Node* loadNode(ImageReader& r, int depth) {
  // Bounds the recursion, so a deeply nested image is refused instead of using up the stack.
  if (depth > MAX_TREE_DEPTH) return nullptr;
  Node attrs{};
  // Access bytes start as 0xFF, not 0, and keep that value when the image has no 0x32 entry for
  // the node.
  std::memset(attrs.ac, 0xFF, sizeof attrs.ac);
  uint8_t tag = 0;
  const uint8_t* v = nullptr;
  uint32_t len = 0;
  bool haveObjectFlag = false, haveId = false;
  for (;;) {
    if (!r.peek(&tag)) return nullptr;
    if (tag == SIM_TAG_BOL || tag == SIM_TAG_BODY) break;
    // The result needs no check, because the peek above has just found a TLV that fits.
    r.next(&tag, &v, &len);
    auto byteOk = [&] { return len == 1; };
    auto wordOk = [&] { return len == 2; };
    auto word = [&] { return uint16_t((v[0] << 8) | v[1]); };
    switch (tag) {
      case 0x40: if (!byteOk() || v[0] > 1) return nullptr; attrs.object = v[0]; haveObjectFlag = true; break;
      case 0x31: if (!wordOk()) return nullptr; attrs.id = word(); haveId = true; break;
      case 0x32: if (len != 8) return nullptr; std::memcpy(attrs.ac, v, 8); break;
      case 0x33: if (len != 16) return nullptr; std::memcpy(attrs.sm, v, 16); break;
      case 0x38: if (!byteOk()) return nullptr; attrs.cls = v[0]; break;
      case 0x3B: if (!byteOk()) return nullptr; attrs.retryMax = v[0]; break;
      case 0x3C: if (!byteOk()) return nullptr; attrs.retry = v[0]; break;
      case 0x3D: if (!byteOk()) return nullptr; attrs.type = v[0]; break;
      case 0x41: if (!byteOk()) return nullptr; attrs.flag10 = v[0] != 0; break;
      case 0x42: if (!byteOk()) return nullptr; attrs.cmdDirection = v[0] != 0; break;
      case 0x43: if (!wordOk()) return nullptr; attrs.usesLeft = word(); break;
      case 0x44: if (!wordOk()) return nullptr; attrs.usesPerAuth = word(); break;
      case 0x45: if (!wordOk()) return nullptr; attrs.authsLeft = word(); break;
      case 0x46: if (!wordOk()) return nullptr; attrs.authsAllowed = word(); break;
      case 0x47: if (!wordOk()) return nullptr; attrs.keyBits = word(); break;
      default: return nullptr;
    }
  }
  // Every node must state its identifier and whether it is an object. Other attributes may be
  // missing and keep their defaults.
  if (!haveObjectFlag || !haveId) return nullptr;
  r.next(&tag, &v, &len);
  if (tag == SIM_TAG_BODY) {
    if (len > 0xFFFF) return nullptr;
    Node* n = vxjSimAllocNode(uint16_t(len));
    if (n == nullptr) return nullptr;
    // The assignment of attrs overwrites the whole node, including the pointer to the allocated
    // body, so that pointer is saved here and put back afterwards.
    uint8_t* body = n->body;
    *n = attrs;
    n->size = uint16_t(len);
    n->body = body;
    std::memcpy(body, v, len);
    if (n->object && !plausibleObject(n)) {
      vxjSimFreeNode(n);
      return nullptr;
    }
    return n;
  }
  // A directory: its children up to the end of the list.
  if (attrs.object || len != 0) return nullptr;
  Node* d = vxjSimAllocNode(0);
  if (d == nullptr) return nullptr;
  uint8_t* body = d->body;
  *d = attrs;
  d->size = 0;
  d->body = body;
  d->directory = 1;
  // The end mark is the one way to succeed. Each break means a malformed or cut-off image, and the
  // directory is then freed below the loop.
  for (;;) {
    if (!r.peek(&tag)) break;
    if (tag == SIM_TAG_EOL) {
      r.next(&tag, &v, &len);
      if (len != 0) break;
      return d;
    }
    Node* c = loadNode(r, depth + 1);
    // The failed child has been released by its own call, so just the directory is left to clean
    // up here.
    if (c == nullptr) break;
    vxjSimAppend(d, c);
  }
  vxjSimFreeNode(d);
  return nullptr;
}

}  // namespace

// ---- shared helpers ------------------------------------------------------------

namespace vxjsim {

int out(VxjSimContext* s, const void* bytes, int n) noexcept { return simApduOut(&s->apdu, bytes, n); }
int outByte(VxjSimContext* s, uint8_t b) noexcept { return simApduOutByte(&s->apdu, b); }
int outWord(VxjSimContext* s, uint16_t w) noexcept { return simApduOutWord(&s->apdu, w); }
int outTlv(VxjSimContext* s, uint8_t tag, const void* value, int n) noexcept {
  if (n < 0 || n > 0xFFFF) return 0;
  // An empty value may come with a null pointer; it is swapped for a valid address so that a
  // zero-length TLV can still be written.
  if (value == nullptr && n == 0) {
    static const uint8_t none = 0;
    value = &none;
  }
  return simApduOutTlv(&s->apdu, tag, uint16_t(n), value);
}

bool findTlvIn(const uint8_t* data, int dataLen, uint8_t tag, const uint8_t** value, int* length) noexcept {
  // A negative length must stop here, as the conversion to size_t below would turn it into a huge
  // one. On false, value and length are left untouched.
  if (data == nullptr || dataLen <= 0) return false;
  const unsigned char* t = simTlvFindIn(data, size_t(dataLen), tag);
  if (t == nullptr) return false;
  *value = simTlvData(t);
  *length = int(simTlvLen(t));
  return true;
}

bool findTlv(const VxjSimContext* s, uint8_t tag, const uint8_t** value, int* length) noexcept {
  return findTlvIn(s->cmd.data, s->cmd.Lc, tag, value, length);
}

// Walks the command data from one TLV to the next and accepts it when the last one ends exactly at
// the end. Empty data is accepted.
bool vxjSimTlvCheckCommand(const VxjSimContext* s) noexcept {
  const uint8_t* p = s->cmd.data;
  size_t left = s->cmd.Lc > 0 ? size_t(s->cmd.Lc) : 0;
  while (left > 0) {
    const unsigned char* t = simTlvAt(p, left);
    if (t == nullptr) return false;
    const uint32_t whole = simTlvBlockLen(t);
    p += whole;
    left -= whole;
  }
  return true;
}

void mac3(const uint8_t key[24], const uint8_t* data, int len, int padding, uint8_t outMac[8]) noexcept {
  CryptoContext c;
  int ml = 8;
  if (vxCryptoMacInit(&c, vxCryptoAlgDES3, key, 24) != 0 || vxCryptoMacUpdate(&c, data, len) != 0 ||
      vxCryptoMacResult(&c, padding, outMac, &ml) != 0) {
    // A MAC that cannot be computed matches nothing the host sends.
    vxCryptoRandomGenerate(nullptr, outMac, 8);
  }
  vxCryptoFree(&c);
}

// Checks the administrative MAC over the header, the data and the challenge. A wrong MAC costs a
// try, a correct one restores them all; a missing or misshapen MAC object is refused before the
// challenge or the counter is touched.
uint16_t checkMAC(VxjSimContext* s) noexcept {
  VxjSimCommand& c = s->cmd;
  // Tag 0x0D with 8 bytes as the last TLV of the data.
  const uint8_t* p = c.data;
  size_t left = c.Lc > 0 ? size_t(c.Lc) : 0;
  const unsigned char* last = nullptr;
  while (left > 0) {
    const unsigned char* t = simTlvAt(p, left);
    if (t == nullptr) return SW_BAD_DATA;
    last = t;
    p += simTlvBlockLen(t);
    left -= simTlvBlockLen(t);
  }
  // A block of 10 bytes means a 2-byte header and 8 bytes of MAC at the very end, which is why the
  // code below can find the MAC at Lc - 8.
  if (last == nullptr || simTlvTag(last) != 0x0D || simTlvLen(last) != 8 || simTlvBlockLen(last) != 10)
    return SW_BAD_DATA;
  if (s->adminChallengeLen < 8) return SW_NO_CHALLENGE;
  uint8_t challenge[8];
  // The challenge is taken out and erased before anything is compared, so it serves for one
  // attempt whatever the result.
  std::memcpy(challenge, s->adminChallenge, 8);
  vxZeroMemory(s->adminChallenge, sizeof s->adminChallenge);
  s->adminChallengeLen = 0;
  if (s->keyRetry == 0) {
    vxZeroMemory(challenge, sizeof challenge);
    return SW_BLOCKED;
  }
  // This takes the CLA as it was received, whereas c.CLA has the secure-messaging bit removed.
  const uint8_t head[5] = {s->work[0], c.INS, c.P1, c.P2, uint8_t(c.Lc)};
  CryptoContext m;
  uint8_t want[8];
  int ml = 8;
  // Lc - 8 leaves out the MAC value but keeps its tag and length: with Lc = 30, the first 22 bytes
  // of data are covered, ending in 0D 08.
  bool ok = vxCryptoMacInit(&m, vxCryptoAlgDES3, s->appletKey, 24) == 0 && vxCryptoMacUpdate(&m, head, 5) == 0 &&
            vxCryptoMacUpdate(&m, c.data, c.Lc - 8) == 0 && vxCryptoMacUpdate(&m, challenge, 8) == 0 &&
            vxCryptoMacResult(&m, VX_PAD_ZERO, want, &ml) == 0;
  vxCryptoFree(&m);
  vxZeroMemory(challenge, sizeof challenge);
  if (ok && std::memcmp(want, c.data + c.Lc - 8, 8) == 0) {
    s->keyRetry = kKeyRetries;
    return SW_OK;
  }
  --s->keyRetry;
  return SW_BAD_ADMIN_MAC;
}

uint16_t vxjSimSecureMessage_in(VxjSimContext* s, Node* node, int cmdMacPos, int cmdEncPos, int respMacPos,
                                int respEncPos) noexcept {
  VxjSimCommand& c = s->cmd;
  auto idAt = [&](int pos) -> uint8_t { return pos >= 0 && pos < 16 ? node->sm[pos] : 0; };
  const uint8_t ids[4] = {idAt(cmdMacPos), idAt(cmdEncPos), idAt(respMacPos), idAt(respEncPos)};
  if (!c.sm) {
    // A plain command is refused even when just a response key is named, because its response
    // could not be protected.
    for (uint8_t id : ids)
      if (id != 0) return SW_SM_WRONG;
    return SW_OK;
  }
  // Key objects: command MAC, command encryption, response MAC, response encryption.
  Node* keys[4] = {};
  // The search for the keys starts in the directory itself, or for any other node in the directory
  // that holds it.
  Node* from = node->directory ? node : node->parent;
  for (int i = 0; i < 4; ++i) {
    if (ids[i] == 0) continue;
    Node* k = vxjSimBackTrack(from, ids[i]);
    if (k == nullptr) return SW_NO_OBJECT;
    const bool wantCmd = i < 2;
    const uint8_t wantType = (i == 1 || i == 3) ? TYPE_ENC : TYPE_MAC3;
    // The direction must match too, so a response key cannot serve for commands or the other way
    // round, even when type and size fit.
    if (k->cls != CLASS_SM_KEY || k->type != wantType || (k->cmdDirection != 0) != wantCmd || k->size != 24)
      return SW_SM_WRONG;
    const uint16_t sw = vxjSimCheckAC(s, k, 0);
    if (sw != SW_OK) return sw;
    keys[i] = k;
  }
  const uint8_t* p;
  int n;
  if (!findTlv(s, 0x34, &p, &n) || n != 2) return SW_BAD_DATA;
  // The length of plain response data the host expects, high byte first: 01 00 means 256.
  const int expected = (p[0] << 8) | p[1];
  if (keys[0] != nullptr || keys[2] != nullptr) {
    if (!findTlv(s, 0x33, &p, &n) || n != 8) return SW_BAD_DATA;
    // Read when either side uses a MAC; when a response MAC is named, it goes into the MAC of the
    // answer.
    std::memcpy(s->nonce, p, 8);
  }
  if (keys[0] != nullptr) {
    // The use is counted and the challenge advanced before the MAC is compared, so a wrong MAC
    // uses up a value as well. The first command after a new challenge is therefore computed with
    // its last byte plus one.
    if (s->smChallengeUses == 0) return SW_NO_CHALLENGE;
    --s->smChallengeUses;
    ++s->smChallenge[7];
    if (!findTlv(s, 0x0D, &p, &n) || n != 8 || c.Lc < 10) return SW_BAD_DATA;
    // CLA with the secure-messaging bit, then INS through the data less its
    // last 8 bytes (the MAC value), then the challenge.
    const int dataOffset = int(c.data - s->work);
    const uint8_t cla = uint8_t(s->work[0] | 0x04);
    CryptoContext m;
    uint8_t want[8];
    int ml = 8;
    bool ok = vxCryptoMacInit(&m, vxCryptoAlgDES3, keys[0]->body, 24) == 0 && vxCryptoMacUpdate(&m, &cla, 1) == 0 &&
              vxCryptoMacUpdate(&m, s->work + 1, dataOffset + c.Lc - 8 - 1) == 0 &&
              vxCryptoMacUpdate(&m, s->smChallenge, 8) == 0 && vxCryptoMacResult(&m, VX_PAD_ISO, want, &ml) == 0;
    vxCryptoFree(&m);
    if (!ok || std::memcmp(want, c.data + c.Lc - 8, 8) != 0) return SW_SM_WRONG;
  }
  const uint8_t* value = nullptr;
  int plainLen = 0;
  const bool hasData = findTlv(s, 0x32, &value, &plainLen);
  if (keys[1] != nullptr) {
    const uint8_t* iv;
    int nIv;
    if (!findTlv(s, 0x22, &iv, &nIv) || nIv != 8 || !hasData) return SW_BAD_DATA;
    if (plainLen > 0) {
      // A cryptogram of whole blocks ending in padding method 2; anything
      // else is refused and the command is not carried out.
      if (plainLen % 8 != 0) return SW_BAD_DATA;
      uint8_t ivCopy[8];
      std::memcpy(ivCopy, iv, 8);
      uint8_t* d = const_cast<uint8_t*>(value);
      if (!cbcInPlace(keys[1]->body, ivCopy, VX_DECRYPT, d, plainLen)) return SW_BAD_DATA;
      int end = plainLen - 1;
      while (end >= 0 && d[end] == 0x00) --end;
      // end is now at the last byte that is not zero, which must be the 0x80 marker within the
      // last block. For 16 bytes it may lie at 8 to 15; at 7 the distance would be 9 and the
      // command is refused.
      if (end < 0 || d[end] != 0x80 || plainLen - end > 8) return SW_BAD_DATA;
      plainLen = end;
    }
  } else if (!hasData) {
    plainLen = 0;
  }
  // The value lies behind its own header inside c.data, so it moves forward over memory it
  // overlaps. From here on the handler sees the command as if it had been sent plain.
  if (plainLen > 0) std::memmove(c.data, value, size_t(plainLen));
  c.Lc = plainLen;
  int le = expected;
  if (le > c.realCapacity) le = c.realCapacity;
  // This becomes the limit for the plain response; the wrapped one is measured against
  // c.realCapacity, which stays as it was.
  s->apdu.le = le;
  if (keys[2] != nullptr) {
    s->respMac = 1;
    // The keys are copied, not referenced, so the response can still be wrapped if the command
    // changes or deletes the key object.
    std::memcpy(s->respMacKey, keys[2]->body, 24);
  }
  if (keys[3] != nullptr) {
    s->respEnc = 1;
    std::memcpy(s->respEncKey, keys[3]->body, 24);
  }
  return SW_OK;
}

}  // namespace vxjsim

// ---- entry points ----------------------------------------------------------------

unsigned long vxjSimulateInit(uint32_t memorySize, VxjSimContext** instance) noexcept {
  vx::Trace t(kComponent, "vxjSimulateInit");
  t.num("memorySize", memorySize).ptr("instance", instance).enter();
  if (instance == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  *instance = nullptr;
  // Rounds up to whole KiB in 64 bits, where the addition cannot wrap. 1025 becomes 2048; 64512 is
  // the largest size accepted, since 64513 rounds to 65536 and no longer fits the 16-bit field.
  const uint64_t rounded = (uint64_t(memorySize) + 1023u) / 1024u * 1024u;
  if (rounded > 0xFFFF) return t.leave(VX_E_BAD_ARGUMENT);
  auto* s = static_cast<VxjSimContext*>(vxAllocateMemory(long(sizeof(VxjSimContext))));
  if (s == nullptr) return t.leave(VX_E_NO_MEMORY);
  std::memset(s, 0, sizeof *s);
  s->memorySize = uint16_t(rounded);
  s->keyRetry = kKeyRetries;
  std::memcpy(s->appletKey, vxj_defaultAppletKey, sizeof s->appletKey);
  s->maxDataLength = kMaxDataLength;
  if (vxCryptoRandomGenerate(nullptr, s->serial, sizeof s->serial) != 0) {
    vxFreeMemory(s);
    return t.leave(VX_E_GENERAL);
  }
  *instance = s;
  return t.leave(0UL);
}

unsigned long vxjSimulateFree(VxjSimContext* s) noexcept {
  vx::Trace t(kComponent, "vxjSimulateFree");
  t.ptr("instance", s).enter();
  if (s == nullptr) return t.leave(0UL);
  // The tree and the volatile data hang off the context, so they are released while their pointers
  // can still be read.
  eraseTree(s);
  vxFreeMemory(s->volatileData);
  vxFreeMemory(s);  // wipes the keys and challenges with the block
  return t.leave(0UL);
}

unsigned long vxjSimulateReset(VxjSimContext* s) noexcept {
  vx::Trace t(kComponent, "vxjSimulateReset");
  t.ptr("instance", s).enter();
  if (s == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  // Clearing this flag sends the next command to the applet selection. The objects and the applet
  // key stay as they are.
  s->selected = 0;
  return t.leave(0UL);
}

unsigned long vxjSimulateATR(VxjSimContext* s, unsigned char* atr, unsigned long* length) noexcept {
  vx::Trace t(kComponent, "vxjSimulateATR");
  t.ptr("instance", s).enter();
  if (atr == nullptr || length == nullptr) return t.leave(0xE1UL);
  // The length argument is written and not read, so atr must have room for all 14 bytes.
  std::memcpy(atr, kAtr, sizeof kAtr);
  *length = sizeof kAtr;
  t.leaving().buf("atr", atr, sizeof kAtr);
  return t.leave(0UL);
}

unsigned long vxjSimulateApdu(VxjSimContext* s, const unsigned char* command, unsigned long commandLength,
                              unsigned char* response, unsigned long* responseLength) noexcept {
  vx::Trace t(kComponent, "vxjSimulateApdu");
  t.ptr("instance", s).num("commandLength", commandLength);
  // Commands carry keys, PINs and challenges: traced as secrets.
  if (command != nullptr) t.secret("command", command, commandLength);
  t.enter();
  if (s == nullptr || command == nullptr || response == nullptr || responseLength == nullptr || commandLength < 4 ||
      *responseLength < 2)
    return t.leave(VX_E_BAD_ARGUMENT);
  // Two bytes are held back for the status word, which is why a response buffer of less than 2
  // bytes is refused above.
  const long capacity = *responseLength > 0x7FFFFFF0UL ? 0x7FFFFFF0L : long(*responseLength) - 2;
  wipeSession(s);
  std::memset(&s->cmd, 0, sizeof s->cmd);
  uint16_t sw;
  bool parsed = false;
  if (commandLength <= sizeof s->work) {
    // The command is parsed in a copy because a protected one is decrypted and moved in place, and
    // the caller's buffer is const.
    std::memcpy(s->work, command, commandLength);
    s->apdu.maxDataLength = 0;
    parsed = simApduParse(&s->apdu, s->work, int32_t(commandLength), response, int32_t(capacity)) == 1;
  }
  if (!parsed) {
    s->apdu.response = response;
    s->apdu.responseLength = 0;
    sw = SW_BAD_DATA;
  } else {
    VxjSimCommand& c = s->cmd;
    c.sm = s->apdu.secureMessaging;
    // Handlers compare the CLA with its plain value, so the secure-messaging bit is removed here
    // and kept in c.sm.
    c.CLA = uint8_t(s->apdu.cla & ~0x04);
    c.INS = s->apdu.ins;
    c.P1 = s->apdu.p1;
    c.P2 = s->apdu.p2;
    // Rebuilds the pointer from s->work, which yields the same address in a form that may be
    // written to.
    c.data = s->apdu.data != nullptr ? s->work + (s->apdu.data - s->work) : nullptr;
    c.Lc = s->apdu.lc;
    // Room of a protected response: the command's Le; a short Le byte 00
    // asks for as much as the reader takes, like the extended 00 00.
    c.realCapacity = s->apdu.le;
    // A short Le is there when the command is 5 bytes long without data, or 6 + Lc with data:
    // header, Lc byte, data and Le byte.
    const bool hasShortLe = !s->apdu.extended && ((c.Lc == 0 && commandLength == 5) ||
                                                  (c.Lc > 0 && commandLength == 6 + size_t(c.Lc)));
    if (hasShortLe && command[commandLength - 1] == 0) c.realCapacity = int32_t(capacity);
    if (c.realCapacity > capacity) c.realCapacity = int32_t(capacity);
    sw = dispatch(s);
    if (sw == SW_OK) {
      const int kept = s->apdu.le < s->apdu.responseCapacity ? s->apdu.le : s->apdu.responseCapacity;
      // A response longer than allowed is refused rather than cut. For a protected command this is
      // still the plain length, as the wrapping comes afterwards.
      if (s->apdu.responseLength > kept) {
        sw = SW_DOES_NOT_FIT;
      } else {
        // Any success sets the flag, which is enough: before the selection, the one command that
        // can succeed is the SELECT.
        s->selected = 1;
        sw = vxjSimSecureMessage_out(s);
      }
    }
  }
  wipeSession(s);
  // On an error the data is dropped and the status word moves to the start of the response. SW_OK
  // is the handlers' own success value and becomes 90 00 just here.
  int len = sw == SW_OK ? s->apdu.responseLength : 0;
  if (sw == SW_OK) sw = 0x9000;
  response[len] = uint8_t(sw >> 8);
  response[len + 1] = uint8_t(sw);
  *responseLength = static_cast<unsigned long>(len + 2);
  // The working copy may hold decrypted command data by now, so it is cleared as far as the
  // command reached.
  vxZeroMemory(s->work, long(commandLength <= sizeof s->work ? commandLength : sizeof s->work));
  t.leaving().hex("SW", sw).secret("response", response, *responseLength);
  return t.leave(0UL);
}

unsigned long vxjSimulateSave(VxjSimContext* s, int fd) noexcept {
  vx::Trace t(kComponent, "vxjSimulateSave");
  t.ptr("instance", s).num("fd", uint32_t(fd)).enter();
  if (s == nullptr || fd < 0) return t.leave(VX_E_BAD_ARGUMENT);
  // vxjSimulateLoad insists on this kind mark as the first entry. The other header entries may
  // come in any order, up to the list mark that opens the tree.
  long rv = simSaveTlvByte(fd, SIM_TAG_KIND, SIM_KIND_APPLET);
  if (rv >= 0) rv = simSaveTlvWord(fd, 0x01, s->memorySize);
  if (rv >= 0) rv = simSaveTlv(fd, 0x03, s->serial, sizeof s->serial);
  if (rv >= 0) rv = simSaveTlv(fd, 0x06, s->volatileData, s->volatileLen);
  if (rv >= 0) rv = simSaveTlv(fd, 0x10, s->appletKey, sizeof s->appletKey);
  if (rv >= 0) rv = simSaveTlvByte(fd, 0x12, uint8_t(s->keyRetry));
  if (rv >= 0) rv = simSaveTlvBOL(fd);
  // Without a root, the two list marks stand directly next to each other, and the loader reads
  // that as an empty card.
  if (rv >= 0 && s->root != nullptr) rv = saveNode(fd, s->root);
  if (rv >= 0) rv = simSaveTlvEOL(fd);
  if (rv < 0) return t.leave(convertErrorLibC());
  return t.leave(0UL);
}

unsigned long vxjSimulateLoad(VxjSimContext* s, int fd) noexcept {
  vx::Trace t(kComponent, "vxjSimulateLoad");
  t.ptr("instance", s).num("fd", uint32_t(fd)).enter();
  if (s == nullptr || fd < 0) return t.leave(VX_E_BAD_ARGUMENT);
  // The whole image: at most one header and a tree within 16 MiB.
  constexpr size_t kMaxImage = size_t(16) << 20;
  size_t size = 0, cap = 4096;
  auto* buf = static_cast<uint8_t*>(vxAllocateMemory(long(cap)));
  if (buf == nullptr) return t.leave(VX_E_NO_MEMORY);
  for (;;) {
    if (size == cap) {
      // The buffer doubles from 4096 bytes. A full buffer of 16 MiB is refused before the next
      // read, so an image has to be shorter than that.
      if (cap >= kMaxImage) {
        vxFreeMemory(buf);
        return t.leave(VX_E_BAD_DATA);
      }
      auto* bigger = static_cast<uint8_t*>(vxAllocateMemory(long(cap * 2)));
      if (bigger == nullptr) {
        vxFreeMemory(buf);
        return t.leave(VX_E_NO_MEMORY);
      }
      std::memcpy(bigger, buf, size);
      vxFreeMemory(buf);
      buf = bigger;
      cap *= 2;
    }
    // A read may return less than asked for, so the loop goes on until one returns 0 at the end of
    // the file.
    const long n = std_read(fd, buf + size, cap - size);
    if (n < 0) {
      vxFreeMemory(buf);
      return t.leave(convertErrorLibC());
    }
    if (n == 0) break;
    size += size_t(n);
  }

  ImageReader r{buf, size};
  uint8_t tag = 0;
  const uint8_t* v = nullptr;
  uint32_t len = 0;
  uint16_t memorySize = 0;
  uint8_t serial[6] = {};
  const uint8_t* vol = nullptr;
  uint32_t volLen = 0;
  uint8_t key[48];
  bool haveMem = false, haveSerial = false, haveKey = false, haveRetry = false;
  uint32_t retry = 0;
  Node* root = nullptr;
  // The image is first read into local variables and a separate tree. The context is not touched
  // until all of it has been accepted, so a failed load leaves the card as it was.
  bool ok = r.next(&tag, &v, &len) && tag == SIM_TAG_KIND && len == 1 && v[0] == SIM_KIND_APPLET;
  while (ok) {
    if (!r.next(&tag, &v, &len)) {
      ok = false;
      break;
    }
    if (tag == SIM_TAG_BOL) {
      ok = len == 0;
      break;
    }
    switch (tag) {
      case 0x01: ok = len == 2; if (ok) { memorySize = uint16_t((v[0] << 8) | v[1]); haveMem = true; } break;
      case 0x03: ok = len == 6; if (ok) { std::memcpy(serial, v, 6); haveSerial = true; } break;
      // This points into buf and is not a copy, so the bytes have to be duplicated before buf is
      // freed.
      case 0x06: vol = v; volLen = len; break;
      case 0x10: ok = len == 48; if (ok) { std::memcpy(key, v, 48); haveKey = true; } break;
      case 0x12: ok = len == 1 && v[0] <= kKeyRetries; if (ok) { retry = v[0]; haveRetry = true; } break;
      default: ok = false; break;
    }
  }
  // Volatile data is the one header entry that may be missing. Memory sizes must be whole KiB, as
  // vxjSimulateInit makes them.
  ok = ok && haveMem && haveSerial && haveKey && haveRetry && memorySize % 1024 == 0;
  if (ok && r.peek(&tag) && tag != SIM_TAG_EOL) {
    root = loadNode(r, 1);
    // The top node has to be a directory, because it becomes both the root and the current
    // directory below.
    ok = root != nullptr && root->directory && !root->object;
  }
  // The closing mark must be the last thing in the file; any byte after it makes the image
  // invalid.
  ok = ok && r.next(&tag, &v, &len) && tag == SIM_TAG_EOL && len == 0 && r.left == 0;
  uint8_t* volCopy = nullptr;
  if (ok && volLen > 0) {
    volCopy = static_cast<uint8_t*>(vxAllocateMemory(long(volLen)));
    if (volCopy == nullptr) ok = false;
    else std::memcpy(volCopy, vol, volLen);
  }
  if (!ok) {
    vxjSimFreeNode(root);
    vxZeroMemory(key, sizeof key);
    vxFreeMemory(buf);
    return t.leave(VX_E_BAD_DATA);
  }
  // From here on nothing can fail. The old tree and the old volatile data are released before
  // their pointers are overwritten.
  eraseTree(s);
  vxFreeMemory(s->volatileData);
  s->memorySize = memorySize;
  std::memcpy(s->serial, serial, 6);
  s->volatileData = volCopy;
  s->volatileLen = volLen;
  std::memcpy(s->appletKey, key, 48);
  s->keyRetry = retry;
  s->root = root;
  // The current directory must follow the new root, and the current file is dropped, since both
  // pointed into the tree just erased.
  s->curDir = root;
  s->curFile = nullptr;
  s->selected = 0;
  // Challenges are not part of the image. Clearing them and their counters means the host has to
  // ask for new ones before its next MAC.
  vxZeroMemory(s->adminChallenge, sizeof s->adminChallenge);
  s->adminChallengeLen = 0;
  vxZeroMemory(s->smChallenge, sizeof s->smChallenge);
  s->smChallengeUses = 0;
  vxZeroMemory(key, sizeof key);
  vxFreeMemory(buf);
  return t.leave(0UL);
}
