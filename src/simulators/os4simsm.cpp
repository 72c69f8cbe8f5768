// The simulated CardOS card's secure messaging: commands protected under a
// system key (CLA x4), the check and unwrapping of ISO 7816-4 protected
// commands (CLA bits 2 and 3 set), the choice of the response keys and the
// wrapping of the response.
#include <cstring>

#include "simulators/os4sim_internal.h"
#include "varnex/vxtool.h"

namespace {

// Zeroes itself on every way out.
template <size_t N>
struct WipedBytes {
  unsigned char b[N];
  WipedBytes() { std::memset(b, 0, N); }
  ~WipedBytes() { vxZeroMemory(b, long(N)); }
};

// The context starts zeroed because the destructor frees it on every path, including those where
// no init call ran or succeeded.
struct WipedCrypto {
  CryptoContext c;
  WipedCrypto() { std::memset(&c, 0, sizeof c); }
  ~WipedCrypto() { (void)vxCryptoFree(&c); }
};

// Reads the data objects of the command data in order (one-byte lengths).
struct ObjectCursor {
  const unsigned char* p;
  int32_t remaining;

  // Takes the next object when it has one of the tags (0 ends the list).
  // 0 with *obj set or null (none remaining, or another tag), or 6A85.
  uint16_t take(const uint8_t* tags, const unsigned char** obj) {
    *obj = nullptr;
    if (remaining <= 0) return 0;
    // An object must fit whole: with 5 bytes remaining, a length byte of 4 asks for 6 and is
    // refused.
    if (remaining < 2 || int32_t(p[1]) + 2 > remaining) return SW_TLV;
    for (const uint8_t* t = tags; *t != 0; ++t) {
      if (p[0] == *t) {
        *obj = p;
        const int32_t whole = int32_t(p[1]) + 2;
        p += whole;
        remaining -= whole;
        return 0;
      }
    }
    // A tag that is not in the list is no error here. The cursor stays where it is, so the next
    // take, with another tag list, looks at the same object.
    return 0;
  }
};

bool isMacAlg(uint8_t alg) { return alg >= 0x80 && alg <= 0x83; }
bool isEncAlg(uint8_t alg) { return alg == 1 || alg == 3; }

// A null key passes, since either key of a pair may be absent. The flag is seen from the sender of
// the commands: command keys need OBJ_ENCIPHER although the card deciphers with them, and response
// keys need OBJ_DECIPHER although the card enciphers with them.
uint16_t checkSmObject(Os4SimContext* ctx, const Os4SimNode* key, bool mac, bool command) {
  if (key == nullptr) return 0;
  const uint8_t flag = command ? OBJ_ENCIPHER : OBJ_DECIPHER;
  if (key->objType != 2 || (key->flags & flag) == 0 || !(mac ? isMacAlg(key->alg) : isEncAlg(key->alg)))
    return SW_SM_KEY_KIND;
  if (os4SimBlocked(key)) return SW_BLOCKED;
  return os4SimCheckAccessNode(ctx, key, 0);
}

// The keys named at pair i of node's SM table (FF: none).
uint16_t namedKeys(const Os4SimNode* node, int pair, Os4SimNode** enc, Os4SimNode** mac, bool* named) {
  *enc = nullptr;
  *mac = nullptr;
  *named = false;
  // pair is a byte offset into the 24-byte table, not a pair number: the encryption key is at pair
  // and the MAC key at pair + 1, so 22 is the last usable value. A null node or an offset out of
  // range counts as no keys named.
  if (node == nullptr || pair < 0 || pair + 1 >= 24) return 0;
  const uint8_t e = node->sm[pair];
  const uint8_t m = node->sm[pair + 1];
  *named = e != 0xFF || m != 0xFF;
  if (e != 0xFF) {
    *enc = os4SimBackTrack(node, e);
    // A key that is named but not found is an error, so a dangling reference does not turn the
    // protection off.
    if (*enc == nullptr) return SW_SM_KEY_MISSING;
  }
  if (m != 0xFF) {
    *mac = os4SimBackTrack(node, m);
    if (*mac == nullptr) return SW_SM_KEY_MISSING;
  }
  return 0;
}

}  // namespace

// Both bits must be set: 0x8C & 0x0C gives 0x0C and matches, while 0x84 gives 0x04 and does not.
bool os4SimIsSecureMessaging(const Os4SimContext* ctx) { return (ctx->apdu.cla & 0x0C) == 0x0C; }

