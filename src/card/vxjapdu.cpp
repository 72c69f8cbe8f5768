// The applet transport: byte counting, applet selection, the applet's secure
// messaging, the administrative MAC and the status-word table (see vxj.h).
//
// The command is wrapped and the response unwrapped in place in the one
// ApduBuffer; cipher contexts and IVs live on the stack and are wiped.
#include <cstring>

#include "PKCS11/pkcs.h"
#include "TOOL/trace.h"
#include "card/vxj.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

const uint8_t aid[VXJ_AID_SIZE] = {0xA0, 0x00, 0x00, 0x0B, 0x7C, 0x02, 0x02};

namespace {

constexpr const char* kComponent = "javaApplet";
constexpr uint8_t kSmClaBit = 0x04;
constexpr int kMaxWrapped = 320;         // estimate limit of a wrapped command
constexpr uint16_t kMaxExpected = 318;   // expected length sent for "the maximum"

// Wipes crypto contexts and small buffers when the scope ends.
struct Scrub {
  CryptoContext* c;
  uint8_t* b;
  int n;
  ~Scrub() {
    vxCryptoFree(c);
    vxZeroMemory(b, n);
  }
};

// 3DES CBC-MAC (ISO/IEC 9797-1 algorithm 1) over the parts, zero IV.
unsigned long macParts(const uint8_t* key, int padding, const uint8_t* const* parts, const int* lens, int count,
                       uint8_t out[8]) noexcept {
  CryptoContext c;
  std::memset(&c, 0, sizeof c);
  unsigned long rv = vxCryptoMacInit(&c, vxCryptoAlgDES3, key, 24);
  for (int i = 0; rv == 0 && i < count; ++i) {
    if (lens[i] > 0) rv = vxCryptoMacUpdate(&c, parts[i], lens[i]);
  }
  int n = 8;
  if (rv == 0) rv = vxCryptoMacResult(&c, padding, out, &n);
  vxCryptoFree(&c);
  return rv == 0 ? 0 : VX_E_GENERIC;
}

// Renews the host's response nonce for one command.
void nextNonce(CardContext* ctx) noexcept {
  if (ctx->nonceUses == 0) {
    vxCryptoRandomGenerate(nullptr, ctx->nonce, 8);
    ctx->nonceUses = 255;
  }
  --ctx->nonceUses;
  ++ctx->nonce[7];
}

// Renews the card challenge that the command MAC covers.
unsigned long nextChallenge(CardContext* ctx) noexcept {
  if (ctx->smChallengeUses == 0) {
    uint8_t fresh[8];
    unsigned long rv = vxj_GET_CHALLENGE(ctx, 1, fresh, 8);
    if (rv != 0) {
      vxZeroMemory(fresh, sizeof fresh);
      return rv;
    }
    std::memcpy(ctx->smChallenge, fresh, 8);
    vxZeroMemory(fresh, sizeof fresh);
    ctx->smChallengeUses = 255;
  }
  --ctx->smChallengeUses;
  ++ctx->smChallenge[7];
  return 0;
}

// Appends bytes at the end of the data field with no tag counting.
bool put(ApduBuffer* buf, const void* p, int n) noexcept {
  if (buf->Lc < 0 || n > APDU_DATA_SIZE - buf->Lc) return false;
  std::memcpy(buf->data + buf->Lc, p, size_t(n));
  buf->Lc += n;
  return true;
}

unsigned long wrapCommand(CardContext* ctx, const AppletSmKeys* k, ApduBuffer* buf) noexcept {
  uint8_t iv[8] = {};
  CryptoContext c1;
  std::memset(&c1, 0, sizeof c1);
  Scrub scrub{&c1, iv, sizeof iv};

  // Tags opened while the command was built end here: nothing appended now
  // may count in them.
  buf->openTag = -1;
  buf->openSubTag = -1;
  buf->CLA = uint8_t(buf->CLA | kSmClaBit);

  const int lc = buf->Lc;
  if (lc < 0) return VX_E_GENERIC;
  int estimate = lc + 16;
  if (k->macCommand) estimate = lc + 36;
  else if (k->macResponse) estimate = lc + 26;
  if (k->encryptCommand) estimate += 10;
  if (estimate > kMaxWrapped) return VX_E_GENERIC;

  // The card answers within the command's Le; the short form's Le 00 allows
  // 256 bytes. When a wrapped answer of the expected length can be longer
  // (data, padding, IV and MAC TLVs), the command goes in the extended form,
  // whose Le 00 00 allows the whole response buffer. The MAC below covers the
  // Lc field in that form.
  if (buf->Le > 0) {
    const int worst = buf->Le + (k->decryptResponse ? 22 : 12) + (k->macResponse ? 10 : 0);
    if (worst > 256) buf->forceExtended = 1;
  }

  int L = lc;
  if (k->encryptCommand) {
    if (vxCryptoRandomGenerate(nullptr, iv, 8) != 0) return VX_E_GENERIC;
    L = 8 * (lc / 8 + 1);
  }
  const int h = L < 255 ? 2 : 4;
  if (h + L > APDU_DATA_SIZE) return VX_E_GENERIC;
  std::memmove(buf->data + h, buf->data, size_t(lc));
  buf->data[0] = 0x32;
  if (h == 2) {
    buf->data[1] = uint8_t(L);
  } else {
    buf->data[1] = 0xFF;
    buf->data[2] = uint8_t(L >> 8);
    buf->data[3] = uint8_t(L);
  }
  if (k->encryptCommand) {
    int n = L;
    unsigned long rv = vxCryptoCbcInit(&c1, vxCryptoAlgDES3, VX_ENCRYPT, k->cmdEncKey, 24, iv, 8);
    if (rv == 0) rv = vxCryptoCbcFinal(&c1, buf->data + h, lc, VX_PAD_ISO, buf->data + h, &n);
    if (rv != 0 || n != L) return VX_E_GENERIC;
  }
  buf->Lc = h + L;

  if (k->encryptCommand) {
    const uint8_t head[2] = {0x22, 0x08};
    if (!put(buf, head, 2) || !put(buf, iv, 8)) return VX_E_GENERIC;
  }
  const uint16_t expected = buf->Le == APDU_LE_MAX ? kMaxExpected : uint16_t(buf->Le);
  const uint8_t expect[4] = {0x34, 0x02, uint8_t(expected >> 8), uint8_t(expected)};
  if (!put(buf, expect, 4)) return VX_E_GENERIC;

  if (k->macCommand || k->macResponse) {
    nextNonce(ctx);
    const uint8_t head[2] = {0x33, 0x08};
    if (!put(buf, head, 2) || !put(buf, ctx->nonce, 8)) return VX_E_GENERIC;
  }

  if (k->macCommand) {
    unsigned long rv = nextChallenge(ctx);
    if (rv != 0) return rv;
    const uint8_t head[2] = {0x0D, 0x08};
    const uint8_t reserved[8] = {};
    if (!put(buf, head, 2) || !put(buf, reserved, 8)) return VX_E_GENERIC;
    const int final = buf->Lc;
    // The header and the Lc field exactly as apduSend will encode them
    // (Le is the maximum, so only Lc and the forced form decide).
    uint8_t header[7] = {buf->CLA, buf->INS, buf->P1, buf->P2};
    int hl = 4;
    if (buf->forceExtended == 0 && final <= 255) {
      header[hl++] = uint8_t(final);
    } else {
      header[hl++] = 0;
      header[hl++] = uint8_t(final >> 8);
      header[hl++] = uint8_t(final);
    }
    const uint8_t* parts[3] = {header, buf->data, ctx->smChallenge};
    const int lens[3] = {hl, final - 8, 8};
    rv = macParts(k->cmdMacKey, VX_PAD_ISO, parts, lens, 3, buf->data + final - 8);
    if (rv != 0) return rv;
  }
  buf->Le = APDU_LE_MAX;
  return 0;
}

unsigned long unwrapResponse(CardContext* ctx, const AppletSmKeys* k, ApduBuffer* buf,
                             const uint8_t nonce[8]) noexcept {
  uint8_t iv[8] = {};
  CryptoContext c1;
  std::memset(&c1, 0, sizeof c1);
  Scrub scrub{&c1, iv, sizeof iv};
  (void)ctx;

  const uint8_t* data = nullptr;
  const uint8_t* ivTlv = nullptr;
  const uint8_t* macTlv = nullptr;
  int dataLen = 0, ivLen = 0, macLen = 0;
  const int haveData = findTlv(buf, 0x32, 0, &data, &dataLen);
  const int haveIv = findTlv(buf, 0x22, 8, &ivTlv, &ivLen);
  const int haveMac = findTlv(buf, 0x0D, 8, &macTlv, &macLen);

  if (k->macResponse) {
    if (!haveMac) return VX_E_GENERIC;
    static const uint8_t trailer[4] = {0x90, 0x00, 0x0D, 0x08};
    const uint8_t* parts[3] = {buf->data, nonce, trailer};
    const int lens[3] = {int(macTlv - 2 - buf->data), 8, 4};
    uint8_t expected[8];
    unsigned long rv = macParts(k->respMacKey, VX_PAD_ISO, parts, lens, 3, expected);
    const bool same = rv == 0 && std::memcmp(expected, macTlv, 8) == 0;
    vxZeroMemory(expected, sizeof expected);
    if (!same) return VX_E_GENERIC;
  }
  if (haveIv) std::memcpy(iv, ivTlv, 8);

  if (haveData) {
    std::memmove(buf->data, data, size_t(dataLen));
    buf->Le = dataLen;
  } else {
    buf->Le = 0;
  }

  if (k->decryptResponse) {
    if (!haveIv || !haveData) return VX_E_GENERIC;
    if (dataLen == 0 || dataLen % 8 != 0) return VX_E_GENERIC;
    int n = dataLen;
    unsigned long rv = vxCryptoCbcInit(&c1, vxCryptoAlgDES3, VX_DECRYPT, k->respEncKey, 24, iv, 8);
    if (rv == 0) rv = vxCryptoCbcFinal(&c1, buf->data, dataLen, VX_PAD_ISO, buf->data, &n);
    if (rv != 0 || n < 0 || n > dataLen) {
      vxZeroMemory(buf->data, dataLen);
      buf->Le = 0;
      return VX_E_GENERIC;
    }
    buf->Le = n;
  }
  return 0;
}

unsigned long sendOne(CardContext* ctx, const AppletSmKeys* keys, ApduBuffer* buf) noexcept;

}  // namespace

