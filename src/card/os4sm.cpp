// CardOS command transport: format-progress accounting, ISO/IEC 7816-4
// secure messaging under an SmDef, system-key protection (sm_x4), the
// status-word table, the OS version and the SELECT answer parser.
#include <cstring>

#include "PKCS11/pkcs.h"
#include "TOOL/trace.h"
#include "card/apdu.h"
#include "card/os4.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace {

// Carries CardOS commands to the card and makes sense of what comes back. os4_apduSend is the main
// path: it counts the command, optionally protects it with protectCommand, sends it, translates
// the status word and passes a protected answer to unwrapResponse. Both protection steps share the
// SmDef, whose counter advances with each MAC, so commands under one key set must run strictly one
// after another. sm_x4 is a separate protection under the system key, applied to a finished
// command before it is sent. parse_SELECT reads an answer already received and depends on the OS
// version, which is cached in the context.
constexpr const char* kComponent = "os4apdu";

constexpr int kPadZero = 3;     // zeros up to the block boundary, none when aligned
constexpr int kPadMethod2 = 2;  // ISO/IEC 9797-1 method 2

// A crypto context that is always released and wiped.
struct Crypto {
  CryptoContext c{};
  Crypto() = default;
  Crypto(const Crypto&) = delete;
  Crypto& operator=(const Crypto&) = delete;
  ~Crypto() { vxCryptoFree(&c); }
};

// Bytes on the stack that are wiped at scope end.
template <size_t N>
struct Wiped {
  uint8_t b[N] = {};
  ~Wiped() { vxZeroMemory(b, long(N)); }
};

// Collects the differences of all bytes without leaving early, so the running time does not show
// where two MACs first differ.
bool equalConstTime(const uint8_t* a, const uint8_t* b, size_t n) noexcept {
  uint8_t d = 0;
  for (size_t i = 0; i < n; ++i) d = uint8_t(d | (a[i] ^ b[i]));
  return d == 0;
}

// The MAC of one direction: algorithm and padding from the key entry.
struct SmMac {
  Crypto ctx;
  int padding = kPadZero;

  // Must run before the other methods, because it sets both the cipher context and the padding
  // they use. An unknown algorithm is VX_E_NOT_SUPPORTED, an unsuitable key length VX_E_GENERIC.
  unsigned long init(const SmKeyEntry& e) noexcept {
    vxCryptoSelector alg = nullptr;
    int keyLen = 0;
    switch (e.algo) {
      case OS4_SM_MAC_DES_ZERO:
      case OS4_SM_MAC_DES_M2:
        // A longer key entry is accepted, but only its first 8 bytes are used.
        if (e.keyLen < 8) return VX_E_GENERIC;
        alg = vxCryptoAlgDES;
        keyLen = 8;
        break;
      case OS4_SM_MAC_RETAIL_ZERO:
      case OS4_SM_MAC_RETAIL_M2:
        if (e.keyLen != 16 && e.keyLen != 24) return VX_E_GENERIC;
        alg = vxCryptoAlgDES3_Lite;
        keyLen = int(e.keyLen);
        break;
      default:
        return VX_E_NOT_SUPPORTED;
    }
    padding = (e.algo == OS4_SM_MAC_DES_M2 || e.algo == OS4_SM_MAC_RETAIL_M2) ? kPadMethod2 : kPadZero;
    return vxCryptoMacInit(&ctx.c, alg, e.key, keyLen) == 0 ? 0 : VX_E_GENERIC;
  }
  // The send-sequence counter (when the key set uses one) as a padded block;
  // the counter advances.
  unsigned long counter(SmDef* def) noexcept {
    if (def->sscFlag == 0) return 0;
    // The counter goes in high byte first: 0x01FF gives 01 FF, which method 2 extends to 01 FF 80
    // 00 00 00 00 00.
    const uint8_t be[2] = {uint8_t(def->ssc >> 8), uint8_t(def->ssc)};
    // Advances before the MAC is computed, so a command that fails later has still used up its
    // value. 0xFFFF wraps to 0.
    def->ssc = uint16_t(def->ssc + 1);
    return padded(be, 2);
  }
  unsigned long padded(const void* p, int n) noexcept {
    return vxCryptoMacUpdatePadded(&ctx.c, p, n, padding) == 0 ? 0 : VX_E_GENERIC;
  }
  unsigned long plain(const void* p, int n) noexcept {
    return vxCryptoMacUpdate(&ctx.c, p, n) == 0 ? 0 : VX_E_GENERIC;
  }
  unsigned long result(uint8_t out[8]) noexcept {
    int n = 0;
    if (vxCryptoMacResult(&ctx.c, padding, out, &n) != 0 || n != 8) return VX_E_GENERIC;
    return 0;
  }
};