// Starts a MAC under key and reports the padding its algorithm calls for: zero padding for the
// even alg values, ISO padding for the odd ones. The caller has to pass that same padding to the
// later update and result calls.
uint16_t os4SimMacInit(CryptoContext* mac, const Os4SimNode* key, int* padding) {
  if (key == nullptr || key->body == nullptr) return SW_KEY_UNUSABLE;
  switch (key->alg) {
    case 0x80:
    case 0x81:
      if (key->size != 8) return SW_KEY_UNUSABLE;
      *padding = key->alg == 0x80 ? VX_PAD_ZERO : VX_PAD_ISO;
      return vxCryptoMacInit(mac, vxCryptoAlgDES, key->body, 8) == 0 ? 0 : SW_KEY_UNUSABLE;
    case 0x82:
    case 0x83:
      if (key->size != 16 && key->size != 24) return SW_KEY_UNUSABLE;
      *padding = key->alg == 0x82 ? VX_PAD_ZERO : VX_PAD_ISO;
      return vxCryptoMacInit(mac, vxCryptoAlgDES3_Lite, key->body, key->size) == 0 ? 0 : SW_KEY_UNUSABLE;
    default: return SW_KEY_UNUSABLE;
  }
}

// The key size tells whether the body also carries an IV. With alg 1, 16 bytes are an 8-byte key
// and an 8-byte IV; with alg 3, 32 bytes are a 24-byte key and an 8-byte IV, while 16 bytes are
// all key.
uint16_t os4SimCbcInit(CryptoContext* cbc, const Os4SimNode* key, int direction) {
  if (key == nullptr || key->body == nullptr) return SW_KEY_UNUSABLE;
  if (key->alg == 1) {
    if (key->size == 8) return vxCryptoCbcInit(cbc, vxCryptoAlgDES, direction, key->body, 8, nullptr, 0) == 0 ? 0 : SW_KEY_UNUSABLE;
    if (key->size == 16)
      return vxCryptoCbcInit(cbc, vxCryptoAlgDES, direction, key->body, 8, key->body + 8, 8) == 0 ? 0 : SW_KEY_UNUSABLE;
    return SW_KEY_UNUSABLE;
  }
  if (key->alg == 3) {
    if (key->size == 16 || key->size == 24)
      return vxCryptoCbcInit(cbc, vxCryptoAlgDES3, direction, key->body, key->size, nullptr, 0) == 0 ? 0
                                                                                                        : SW_KEY_UNUSABLE;
    if (key->size == 32)
      return vxCryptoCbcInit(cbc, vxCryptoAlgDES3, direction, key->body, 24, key->body + 24, 8) == 0 ? 0
                                                                                                       : SW_KEY_UNUSABLE;
  }
  return SW_KEY_UNUSABLE;
}

uint16_t os4SimMac(const Os4SimNode* key, const unsigned char* data, int32_t length, unsigned char mac[8]) {
  WipedCrypto m;
  int padding = 0;
  uint16_t sw = os4SimMacInit(&m.c, key, &padding);
  if (sw != 0) return sw;
  int n = 0;
  // A result of any length but 8 is treated as a failure, because callers take mac as a full
  // 8-byte value.
  if (vxCryptoMacUpdate(&m.c, data, length) != 0 || vxCryptoMacResult(&m.c, padding, mac, &n) != 0 || n != 8)
    return SW_KEY_UNUSABLE;
  return 0;
}

// ---- System-key protection ------------------------------------------------------------