unsigned long vxj_statusToError(uint16_t sw) noexcept {
  switch (sw) {
    case 0x9000:
      return 0;
    case 0x6300:
    case 0x6705:
      return VX_E_PIN_INCORRECT;
    case 0x6400:
    case 0x6581:  // memory failure: the card failed running the command
      return VX_E_GENERAL;
    case 0x6703:
    case 0x6A89:
    case 0x6A8A:
      return VX_E_ALREADY_EXISTS;
    case 0x6704:
    case 0x6708:
    case 0x6709:
    case 0x6721:
    case 0x6731:
    case 0x6A80:
    case 0x6A86:
      return VX_E_BAD_ARGUMENT;
    case 0x6706:
    case 0x6723:
    case 0x6A81:
      return VX_E_NOT_SUPPORTED;
    case 0x6707:
    case 0x6A82:
    case 0x6A83:
    case 0x6A88:
      return VX_E_NOT_FOUND;
    case 0x6732:
    case 0x6735:
    case 0x6A84:
      return VX_E_CARD_MEMORY_FULL;
    case 0x6982:
      return VX_E_ACCESS_DENIED;
    case 0x6983:
      return VX_E_PIN_LOCKED;
    default:
      return VX_E_GENERIC;
  }
}

int findTlv(const ApduBuffer* buf, uint8_t tag, int wantedLength, const uint8_t** value, int* length) noexcept {
  if (buf == nullptr) return 0;
  int end = buf->Le;
  if (end < 0) end = 0;
  if (end > APDU_DATA_SIZE) end = APDU_DATA_SIZE;
  const uint8_t* d = buf->data;
  int pos = 0;
  while (end - pos >= 2) {
    const uint8_t t = d[pos];
    int len = d[pos + 1];
    int head = 2;
    if (len == 0xFF) {
      if (end - pos < 4) return 0;
      len = (d[pos + 2] << 8) | d[pos + 3];
      head = 4;
    }
    // A TLV that claims more bytes than the response holds ends the search.
    if (len > end - pos - head) return 0;
    if (t == tag) {
      if (wantedLength != 0 && wantedLength != len) return 0;
      if (value != nullptr) *value = d + pos + head;
      if (length != nullptr) *length = len;
      return 1;
    }
    pos += head + len;
  }
  return 0;
}