// Sets up CBC under an encryption entry (key, optional initial value).
unsigned long cbcInit(Crypto& cx, const SmKeyEntry& e, int direction) noexcept {
  vxCryptoSelector alg = nullptr;
  int keyLen = int(e.keyLen);
  const uint8_t* iv = nullptr;
  if (e.algo == OS4_SM_DES_CBC) {
    alg = vxCryptoAlgDES;
    // The entry's length tells whether an initial value is stored behind the key: 16 bytes are an
    // 8-byte DES key plus 8 bytes of initial value. The 3DES branch treats 32 bytes as 24 plus 8
    // in the same way.
    if (keyLen == 16) {
      keyLen = 8;
      iv = e.key + 8;
    }
  } else if (e.algo == OS4_SM_3DES_CBC) {
    alg = vxCryptoAlgDES3;
    if (keyLen == 32) {
      keyLen = 24;
      iv = e.key + 24;
    }
  } else {
    return VX_E_NOT_SUPPORTED;
  }
  if (keyLen > 32) return VX_E_GENERIC;
  return vxCryptoCbcInit(&cx.c, alg, direction, e.key, keyLen, iv, iv ? 8 : 0) == 0 ? 0 : VX_E_GENERIC;
}

// Builds the protected command in a second buffer and copies it over the caller's only at the end,
// so an error leaves the original command in place, though the counter may have moved. The MAC
// takes its input in a fixed order: counter, header, data object, expected-length object.
unsigned long protectCommand(CardContext* context, SmDef* def, int mode, ApduBuffer* apdu) noexcept {
  // A protection applies only when the mode asks for its direction and the key set holds a key for
  // it; a missing key switches it off without an error.
  const bool cEnc = (mode & OS4_SM_COMMAND) && def->cmdEnc.keyLen != 0;
  const bool cMac = (mode & OS4_SM_COMMAND) && def->cmdMac.keyLen != 0;
  const bool rEnc = (mode & OS4_SM_RESPONSE) && def->respEnc.keyLen != 0;
  const bool rMac = (mode & OS4_SM_RESPONSE) && def->respMac.keyLen != 0;

  if (apdu->Lc < 0 || apdu->Lc > 255) return VX_E_GENERIC;
  if (apdu->Le != APDU_LE_MAX && (apdu->Le < 0 || apdu->Le > 255)) return VX_E_GENERIC;
  // Every data object has a one-byte length: the cryptogram of more than
  // 247 plain bytes (with its padding indicator) would not fit it.
  if (cEnc && apdu->Lc > 247) return VX_E_GENERIC;

  ApduBuffer out;
  // The added class bits mark secure messaging with an authenticated header in ISO/IEC 7816-4, so
  // class 0x00 is sent as 0x0C.
  apduInit(&out, uint8_t(apdu->CLA | 0x0C), apdu->INS, apdu->P1, apdu->P2, apdu->Le);
  out.forceExtended = apdu->forceExtended;
  if (apdu->Le != 0 && apdu->Le != APDU_LE_MAX) {
    int32_t expected = 0;
    // Length after method 2 padding, which adds at least one byte: 10 gives 16, and 16 gives 24.
    // The sums below add 3 bytes for tag, length and padding indicator, and 10 more for the MAC
    // object, so Le 16 with both protections expects 24 + 13 = 37.
    const int32_t crypt = (apdu->Le + 8) & ~7;
    if (!rEnc && !rMac)
      expected = apdu->Le + 2;
    else if (rEnc && !rMac)
      expected = crypt + 3;
    else if (!rEnc && rMac)
      expected = apdu->Le + 12;
    else
      expected = crypt + 13;
    // Protection can push a short answer past one length byte: Le 240 with both protections needs
    // 248 + 13 = 261. Versions before OS4_V42 are refused here.
    if (expected > 255 && os4_getOsVersion(context) < OS4_V42) return VX_E_GENERIC;
    out.Le = expected;
  }

  SmMac mac;
  if (cMac) {
    unsigned long rv = mac.init(def->cmdMac);
    if (rv == 0) rv = mac.counter(def);
    // Uses the class byte as it will be sent, with the secure-messaging bits already set.
    const uint8_t header[4] = {out.CLA, out.INS, out.P1, out.P2};
    if (rv == 0) rv = mac.padded(header, 4);
    if (rv != 0) return rv;
  }

  // The data object.
  uint8_t* obj = nullptr;
  int objLen = 0;
  if (cEnc) {
    Crypto cx;
    unsigned long rv = cbcInit(cx, def->cmdEnc, 0);
    if (rv != 0) return rv;
    Wiped<264> crypt;
    int n = 0;
    // Padding turns empty data into one 8-byte block and 247 bytes into 248, which explains both
    // limits. A command without data therefore still gets a cryptogram object when encryption is
    // on.
    if (vxCryptoCbcFinal(&cx.c, apdu->data, apdu->Lc, kPadMethod2, crypt.b, &n) != 0 || n < 8 || n > 248)
      return VX_E_GENERIC;
    // The odd tag is used when the object enters the MAC, the even one when it does not. The
    // returned pointer marks the object's first byte, so that tag and length are covered too.
    obj = apduAddByte(&out, cMac ? 0x87 : 0x86);
    // Counts the padding indicator along with the cryptogram, at most 249.
    apduAddByte(&out, uint8_t(n + 1));
    apduAddByte(&out, 0x01);
    if (apduAdd(&out, crypt.b, n) == nullptr) return VX_E_GENERIC;
    objLen = n + 3;
  } else if (apdu->Lc != 0) {
    obj = apduAddByte(&out, cMac ? 0x81 : 0x80);
    apduAddByte(&out, uint8_t(apdu->Lc));
    if (apduAdd(&out, apdu->data, apdu->Lc) == nullptr) return VX_E_GENERIC;
    objLen = apdu->Lc + 2;
  }
  // A command without a data object contributes no block here; the MAC then continues directly
  // with the expected length.
  if (cMac && obj != nullptr) {
    unsigned long rv = mac.padded(obj, objLen);
    if (rv != 0) return rv;
  }

  // The expected length object: the caller's Le (FF for the maximum).
  if (apdu->Le != 0) {
    uint8_t le[3] = {uint8_t(cMac ? 0x97 : 0x96), 0x01,
                     uint8_t(apdu->Le == APDU_LE_MAX ? 0xFF : apdu->Le & 0xFF)};
    apduAdd(&out, le, 3);
    if (cMac) {
      unsigned long rv = mac.padded(le, 3);
      if (rv != 0) return rv;
    }
  }
  if (cMac) {
    Wiped<8> m;
    unsigned long rv = mac.result(m.b);
    if (rv != 0) return rv;
    const uint8_t tag[2] = {0x8E, 0x08};
    apduAdd(&out, tag, 2);
    apduAdd(&out, m.b, 8);
  }
  if (out.Lc > APDU_MAX_LC) return VX_E_GENERIC;

  // The protected command replaces the caller's.
  apdu->CLA = out.CLA;
  // INS, P1 and P2 need no copying, since the new command took them over unchanged.
  apdu->Lc = out.Lc;
  apdu->Le = out.Le;
  apdu->openTag = -1;
  apdu->openSubTag = -1;
  std::memcpy(apdu->data, out.data, size_t(out.Lc));
  return 0;
}