uint16_t os4SimSecureMessage_x4(Os4SimContext* ctx, int k) {
  SimApduCtx* a = &ctx->apdu;
  Os4SimSystemKey& key = ctx->keys[k];
  WipedBytes<OS4SIM_WORK_SIZE> plain;
  // -1 marks failure; 0 is a valid result, for a command whose plaintext is nothing but its MAC.
  int32_t dataLen = -1;
  if (a->data != nullptr && a->lc >= 8 && a->lc % 8 == 0 && a->lc <= OS4SIM_WORK_SIZE) {
    WipedCrypto c;
    int n = 0;
    if (vxCryptoCbcInit(&c.c, vxCryptoAlgDES3, VX_DECRYPT, key.key, 16, nullptr, 0) == 0 &&
        vxCryptoCbcFinal(&c.c, a->data, a->lc, VX_PAD_ISO, plain.b, &n) == 0 && n >= 8 && n <= 255) {
      // The MAC covers INS, P1, P2 and the plaintext length including the MAC, then the data. With
      // 5 data bytes n is 13, so the fourth header byte is 0x0D and the MAC is compared at plain.b
      // + 5. The limit of 255 on n keeps it in that one byte.
      const unsigned char header[4] = {a->ins, a->p1, a->p2, uint8_t(n)};
      WipedCrypto m;
      WipedBytes<8> mac;
      int ml = 0;
      if (vxCryptoMacInit(&m.c, vxCryptoAlgDES3_Lite, key.key, 16) == 0 &&
          vxCryptoMacUpdate(&m.c, header, 4) == 0 && vxCryptoMacUpdate(&m.c, plain.b, n - 8) == 0 &&
          vxCryptoMacResult(&m.c, VX_PAD_ZERO, mac.b, &ml) == 0 && ml == 8 &&
          std::memcmp(mac.b, plain.b + n - 8, 8) == 0)
        dataLen = n - 8;
    }
  }
  // Bad lengths, bad padding and a wrong MAC all end here, with the same status word and the same
  // cost of one try.
  if (dataLen < 0) {
    // The retry counter of a system key is never restored.
    if (key.retry > 0) key.retry--;
    if (key.retry == 0) os4SimEnterDeath(ctx);
    return SW_AUTH_FAILED;
  }
  os4SimSetData(ctx, plain.b, dataLen);
  return 0;
}

// ---- ISO secure messaging ---------------------------------------------------------------