unsigned long vxj_SELECT_APPLET(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "vxj_SELECT_APPLET");
  t.ptr("context", ctx).enter();
  if (ctx == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x00, 0xA4, 0x04, 0x00, APDU_LE_MAX);
  apduAdd(&buf, aid, VXJ_AID_SIZE);
  unsigned long rv = apduSend(ctx, &buf);
  if (rv != 0) return t.leave(rv);
  if (buf.SW == 0x9000) {
    ctx->appletSelected = 1;
    return t.leave(0UL);
  }
  return t.leave(vxj_statusToError(buf.SW));
}

unsigned long vxj_apduSend(CardContext* ctx, const AppletSmKeys* keys, ApduBuffer* buf) noexcept {
  vx::Trace t(kComponent, "vxj_apduSend");
  t.ptr("context", ctx).ptr("keys", keys);
  if (buf != nullptr) t.hex("INS", buf->INS).num("Lc", uint32_t(buf->Lc));
  if (keys != nullptr) {
    t.flag("encryptCommand", keys->encryptCommand != 0).flag("decryptResponse", keys->decryptResponse != 0);
    t.flag("macCommand", keys->macCommand != 0).flag("macResponse", keys->macResponse != 0);
  }
  t.enter();
  return t.leave(sendOne(ctx, keys, buf));
}