// Checks and unwraps a protected answer in place (data[0..Le) on entry).
unsigned long unwrapResponse(SmDef* def, int mode, uint8_t cla, ApduBuffer* apdu) noexcept {
  const bool rEnc = (mode & OS4_SM_RESPONSE) && def->respEnc.keyLen != 0;
  const bool rMac = (mode & OS4_SM_RESPONSE) && def->respMac.keyLen != 0;
  const int32_t n = apdu->Le;
  uint8_t* d = apdu->data;
  // An empty answer is accepted only when no response protection is active; otherwise it fails the
  // length test that follows.
  if (!rEnc && !rMac && n == 0) return 0;
  if (n < 2) return VX_E_GENERIC;
  const uint8_t tag = d[0];
  const int32_t L = d[1];
  if (2 + L > n) return VX_E_GENERIC;  // the object runs past the answer
  // Cleared early so that the error returns below report no answer data.
  apdu->Le = 0;

  if (tag & 1) {
    if (rMac) {
      // Exactly 8E 08 MAC must follow the first object; the MAC is checked
      // before anything of the answer is used.
      if (n != 2 + L + 10 || d[2 + L] != 0x8E || d[2 + L + 1] != 0x08) return VX_E_GENERIC;
      SmMac mac;
      unsigned long rv = mac.init(def->respMac);
      // Takes the value after the command's: if the command MAC used 5, this one uses 6. Checking
      // an answer out of turn would therefore fail.
      if (rv == 0) rv = mac.counter(def);
      // The header is that of the command, with the class byte as sent, which ties the answer to
      // its command.
      const uint8_t header[4] = {cla, apdu->INS, apdu->P1, apdu->P2};
      if (rv == 0) rv = mac.padded(header, 4);
      if (rv == 0) rv = mac.plain(d, 2 + L);
      Wiped<8> m;
      if (rv == 0) rv = mac.result(m.b);
      if (rv != 0) return rv;
      // The MAC sits behind the object and its own two header bytes. With L = 9 the answer has 21
      // bytes and the MAC starts at offset 13.
      if (!equalConstTime(m.b, d + 2 + L + 2, 8)) return VX_E_GENERIC;
    }
  } else if (rMac) {
    return VX_E_GENERIC;  // an unauthenticated answer where a MAC is required
  }

  if (tag == 0x80 || tag == 0x81) {
    // Source and target overlap, so this must be memmove.
    std::memmove(d, d + 2, size_t(L));
    apdu->Le = L;
  } else if (tag == 0x86 || tag == 0x87) {
    if (!rEnc) return VX_E_GENERIC;
    // Padding indicator, then whole blocks.
    if (L < 9 || (L - 1) % 8 != 0) return VX_E_GENERIC;
    Crypto cx;
    unsigned long rv = cbcInit(cx, def->respEnc, 1);
    if (rv != 0) return rv;
    // Decryption goes to a separate buffer, so a failure leaves no partial plain text in the
    // answer. L is at most 255, so the plain text always fits.
    Wiped<256> plain;
    int m = 0;
    // The cryptogram starts after tag, length and padding indicator. L = 17 means 16 encrypted
    // bytes and, once padding is removed, at most 15 plain ones.
    if (vxCryptoCbcFinal(&cx.c, d + 3, L - 1, kPadMethod2, plain.b, &m) != 0 || m < 0 || m > L - 1)
      return VX_E_GENERIC;
    vxZeroMemory(d, n);
    std::memcpy(d, plain.b, size_t(m));
    apdu->Le = m;
  }
  // Any other object (a status object 99 ...) carries no answer data.
  if (apdu->Le < n) vxZeroMemory(d + apdu->Le, long(n - apdu->Le));
  return 0;
}

}  // namespace