uint16_t os4SimSecureMessage_xC_in(Os4SimContext* ctx, const Os4SimNode* node, int pair) {
  SimApduCtx* a = &ctx->apdu;
  Os4SimNode* ek = nullptr;
  Os4SimNode* mk = nullptr;
  bool named = false;
  if (!os4SimIsSecureMessaging(ctx)) {
    // A plain command is refused as soon as the table names a key, so protection cannot be skipped
    // by clearing the CLA bits.
    if (node != nullptr && pair >= 0 && pair + 1 < 24 && (node->sm[pair] != 0xFF || node->sm[pair + 1] != 0xFF))
      return SW_AUTH_FAILED;
    return 0;
  }
  uint16_t sw = namedKeys(node, pair, &ek, &mk, &named);
  if (sw != 0) return sw;
  sw = checkSmObject(ctx, ek, false, true);
  if (sw == 0) sw = checkSmObject(ctx, mk, true, true);
  if (sw != 0) return sw;

  // The outer Le limits the wrapped response and is kept for os4SimSecureMessage_Resp. The inner
  // Le stays 0 unless a 96 or 97 object sets it, and then any response data ends in SW_LE.
  ctx->savedLe = a->le;
  a->le = 0;
  WipedCrypto mac;
  int padding = 0;
  if (mk != nullptr) {
    sw = os4SimMacInit(&mac.c, mk, &padding);
    if (sw != 0) return sw;
    // The MAC runs over the header first, then the data object, then the Le object. Each is added
    // as the cursor reaches it, so the steps below cannot be reordered.
    const unsigned char header[4] = {a->cla, a->ins, a->p1, a->p2};
    if (vxCryptoMacUpdatePadded(&mac.c, header, 4, padding) != 0) return SW_KEY_UNUSABLE;
  }

  ObjectCursor cur{a->data, a->data != nullptr ? a->lc : 0};
  WipedBytes<OS4SIM_WORK_SIZE> plain;
  int32_t plainLen = 0;
  if (ek != nullptr || mk != nullptr) {
    // The data object is optional: a command without data carries none.
    static const uint8_t dataTags[] = {0x80, 0x81, 0x86, 0x87, 0};
    const unsigned char* obj = nullptr;
    sw = cur.take(dataTags, &obj);
    if (sw != 0) return sw;
    // Le and MAC objects may come first when there is no data; they are left in place for the
    // later takes.
    if (obj == nullptr && cur.remaining > 0 && cur.p[0] != 0x96 && cur.p[0] != 0x97 && cur.p[0] != 0x8E)
      return SW_WRONG_DATA;
    if (obj != nullptr) {
      const uint8_t tag = obj[0];
      const int32_t len = obj[1];
      // For a non-empty object these three checks leave 81 with a MAC key alone, 86 or 87 with an
      // encryption key alone, and just 87 with both. An odd tag marks an object that the MAC
      // covers.
      if (len != 0 && mk != nullptr && (tag == 0x80 || tag == 0x86)) return SW_WRONG_DATA;
      if (len != 0 && ek != nullptr && (tag == 0x80 || tag == 0x81)) return SW_WRONG_DATA;
      if (len != 0 && ek == nullptr && (tag == 0x86 || tag == 0x87)) return SW_WRONG_DATA;
      // The object enters the MAC as it was sent, tag and length included, so this has to work on
      // the cryptogram and not on the plaintext.
      if (mk != nullptr && vxCryptoMacUpdatePadded(&mac.c, obj, len + 2, padding) != 0) return SW_KEY_UNUSABLE;
      if (ek != nullptr && len != 0) {
        // The value of 86 / 87: padding indicator, then the cryptogram.
        if (len < 2) return SW_WRONG_DATA;
        WipedCrypto c;
        sw = os4SimCbcInit(&c.c, ek, VX_DECRYPT);
        if (sw != 0) return sw;
        int n = 0;
        // For 87 09 01 followed by 8 bytes, len is 9: the value starts after tag, length and
        // indicator at obj + 3, and len - 1 = 8 bytes are decrypted.
        if (vxCryptoCbcFinal(&c.c, obj + 3, len - 1, VX_PAD_ISO, plain.b, &n) != 0) return SW_WRONG_DATA;
        plainLen = n;
      } else if (len != 0) {
        std::memcpy(plain.b, obj + 2, size_t(len));
        plainLen = len;
      }
    }
  }

  static const uint8_t leTags[] = {0x96, 0x97, 0};
  const unsigned char* leObj = nullptr;
  sw = cur.take(leTags, &leObj);
  if (sw != 0) return sw;
  if (leObj != nullptr) {
    const int32_t len = leObj[1];
    if (mk != nullptr && leObj[0] == 0x96 && len != 0) return SW_WRONG_DATA;
    if (mk != nullptr && leObj[0] == 0x97 && vxCryptoMacUpdatePadded(&mac.c, leObj, len + 2, padding) != 0)
      return SW_KEY_UNUSABLE;
    if (len != 1 && len != 2) return SW_WRONG_DATA;
    // Two bytes are read high byte first, so 97 02 01 00 asks for 256. Zero asks for all the
    // response buffer can take.
    const int32_t le = len == 1 ? leObj[2] : ((leObj[2] << 8) | leObj[3]);
    a->le = le != 0 ? le : a->responseCapacity;
  }

  if (mk != nullptr) {
    static const uint8_t macTags[] = {0x8E, 0};
    const unsigned char* macObj = nullptr;
    sw = cur.take(macTags, &macObj);
    if (sw != 0) return sw;
    if (macObj == nullptr || macObj[1] != 8) return SW_WRONG_DATA;
    WipedBytes<8> expected;
    int n = 0;
    if (vxCryptoMacResult(&mac.c, padding, expected.b, &n) != 0 || n != 8) return SW_KEY_UNUSABLE;
    const bool good = std::memcmp(expected.b, macObj + 2, 8) == 0;
    // Success is reported for any MAC key, failure just for one with a retry limit, so a key with
    // retryMax 0 is not charged for a wrong MAC.
    if (mk->retryMax != 0 || good) os4SimObjState(ctx, mk, good);
    if (!good) return SW_AUTH_FAILED;
  }
  // Whatever is left over, such as a repeated object, one out of order, or a MAC object when no
  // MAC key is named, makes the command invalid.
  if (cur.remaining != 0) return SW_TLV;
  os4SimSetData(ctx, plain.b, plainLen);
  return 0;
}