namespace {

unsigned long sendOne(CardContext* ctx, const AppletSmKeys* keys, ApduBuffer* buf) noexcept {
  if (ctx == nullptr || buf == nullptr) return VX_E_BAD_ARGUMENT;

  // Format accounting: the command as built, before any protection.
  const uint32_t before = ctx->bytesSent;
  ctx->bytesSent = before + uint32_t(buf->Lc) + 9u;
  if (ctx->dryRun) return 0;

  if (ctx->progressCallback != nullptr && ctx->bytesTotal != 0) {
    // The counters are signed 32-bit numbers. Commands that only the real
    // pass sends (the secure-messaging challenge) can carry the count past
    // the dry run's total: the share reported stays within 0 to 100.
    int64_t percent = int64_t(int32_t(before)) * 100 / int64_t(int32_t(ctx->bytesTotal));
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    CK_RV answer = ctx->progressCallback(ctx->progressContext, uint32_t(percent));
    if (answer != 0) return answer;
  }

  if (!ctx->appletSelected) {
    unsigned long rv = vxj_SELECT_APPLET(ctx);
    if (rv != 0) return rv;
  }

  uint8_t nonce[8] = {};
  if (keys != nullptr) {
    unsigned long rv = wrapCommand(ctx, keys, buf);
    if (rv != 0) return rv;
    std::memcpy(nonce, ctx->nonce, 8);
  }

  unsigned long rv = apduSend(ctx, buf);
  // A protected command that failed may or may not have reached the card,
  // which counts its challenge only for the commands it took: the next
  // protected command starts from a fresh challenge.
  if (keys != nullptr && keys->macCommand && (rv != 0 || buf->SW != 0x9000)) ctx->smChallengeUses = 0;
  if (rv != 0) return rv;

  if (keys != nullptr && buf->SW == 0x9000) {
    rv = unwrapResponse(ctx, keys, buf, nonce);
    vxZeroMemory(nonce, sizeof nonce);
    // A success answer that does not unwrap (no MAC, a wrong one) may come
    // from a card that took the command without secure messaging and so
    // without counting the challenge: the next protected command starts
    // from a fresh one rather than a count the card does not share.
    if (rv != 0 && keys->macCommand) ctx->smChallengeUses = 0;
    if (rv != 0) return rv;
  }
  return vxj_statusToError(buf->SW);
}

}  // namespace

unsigned long mac(ApduBuffer* buf, const uint8_t* key, const uint8_t* challenge, uint8_t challengeLen) noexcept {
  if (buf == nullptr || key == nullptr || (challenge == nullptr && challengeLen != 0)) return VX_E_GENERIC;
  buf->openTag = -1;
  buf->openSubTag = -1;
  if (buf->Lc < 0 || buf->Lc > APDU_MAX_LC - 10) return VX_E_GENERIC;
  const uint8_t head[2] = {0x0D, 0x08};
  const uint8_t reserved[8] = {};
  put(buf, head, 2);
  put(buf, reserved, 8);
  const int lc = buf->Lc;
  const uint8_t header[5] = {buf->CLA, buf->INS, buf->P1, buf->P2, uint8_t(lc)};
  const uint8_t* parts[3] = {header, buf->data, challenge};
  const int lens[3] = {5, lc - 8, challengeLen};
  return macParts(key, VX_PAD_ZERO, parts, lens, 3, buf->data + lc - 8);
}