// Overwrites the whole object, keys and counter alike, so its members must stay plain data.
SmDef::~SmDef() { vxZeroMemory(this, sizeof(*this)); }

// Matches exact status words only. Anything unlisted, including a warning such as 0x6282, becomes
// VX_E_GENERIC, and os4_apduSend then drops the answer data.
unsigned long os4_statusToError(uint16_t sw) noexcept {
  switch (sw) {
    case 0x9000:
      return 0;
    case 0x6300:
      return VX_E_PIN_INCORRECT;
    case 0x6400:
    case 0x6581:  // memory failure: the card failed running the command
      return VX_E_GENERAL;
    case 0x6982:
      return VX_E_ACCESS_DENIED;
    case 0x6983:
      return VX_E_PIN_LOCKED;
    case 0x6984:
      return VX_E_PIN_INCORRECT;
    case 0x6A80:
      return VX_E_BAD_ARGUMENT;
    case 0x6A81:
      return VX_E_NOT_SUPPORTED;
    case 0x6A82:
    case 0x6A83:
    case 0x6A88:
      return VX_E_NOT_FOUND;
    case 0x6A84:
      return VX_E_CARD_MEMORY_FULL;
    case 0x6A89:
    case 0x6A8A:
      return VX_E_ALREADY_EXISTS;
    default:
      return VX_E_GENERIC;
  }
}

// Returns 0 when the version cannot be determined. That result is not cached, so the next call
// asks for the ATR again.
uint16_t os4_getOsVersion(CardContext* context) noexcept {
  if (context == nullptr) return 0;
  if (context->osVersion != 0) return context->osVersion;
  if (context->slotEngine == nullptr || context->slotEngine->ATR == nullptr) return 0;
  unsigned char atr[36] = {};
  CK_ULONG len = 0;
  if (context->slotEngine->ATR(context->slot.index, atr, &len) != CKR_OK || len <= 2 || len > sizeof atr)
    return 0;
  // The last ATR byte is skipped; the two before it hold the version, low byte first. An ATR
  // ending in C8 06 and one final byte gives 0x06C8. This is why more than two bytes are required.
  context->osVersion = uint16_t(atr[len - 2] << 8 | atr[len - 3]);
  return context->osVersion;
}