uint16_t os4SimSecureMessage_xC_out(Os4SimContext* ctx, const Os4SimNode* node, int pair) {
  // Both are cleared before any check, so a refusal below leaves no keys of an earlier command
  // behind to wrap this response.
  ctx->respEnc = nullptr;
  ctx->respMac = nullptr;
  Os4SimNode* ek = nullptr;
  Os4SimNode* mk = nullptr;
  bool named = false;
  if (!os4SimIsSecureMessaging(ctx)) {
    if (node != nullptr && pair >= 0 && pair + 1 < 24 && (node->sm[pair] != 0xFF || node->sm[pair + 1] != 0xFF))
      return SW_AUTH_FAILED;
    return 0;
  }
  uint16_t sw = namedKeys(node, pair, &ek, &mk, &named);
  if (sw != 0) return sw;
  sw = checkSmObject(ctx, ek, false, false);
  if (sw == 0) sw = checkSmObject(ctx, mk, true, false);
  if (sw != 0) return sw;
  ctx->respEnc = ek;
  ctx->respMac = mk;
  return 0;
}

// The command side goes first: when it refuses the command, the response keys are not looked up at
// all.
uint16_t os4SimSecureMessage_xC(Os4SimContext* ctx, const Os4SimNode* node, int commandPair, int responsePair) {
  const uint16_t sw = os4SimSecureMessage_xC_in(ctx, node, commandPair);
  if (sw != 0) return sw;
  return os4SimSecureMessage_xC_out(ctx, node, responsePair);
}

uint16_t os4SimSecureMessage_Resp(Os4SimContext* ctx) {
  SimApduCtx* a = &ctx->apdu;
  if (!os4SimIsSecureMessaging(ctx)) return 0;
  // The plain length is measured against the inner Le; after this the outer Le is put back, and
  // the wrapped length is measured against that.
  if (a->responseLength > a->le) return SW_LE;
  a->le = ctx->savedLe;
  const Os4SimNode* ek = ctx->respEnc;
  const Os4SimNode* mk = ctx->respMac;
  const int32_t n = a->responseLength;
  if (ek == nullptr && mk == nullptr && n == 0) return 0;
  if (n >= 255 || n > a->responseCapacity) return SW_LE;

  // The object built: tag, length, (indicator,) value; then 8E 08 MAC.
  WipedBytes<300> obj;
  int32_t objLen = 0;
  if (ek != nullptr) {
    WipedCrypto c;
    uint16_t sw = os4SimCbcInit(&c.c, ek, VX_ENCRYPT);
    if (sw != 0) return sw;
    int m = 0;
    if (vxCryptoCbcFinal(&c.c, a->response, n, VX_PAD_ISO, obj.b + 3, &m) != 0) return SW_KEY_UNUSABLE;
    // The length byte holds m + 1. As m is a multiple of 8, the longest plain response is 247
    // bytes, padded to 248; 248 bytes would pad to 256 and are refused.
    if (m > 254 || m + 3 > a->le) return SW_LE;
    obj.b[0] = 0x86;
    obj.b[1] = uint8_t(m + 1);
    obj.b[2] = 0x01;
    objLen = m + 3;
  } else {
    if (n + 2 > a->le) return SW_LE;
    obj.b[0] = 0x80;
    obj.b[1] = uint8_t(n);
    if (n != 0) std::memcpy(obj.b + 2, a->response, size_t(n));
    objLen = n + 2;
  }
  WipedBytes<8> mac;
  if (mk != nullptr) {
    // 86 becomes 87 and 80 becomes 81. This must happen before the MAC is computed, because the
    // MAC covers the tag.
    obj.b[0] |= 0x01;
    // The object and the MAC object (8E 08 MAC) must both fit.
    if (objLen + 10 > a->le) return SW_LE;
    WipedCrypto m;
    int padding = 0;
    uint16_t sw = os4SimMacInit(&m.c, mk, &padding);
    if (sw != 0) return sw;
    const unsigned char header[4] = {a->cla, a->ins, a->p1, a->p2};
    int ml = 0;
    if (vxCryptoMacUpdatePadded(&m.c, header, 4, padding) != 0 || vxCryptoMacUpdate(&m.c, obj.b, objLen) != 0 ||
        vxCryptoMacResult(&m.c, padding, mac.b, &ml) != 0 || ml != 8)
      return SW_KEY_UNUSABLE;
  }
  // The plain response is dropped just here, once everything that can fail is done, and the
  // objects are then written from the start of the buffer.
  a->responseLength = 0;
  simApduOut(a, obj.b, objLen);
  if (mk != nullptr) {
    const unsigned char tag[2] = {0x8E, 0x08};
    simApduOut(a, tag, 2);
    simApduOut(a, mac.b, 8);
  }
  return 0;
}