// An undetermined version is 0 and so counts as older.
bool os4_isNewer(CardContext* context) noexcept { return os4_getOsVersion(context) >= OS4_V42; }

// Expects the pointer at the length byte, not at the tag, and returns the start of the value. 05
// gives 5, 81 C8 gives 200 and 82 01 2C gives 300. Up to three bytes are read without a limit, so
// use berTlvBounded when the end is not already checked.
const uint8_t* berTlv(const uint8_t* field, uint32_t* length) noexcept {
  if (field[0] == 0x81) {
    *length = field[1];
    return field + 2;
  }
  if (field[0] == 0x82) {
    *length = uint32_t(field[1] << 8 | field[2]);
    return field + 3;
  }
  *length = field[0];
  return field + 1;
}

// Guarantees only that the length bytes lie before end. The caller must still compare the returned
// length with the room left for the value.
const uint8_t* berTlvBounded(const uint8_t* field, const uint8_t* end, uint32_t* length) noexcept {
  if (field == nullptr || end == nullptr || field >= end) return nullptr;
  const ptrdiff_t room = end - field;
  if ((field[0] == 0x81 && room < 2) || (field[0] == 0x82 && room < 3)) return nullptr;
  return berTlv(field, length);
}

unsigned long parse_SELECT(CardContext* context, const ApduBuffer* apdu, Os4SelectInfo* info) noexcept {
  if (apdu == nullptr || info == nullptr) return VX_E_BAD_ARGUMENT;
  std::memset(info, 0, sizeof *info);
  // Preset to FF so that condition bytes the card leaves out do not read as 0x00, which means
  // always allowed.
  std::memset(info->ac, 0xFF, sizeof info->ac);
  std::memset(info->sm, 0xFF, sizeof info->sm);
  const uint8_t* d = apdu->data;
  const int32_t n = apdu->Le < 0 ? 0 : (apdu->Le > APDU_DATA_SIZE ? APDU_DATA_SIZE : apdu->Le);
  uint16_t t80 = 0, t81 = 0, t85 = 0;
  int32_t pos = 2;  // the template tag and its one-byte length
  while (n - pos > 1) {
    const uint8_t tag = d[pos];
    const int32_t l = d[pos + 1];
    const uint8_t* v = d + pos + 2;
    // Must precede the reads of v below, which trust that the value lies inside the answer.
    if (pos + 2 + l > n) return VX_E_GENERIC;
    // Takes the first two bytes big-endian, so 3F 00 gives 0x3F00. A one-byte value is used as it
    // is and an empty one counts as 0.
    const uint16_t word = l >= 2 ? uint16_t(v[0] << 8 | v[1]) : (l == 1 ? v[0] : 0);
    switch (tag) {
      case 0x80:
        t80 = word;
        break;
      case 0x81:
        t81 = word;
        break;
      case 0x82:
        if (l >= 1) info->type = v[0];
        break;
      case 0x83:
        info->fileId = word;
        break;
      case 0x84:
        info->nameLength = uint8_t(l > 16 ? 16 : l);
        std::memcpy(info->name, v, info->nameLength);
        break;
      case 0x85:
        if (l >= 4) t85 = uint16_t(v[2] << 8 | v[3]);
        break;
      case 0x86:
        std::memcpy(info->ac, v, size_t(l > 10 ? 10 : l));
        break;
      case 0x8B:
      case 0xCB:
        std::memcpy(info->sm, v, size_t(l > 24 ? 24 : l));
        break;
      default:
        break;
    }
    pos += 2 + l;
  }
  // Older and newer versions report sizes under different tags, so the choice waits until the
  // whole answer is read. A tag that was absent leaves its size at 0.
  const bool newer = os4_isNewer(context);
  if (info->type == OS4_FILE_TYPE_DF) {
    info->size = newer ? t81 : t85;
    info->secondSize = newer ? t85 : t81;
  } else {
    info->size = newer ? t80 : t81;
  }
  return 0;
}

unsigned long sm_x4(ApduBuffer* apdu, const uint8_t systemKey[16]) noexcept {
  vx::Trace t(kComponent, "sm_x4");
  t.ptr("apdu", apdu).enter();
  if (apdu == nullptr || systemKey == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  // The longest data, 230 bytes, becomes 238 with the MAC and 240 after padding, which is the
  // limit checked after encryption. Commands that expect an answer are refused.
  if (apdu->Lc < 0 || apdu->Lc >= 231 || apdu->Le != 0) return t.leave(VX_E_GENERIC);
  apdu->CLA = uint8_t(apdu->CLA | 0x04);

  // Plain text: the data and the retail MAC over INS P1 P2 (Lc + 8) data.
  Wiped<240> plain;
  std::memcpy(plain.b, apdu->data, size_t(apdu->Lc));
  {
    Crypto mac;
    // The length byte covers data and MAC but not the padding: 32 data bytes give 40 here, while
    // 48 encrypted bytes are sent.
    const uint8_t header[4] = {apdu->INS, apdu->P1, apdu->P2, uint8_t(apdu->Lc + 8)};
    int n = 0;
    if (vxCryptoMacInit(&mac.c, vxCryptoAlgDES3_Lite, systemKey, 16) != 0 ||
        vxCryptoMacUpdate(&mac.c, header, 4) != 0 || vxCryptoMacUpdate(&mac.c, plain.b, apdu->Lc) != 0 ||
        vxCryptoMacResult(&mac.c, kPadZero, plain.b + apdu->Lc, &n) != 0 || n != 8)
      return t.leave(VX_E_GENERIC);
  }
  Crypto enc;
  int n = 0;
  if (vxCryptoCbcInit(&enc.c, vxCryptoAlgDES3, 0, systemKey, 16, nullptr, 0) != 0 ||
      vxCryptoCbcFinal(&enc.c, plain.b, apdu->Lc + 8, kPadMethod2, apdu->data, &n) != 0 || n > 240)
    return t.leave(VX_E_GENERIC);
  apdu->Lc = n;
  apdu->openTag = -1;
  apdu->openSubTag = -1;
  return t.leave(0UL);
}

unsigned long os4_apduSend(CardContext* context, SmDef* smDef, int smMode, ApduBuffer* apdu) noexcept {
  vx::Trace t(kComponent, "os4_apduSend");
  t.ptr("smDef", smDef).num("smMode", uint32_t(smMode));
  if (apdu != nullptr) {
    const uint8_t header[4] = {apdu->CLA, apdu->INS, apdu->P1, apdu->P2};
    t.buf("header", header, 4).num("Lc", uint32_t(apdu->Lc)).num("Le", uint32_t(apdu->Le));
  }
  t.enter();
  if (context == nullptr || apdu == nullptr) return t.leave(VX_E_BAD_ARGUMENT);

  // Format progress: every command counts its plain data length plus nine.
  const uint32_t before = context->bytesSent;
  // Counting the unprotected length before the dry-run test makes a dry run and a real run add the
  // same amounts; 16 data bytes count as 25.
  context->bytesSent = before + uint32_t(apdu->Lc > 0 ? apdu->Lc : 0) + 9;
  if (context->dryRun) {
    // Nothing is sent; the buffer reads as an empty successful answer so
    // that no caller parses what the command left in it.
    apdu->Le = 0;
    apdu->SW = 0x9000;
    return t.leave(0UL);
  }
  if (context->progressCallback != nullptr && context->bytesTotal != 0) {
    // Shows the share completed before this command: 250 of 1000 gives 25. The 64-bit product
    // keeps the multiplication by 100 from overflowing.
    const int64_t percent = int64_t(int32_t(before)) * 100 / int64_t(int32_t(context->bytesTotal));
    CK_RV rv = context->progressCallback(context->progressContext, uint32_t(percent));
    // A nonzero answer from the callback stops the command before it is protected or sent, so the
    // secure-messaging counter has not moved.
    if (rv != 0) return t.leave(rv);
  }

  if (smDef != nullptr) {
    unsigned long rv = protectCommand(context, smDef, smMode, apdu);
    if (rv != 0) return t.leave(rv);
  }
  const uint8_t sentCla = apdu->CLA;
  unsigned long rv = apduSend(context, apdu);
  if (rv != 0) return t.leave(rv);
  rv = os4_statusToError(apdu->SW);
  // An error status ends here without unwrapping, so no response counter value is used.
  if (rv != 0) {
    apdu->Le = 0;
    t.hex("SW", apdu->SW);
    return t.leave(rv);
  }
  if (smDef != nullptr) {
    rv = unwrapResponse(smDef, smMode, sentCla, apdu);
    if (rv != 0) {
      // Clears the whole buffer, so that a caller cannot parse data from an answer that failed its
      // check.
      vxZeroMemory(apdu->data, sizeof apdu->data);
      apdu->Le = 0;
      t.out("protected answer refused");
      return t.leave(rv);
    }
  }
  return t.leave(0UL);
}
