// The CardOS V4 command set: one function per command. Each builds its
// command in an ApduBuffer on the stack (wiped at scope end), sends it with
// os4_apduSend in the secure-messaging mode fixed for the command, and copies
// the answer out after checking its length. In the counting pass of a format
// (dryRun) nothing is sent and the caller's outputs are left untouched.
#include <cstring>

#include "PKCS11/pkcs.h"
#include "TOOL/strings.h"
#include "TOOL/trace.h"
#include "card/apdu.h"
#include "card/os4.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace {

constexpr const char* kComponent = "os4apdu";
// Modes for os4_apduSend. Writes protect the command, reads protect the response, and exchanges
// such as PSO and authentication protect both. kSmNone goes with a null SmDef.
constexpr int kSmNone = 0;
constexpr int kSmCmd = OS4_SM_COMMAND;
constexpr int kSmResp = OS4_SM_RESPONSE;
constexpr int kSmBoth = OS4_SM_COMMAND | OS4_SM_RESPONSE;

// ac without its trailing FF bytes; at least one byte stays.
int trimAc(const uint8_t* ac) noexcept {
  // Reads exactly 10 bytes. An FF inside the list survives: 00 FF 01 followed by seven FF gives 3,
  // and ten FF give 1.
  int n = 10;
  while (n > 1 && ac[n - 1] == 0xFF) --n;
  return n;
}

// sm without its trailing 00 and FF bytes; 0 when nothing remains.
int trimSm(const uint8_t* sm) noexcept {
  // A null block counts as empty, so callers can test the returned length alone and need no null
  // check of their own.
  if (sm == nullptr) return 0;
  // Reads 24 bytes. Mixed fillers go in one pass: a block ending in 12 00 FF 00 is cut right after
  // the 12.
  int n = 24;
  while (n > 0 && (sm[n - 1] == 0x00 || sm[n - 1] == 0xFF)) --n;
  return n;
}

// The tag number for the secure-messaging block depends on the card generation. Every command that
// sends such a block takes it from here.
uint8_t smTag(CardContext* context) noexcept { return os4_isNewer(context) ? 0xCB : 0x8B; }

// Commands that return data test this after os4_apduSend and before they look at apdu.Le or
// apdu.data, because a counting pass leaves no answer there. The context must not be null.
bool dryRun(const CardContext* context) noexcept { return context->dryRun != 0; }

// Copies the answer into an output of *length bytes; VX_E_BAD_LENGTH when it
// does not fit.
unsigned long copyOut(const uint8_t* from, int32_t n, uint8_t* out, uint32_t* length) noexcept {
  // Must come before the cast to unsigned: -1 would turn into 4294967295 and be reported to the
  // caller as the size needed.
  if (n < 0) return VX_E_GENERIC;
  // When the buffer is too small, out stays untouched and *length receives the size needed. An
  // answer of 128 bytes for a 100-byte buffer returns VX_E_BAD_LENGTH with *length set to 128.
  if (uint32_t(n) > *length) {
    *length = uint32_t(n);
    return VX_E_BAD_LENGTH;
  }
  // An empty answer is a success: nothing is copied and *length becomes 0.
  if (n) std::memcpy(out, from, size_t(n));
  *length = uint32_t(n);
  return 0;
}

// The answer of a READ BINARY or GET CHALLENGE must carry exactly the bytes
// asked for.
unsigned long copyExact(const ApduBuffer& apdu, uint8_t* out, uint32_t size) noexcept {
  // After a send, Le holds the number of bytes that arrived. A short answer is an error here, not
  // a partial result: 150 bytes for a request of 200 leave out untouched.
  if (apdu.Le < 0 || uint32_t(apdu.Le) != size) return VX_E_GENERIC;
  std::memcpy(out, apdu.data, size);
  return 0;
}

// Shared tail of the SELECT commands. The caller owns the ApduBuffer and can still read its status
// word afterwards, which os4_SELECT_FILE_IN_CHANNEL relies on.
unsigned long selectCommon(CardContext* context, ApduBuffer& apdu, Os4SelectInfo* info) noexcept {
  unsigned long rv = os4_apduSend(context, nullptr, kSmNone, &apdu);
  // With a null info the command was built without asking for file information, so there is
  // nothing to parse.
  if (rv != 0 || info == nullptr || dryRun(context)) return rv;
  return parse_SELECT(context, &apdu, info);
}

// One READ BINARY, without splitting; callers keep size within what one command can carry. A
// logical channel travels in the low bits of cla.
unsigned long readPiece(CardContext* context, SmDef* smDef, uint8_t cla, uint16_t offset, uint8_t* out,
                        uint32_t size) noexcept {
  ApduBuffer apdu;
  // The offset is sent big-endian in P1 P2: 0x1234 becomes 12 34.
  apduInit(&apdu, cla, 0xB0, uint8_t(offset >> 8), uint8_t(offset), int32_t(size));
  unsigned long rv = os4_apduSend(context, smDef, kSmResp, &apdu);
  if (rv != 0 || dryRun(context)) return rv;
  return copyExact(apdu, out, size);
}

// Counterpart of readPiece: one UPDATE BINARY with the offset in P1 P2. The callers bound size, so
// the cast to int below cannot change it.
unsigned long updatePiece(CardContext* context, SmDef* smDef, uint8_t cla, uint16_t offset,
                          const uint8_t* data, uint32_t size) noexcept {
  ApduBuffer apdu;
  apduInit(&apdu, cla, 0xD6, uint8_t(offset >> 8), uint8_t(offset), 0);
  apduAdd(&apdu, data, int(size));
  return os4_apduSend(context, smDef, kSmCmd, &apdu);
}

// A system-key protected administrative command.
unsigned long sendX4(CardContext* context, ApduBuffer& apdu, const uint8_t* systemKey) noexcept {
  // The body must be complete before this call, since sm_x4 works on the finished command with the
  // system key. If it fails, nothing is passed on to os4_apduSend.
  unsigned long rv = sm_x4(&apdu, systemKey);
  if (rv != 0) return rv;
  // Sent with kSmNone because the system key has already been applied; a session's SmDef plays no
  // part in these commands. A counting pass also comes through here.
  return os4_apduSend(context, nullptr, kSmNone, &apdu);
}

}  // namespace

// Sends the list as the raw command body. A null list is accepted together with length 0, which
// gives a command without data.
unsigned long os4_PUT_DATA_CD(CardContext* context, const uint8_t* list, uint32_t length) noexcept {
  vx::Trace t(kComponent, "os4_PUT_DATA_CD");
  t.buf("list", list, length).enter();
  if (context == nullptr || (list == nullptr && length != 0)) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0xDA, 0x02, 0xCB, 0);
  // The clamp keeps the cast to int from going negative: a length of 0xFFFFFFFF would become -1.
  // It yields one more than the limit, not the limit itself, so an oversized list is not quietly
  // shortened to one that fits.
  apduAdd(&apdu, list, int(length > APDU_MAX_LC ? APDU_MAX_LC + 1 : length));
  return t.leave(os4_apduSend(context, nullptr, kSmNone, &apdu));
}

// Sends the challenge and witness in one template and the key references in further ones, then
// returns 8 bytes from the card's answer. output is written only after a successful, long enough
// answer.
unsigned long os4_MUTUAL_AUTHENTICATE(CardContext* context, SmDef* smDef, uint8_t testID, uint8_t authID,
                                      uint8_t anchorID, int des, const uint8_t* witness,
                                      uint32_t witnessLength, const uint8_t challenge[8],
                                      uint8_t output[8]) noexcept {
  vx::Trace t(kComponent, "os4_MUTUAL_AUTHENTICATE");
  t.hex("testID", testID).hex("authID", authID).hex("anchorID", anchorID).num("des", uint32_t(des)).enter();
  // A null witness is allowed if its length is 0; its subtag is then added empty.
  if (context == nullptr || challenge == nullptr || output == nullptr ||
      (witness == nullptr && witnessLength) || witnessLength > 255)
    return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0x83, 0x00, testID, APDU_LE_MAX);
  // A tag added without a value opens a template, and the apduAddSubTag calls after it fill that
  // template. The order therefore matters: the challenge and witness must be added before A4 is
  // opened.
  apduAddTag(&apdu, 0x7C, nullptr, 0);
  apduAddSubTag(&apdu, 0x82, challenge, 8);
  apduAddSubTag(&apdu, 0x81, witness, int(witnessLength));
  apduAddTag(&apdu, 0xA4, nullptr, 0);
  apduAddSubTagByte(&apdu, 0x83, authID);
  // An anchorID of 0 means that no anchor reference is sent at all.
  if (anchorID != 0) {
    apduAddTag(&apdu, des ? 0xB8 : 0xB4, nullptr, 0);
    // des picks the template that holds the reference. The anchor number sits in the low byte of a
    // word starting at 0x1000, so anchorID 0x05 is sent as 10 05.
    apduAddSubTagWord(&apdu, 0x84, uint16_t(0x1000 | anchorID));
  }
  unsigned long rv = os4_apduSend(context, smDef, kSmBoth, &apdu);
  if (rv != 0 || dryRun(context)) return t.leave(rv);
  // The result lies at offset 4 and is 8 bytes long, so anything under 12 bytes cannot hold it.
  if (apdu.Le < 12) return t.leave(VX_E_GENERIC);
  std::memcpy(output, apdu.data + 4, 8);
  return t.leave(0UL);
}

// Has the card answer a challenge with key authID, which goes into P2. *responseLength is the
// buffer size on entry and the number of bytes copied on success.
unsigned long os4_INTERNAL_AUTHENTICATE(CardContext* context, SmDef* smDef, uint8_t authID,
                                        const uint8_t* sysChallenge, uint32_t length, uint8_t* response,
                                        uint32_t* responseLength) noexcept {
  vx::Trace t(kComponent, "os4_INTERNAL_AUTHENTICATE");
  t.hex("authID", authID).buf("challenge", sysChallenge, length).enter();
  if (context == nullptr || sysChallenge == nullptr || length == 0 || response == nullptr ||
      responseLength == nullptr)
    return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0x88, 0x00, authID, APDU_LE_MAX);
  apduAdd(&apdu, sysChallenge, int(length > APDU_MAX_LC ? APDU_MAX_LC + 1 : length));
  unsigned long rv = os4_apduSend(context, smDef, kSmBoth, &apdu);
  if (rv != 0 || dryRun(context)) return t.leave(rv);
  // The caller's length is one byte.
  uint32_t n = *responseLength > 255 ? 255 : *responseLength;
  // Takes the smaller of buffer and answer. Unlike copyOut, a longer answer is cut without an
  // error: a 128-byte answer for a 64-byte buffer yields the first 64 bytes and success.
  if (uint32_t(apdu.Le) < n) n = uint32_t(apdu.Le);
  std::memcpy(response, apdu.data, n);
  *responseLength = n;
  return t.leave(0UL);
}

// Installs a key or other security object: reference, eight parameter bytes, access conditions,
// optional secure-messaging block and the object's data, in this order. The caller's ac must have
// 10 bytes and sm, if given, 24.
unsigned long os4_PUT_DATA_OCI(CardContext* context, SmDef* smDef, uint8_t id, uint8_t objType,
                               uint8_t objClass, uint8_t algo, uint8_t options, uint8_t counter,
                               uint8_t extra, uint16_t extFlags, uint8_t minLen, const uint8_t* data,
                               uint32_t dataLength, const uint8_t ac[10], const uint8_t* sm) noexcept {
  vx::Trace t(kComponent, "os4_PUT_DATA_OCI");
  t.hex("id", id).hex("objType", objType).hex("objClass", objClass).hex("algo", algo).hex("options", options);
  t.hex("counter", counter).hex("extra", extra).hex("extFlags", extFlags).num("minLen", minLen);
  t.secret("data", data, dataLength).enter();
  if (context == nullptr || ac == nullptr || (data == nullptr && dataLength) || dataLength > 255)
    return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0xDA, 0x01, 0x6E, 0);
  // Class and type share the first reference byte, the type in the low three bits: class 2 with
  // type 1 gives 0x11. The object's id follows.
  const uint8_t ref[2] = {uint8_t((objClass << 3) | (objType & 7)), id};
  apduAddTag(&apdu, 0x83, ref, 2);
  // Bit 0x20 of the first parameter byte is set just for these combinations: algorithm 0x0A with
  // types 0 to 3, and algorithm 0x0C with type 0.
  const bool flag20 = (algo == 0x0A && objType <= 3) || (algo == 0x0C && objType == 0);
  // extFlags is spread over three bytes. With options 1, counter 3, extFlags 0xA143 and no 0x20
  // flag, byte 0 is 0x41, byte 1 is 0x13 and byte 3 is 0xA3. The two lowest bits of extFlags are
  // dropped, as they belong to options, and the counter is cut to four bits and stored twice.
  const uint8_t oci[8] = {uint8_t((options & 3) | (flag20 ? 0x20 : 0) | (extFlags & 0xFC)),
                          uint8_t((((extFlags >> 8) & 0x0F) << 4) | (counter & 0x0F)),
                          algo,
                          uint8_t((((extFlags >> 12) & 0x0F) << 4) | (counter & 0x0F)),
                          0xFF,
                          0xFF,
                          extra,
                          minLen};
  apduAddTag(&apdu, 0x85, oci, 8);
  apduAddTag(&apdu, 0x86, ac, trimAc(ac));
  // The tag is left out altogether when sm is null or holds nothing but 00 and FF, instead of
  // being sent empty.
  if (int n = trimSm(sm)) apduAddTag(&apdu, smTag(context), sm, n);
  apduAddTag(&apdu, 0x8F, data, int(dataLength));
  return t.leave(os4_apduSend(context, smDef, kSmCmd, &apdu));
}

// Deciphers input with the key chosen in the card's current security environment. *outputLength is
// the buffer size on entry.
unsigned long os4_PSO_DECRYPT(CardContext* context, SmDef* smDef, const uint8_t* input, uint32_t inputLength,
                              uint8_t* output, uint32_t* outputLength) noexcept {
  vx::Trace t(kComponent, "os4_PSO_DECRYPT");
  t.num("inputLength", inputLength).enter();
  if (context == nullptr || input == nullptr || inputLength == 0 || output == nullptr ||
      outputLength == nullptr)
    return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  // P1 names what comes back and P2 what is sent: 80 for plain data, 86 for a cryptogram with
  // padding indicator. os4_PSO_ENCRYPT uses the same pair swapped.
  apduInit(&apdu, 0x00, 0x2A, 0x80, 0x86, APDU_LE_MAX);
  // The padding indicator has to precede the cryptogram. os4_PSO_ENCRYPT strips this byte from its
  // result, so its output can be passed in here unchanged.
  apduAddByte(&apdu, 0x00);
  apduAdd(&apdu, input, int(inputLength > APDU_MAX_LC ? APDU_MAX_LC + 1 : inputLength));
  unsigned long rv = os4_apduSend(context, smDef, kSmBoth, &apdu);
  if (rv != 0 || dryRun(context)) return t.leave(rv);
  rv = copyOut(apdu.data, apdu.Le, output, outputLength);
  // Traced on failure too: after VX_E_BAD_LENGTH this is the size the caller would need. The
  // plaintext itself is kept out of the trace.
  t.leaving().num("outputLength", *outputLength);
  return t.leave(rv);
}

// Enciphers input and returns the cryptogram without its leading padding indicator.
unsigned long os4_PSO_ENCRYPT(CardContext* context, SmDef* smDef, const uint8_t* input, uint32_t inputLength,
                              uint8_t* output, uint32_t* outputLength) noexcept {
  vx::Trace t(kComponent, "os4_PSO_ENCRYPT");
  t.num("inputLength", inputLength).enter();
  if (context == nullptr || input == nullptr || inputLength == 0 || output == nullptr ||
      outputLength == nullptr)
    return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0x2A, 0x86, 0x80, APDU_LE_MAX);
  apduAdd(&apdu, input, int(inputLength > APDU_MAX_LC ? APDU_MAX_LC + 1 : inputLength));
  unsigned long rv = os4_apduSend(context, smDef, kSmBoth, &apdu);
  if (rv != 0 || dryRun(context)) return t.leave(rv);
  // The first byte is the padding indicator.
  if (apdu.Le < 1) return t.leave(VX_E_GENERIC);
  // Both the copy and the reported size leave out the indicator: an answer of 129 bytes gives 128,
  // and a buffer of 128 is enough.
  return t.leave(copyOut(apdu.data + 1, apdu.Le - 1, output, outputLength));
}

// Puts a key reference into the card's current security environment. It must come before the PSO
// commands that are to use this key, as they carry no key number themselves.
unsigned long os4_MSE_SET(CardContext* context, uint8_t p2, uint8_t id) noexcept {
  vx::Trace t(kComponent, "os4_MSE_SET");
  t.hex("p2", p2).hex("id", id).enter();
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0x22, 0xF1, p2, 0);
  apduAddTagByte(&apdu, 0x83, id);
  return t.leave(os4_apduSend(context, nullptr, kSmNone, &apdu));
}

// Replaces the current security environment with the stored one numbered id. The number travels in
// P2, so the command has no body.
unsigned long os4_MSE_RESTORE(CardContext* context, uint8_t id) noexcept {
  vx::Trace t(kComponent, "os4_MSE_RESTORE");
  t.hex("id", id).enter();
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0x22, 0xF3, id, 0);
  return t.leave(os4_apduSend(context, nullptr, kSmNone, &apdu));
}

// Generates a key pair in the card and, if modulus or exponent is given, returns the public key
// from the answer. The modulus buffer must hold keyBitLen / 8 bytes. Both outputs are written
// after all checks have passed, so a failure leaves them as they were.
unsigned long os4_GENERATE_KEY_PAIR_OUTPUT(CardContext* context, SmDef* smDef, uint8_t objID, uint16_t fileID,
                                           uint32_t ee, uint32_t keyBitLen, uint8_t* modulus,
                                           uint32_t* exponent) noexcept {
  vx::Trace t(kComponent, "os4_GENERATE_KEY_PAIR");
  t.hex("objID", objID).hex("fileID", fileID).hex("ee", ee).num("keyBitLen", keyBitLen);
  t.ptr("modulus", modulus).ptr("exponent", exponent).enter();
  if (context == nullptr || keyBitLen == 0 || keyBitLen > 4096) return t.leave(VX_E_BAD_ARGUMENT);
  // An older card is not sent an exponent, and a nonzero ee is dropped without an error. A caller
  // who depends on the value should compare it with the returned exponent.
  const bool sendExponent = os4_isNewer(context) && ee != 0;
  // Without an exponent of the caller's, a length of 3 bytes is still announced in the command.
  const int eeLen = sendExponent ? ee_Size(ee) : 3;
  const bool wantKey = modulus != nullptr || exponent != nullptr;

  ApduBuffer apdu;
  // P1 decides whether the card returns the public key; 00 generates the pair without it.
  apduInit(&apdu, 0x00, 0x46, wantKey ? 0x80 : 0x00, 0x00, APDU_LE_MAX);
  // A short answer carries at most 256 bytes. The modulus of a 2048-bit key alone fills that,
  // leaving no room for the tags and the exponent.
  if (wantKey && keyBitLen > 1024) apdu.forceExtended = 1;
  const uint8_t head[6] = {0x20, objID, uint8_t(fileID >> 8), uint8_t(fileID), 0x00, 0x10};
  apduAdd(&apdu, head, 6);
  // The exponent's length is given in bits: 3 bytes are sent as 00 18.
  apduAddWord(&apdu, uint16_t(eeLen * 8));
  if (sendExponent) {
    uint8_t e[4] = {};
    ee_Save(e, 4, ee);
    // Shorter keys expect a length byte and a leading zero before the exponent, longer ones the
    // bare bytes. For 65537 this gives 04 00 01 00 01 against 01 00 01. The same 1024-bit border
    // decides the layout of the answer below.
    if (keyBitLen <= 1024) {
      apduAddByte(&apdu, uint8_t(eeLen + 1));
      apduAddByte(&apdu, 0x00);
    }
    // The value sits right-aligned in the four bytes, so its leading zeros are skipped: with eeLen
    // 3 sending starts at e + 1.
    apduAdd(&apdu, e + 4 - eeLen, eeLen);
  }
  unsigned long rv = os4_apduSend(context, smDef, kSmBoth, &apdu);
  // Without outputs to fill, the status of the command is the whole result and the answer is not
  // looked at.
  if (rv != 0 || dryRun(context) || !wantKey) return t.leave(rv);

  // Locate modulus and exponent inside the answer; every offset and length
  // comes from the card and is checked against what arrived.
  const uint8_t* r = apdu.data;
  // A negative Le gives an empty range, which the first length check in either branch then
  // rejects.
  const uint8_t* end = r + (apdu.Le < 0 ? 0 : apdu.Le);
  const uint8_t* mod = nullptr;
  const uint8_t* exp = nullptr;
  uint32_t modLen = 0, expLen = 0;
  if (keyBitLen <= 1024) {
    // r[5] is the modulus length including one leading byte. A zero has to be refused here, since
    // subtracting 1 would wrap to 4294967295.
    if (end - r < 7 || r[5] == 0) return t.leave(VX_E_GENERIC);
    // For a 1024-bit key r[5] is 129, so modLen is 128 and the modulus starts at r + 7, past the
    // leading byte at r[6].
    modLen = uint32_t(r[5] - 1);
    mod = r + 7;
    // The extra 4 covers the bytes between modulus and exponent, so that modEnd[2] can be read and
    // exp stays inside the answer.
    if (end - mod < ptrdiff_t(modLen) + 4) return t.leave(VX_E_GENERIC);
    const uint8_t* modEnd = mod + modLen;
    if (modEnd[2] == 0) return t.leave(VX_E_GENERIC);
    // Same scheme as the modulus: the length includes one leading byte, so a value of 4 means a
    // 3-byte exponent starting at modEnd + 4.
    expLen = uint32_t(modEnd[2] - 1);
    exp = modEnd + 4;
    if (end - exp < ptrdiff_t(expLen)) return t.leave(VX_E_GENERIC);
  } else {
    uint32_t skip = 0;
    // Longer keys come back as BER-TLV. The two bytes of the outer tag are stepped over, and its
    // length is read into skip merely to get past it.
    const uint8_t* p = r + 2;
    if (p >= end) return t.leave(VX_E_GENERIC);
    p = berTlvBounded(p, end, &skip);
    // At least two bytes must remain: the modulus tag, which p + 1 steps over, and the first byte
    // of its length.
    if (p == nullptr || end - p < 2) return t.leave(VX_E_GENERIC);
    p = berTlvBounded(p + 1, end, &modLen);
    // Checked before p moves. The extra 2 keeps room for the exponent's tag and the first byte of
    // its length. A 2048-bit key gives modLen 256 here, read from a length field of 82 01 00.
    if (p == nullptr || end - p < ptrdiff_t(modLen) + 2) return t.leave(VX_E_GENERIC);
    mod = p;
    p = berTlvBounded(p + modLen + 1, end, &expLen);
    if (p == nullptr || end - p < ptrdiff_t(expLen)) return t.leave(VX_E_GENERIC);
    exp = p;
  }
  const uint32_t e = ee_Read(exp, expLen);
  // The modulus must have exactly the size requested, 128 bytes for 1024 bits. This also bounds
  // the copy into the caller's buffer, whose size is not passed in.
  if (modLen != keyBitLen / 8 || e == 0) return t.leave(VX_E_GENERIC);
  if (modulus != nullptr) std::memcpy(modulus, mod, modLen);
  if (exponent != nullptr) *exponent = e;
  t.leaving().buf("modulus", mod, modLen).hex("exponent", e);
  return t.leave(0UL);
}

// For callers who do not need the public key: null outputs make the card return none, and no
// answer is parsed.
unsigned long os4_GENERATE_KEY_PAIR(CardContext* context, SmDef* smDef, uint8_t objID, uint16_t fileID,
                                    uint32_t ee, uint32_t keyBitLen) noexcept {
  return os4_GENERATE_KEY_PAIR_OUTPUT(context, smDef, objID, fileID, ee, keyBitLen, nullptr, nullptr);
}

// Presents data to the card for the key numbered id, which goes into P2. There is no output;
// success shows in the return code. The data is traced as a secret.
unsigned long os4_EXTERNAL_AUTHENTICATE(CardContext* context, SmDef* smDef, uint8_t id, const uint8_t* data,
                                        uint32_t length) noexcept {
  vx::Trace t(kComponent, "os4_EXTERNAL_AUTHENTICATE");
  t.hex("id", id).secret("data", data, length).enter();
  if (context == nullptr || data == nullptr || length == 0) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0x82, 0x00, id, 0);
  apduAdd(&apdu, data, int(length > APDU_MAX_LC ? APDU_MAX_LC + 1 : length));
  return t.leave(os4_apduSend(context, smDef, kSmCmd, &apdu));
}

// Replaces the value of an existing key. Just the class and instruction parameters differ between
// cards; the key number in P2 and the raw key data as body are common to all.
unsigned long os4_CHANGE_KEY(CardContext* context, SmDef* smDef, uint8_t id, uint8_t clazz, uint8_t algo,
                             const uint8_t* data, uint32_t length) noexcept {
  vx::Trace t(kComponent, "os4_CHANGE_KEY");
  t.hex("id", id).hex("clazz", clazz).hex("algo", algo).secret("data", data, length).enter();
  if (context == nullptr || data == nullptr || length == 0) return t.leave(VX_E_BAD_ARGUMENT);
  uint8_t cla = 0x00, p1 = 0;
  // algo has no influence on an older card. The class goes into the high half of P1 with the low
  // bit set: class 2 gives 0x21.
  if (!os4_isNewer(context)) {
    p1 = uint8_t((clazz << 4) | 1);
  } else if (algo == 0x87 && clazz == 0) {
    // This algorithm with class 0 keeps the standard class byte 00 and a fixed P1; all other
    // combinations on a newer card take the branch below.
    p1 = 0x01;
  } else {
    cla = 0x90;
    // The class moves up three bits, the same position as in the reference byte of
    // os4_PUT_DATA_OCI: class 2 gives 0x10.
    p1 = uint8_t(clazz * 8);
  }
  ApduBuffer apdu;
  apduInit(&apdu, cla, 0x24, p1, id, 0);
  apduAdd(&apdu, data, int(length > APDU_MAX_LC ? APDU_MAX_LC + 1 : length));
  return t.leave(os4_apduSend(context, smDef, kSmCmd, &apdu));
}

// Stores a security environment under number id, with one access-condition byte and exactly 6
// bytes of content.
unsigned long os4_PUT_DATA_SECI(CardContext* context, SmDef* smDef, uint8_t id, uint8_t acRestore,
                                const uint8_t data[6]) noexcept {
  vx::Trace t(kComponent, "os4_PUT_DATA_SECI");
  // The trace runs before the argument check, so a null data must be given to it with length 0.
  t.hex("id", id).hex("acRestore", acRestore).buf("data", data, data ? 6 : 0).enter();
  if (context == nullptr || data == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0xDA, 0x01, 0x6D, 0);
  apduAddTagByte(&apdu, 0x83, id);
  apduAddTagByte(&apdu, 0x86, acRestore);
  apduAddTag(&apdu, 0x8F, data, 6);
  return t.leave(os4_apduSend(context, smDef, kSmCmd, &apdu));
}

// Changes the attributes of a file. A null name, ac or sm leaves that attribute out of the
// command; at least one must be given.
unsigned long os4_PUT_DATA_FCI(CardContext* context, SmDef* smDef, const uint8_t* name, uint32_t nameLength,
                               const uint8_t* ac, const uint8_t* sm) noexcept {
  vx::Trace t(kComponent, "os4_PUT_DATA_FCI");
  t.buf("name", name, nameLength).buf("ac", ac, ac ? 10 : 0).buf("sm", sm, sm ? 24 : 0).enter();
  if (context == nullptr || (name == nullptr && ac == nullptr && sm == nullptr) || nameLength > 255)
    return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  // P2 carries the tag of the file-information template, the same 62 or 6F that os4_CREATE_FILE
  // opens for each card generation.
  apduInit(&apdu, 0x00, 0xDA, 0x01, os4_isNewer(context) ? 0x62 : 0x6F, 0);
  if (name != nullptr) apduAddTag(&apdu, 0x84, name, int(nameLength));
  if (ac != nullptr) apduAddTag(&apdu, 0x86, ac, trimAc(ac));
  if (int n = trimSm(sm)) apduAddTag(&apdu, smTag(context), sm, n);
  return t.leave(os4_apduSend(context, smDef, kSmCmd, &apdu));
}

// Sends data as the raw body, without a tag of its own; P1 P2 name the target object.
unsigned long os4_PUT_DATA_ATR(CardContext* context, SmDef* smDef, const uint8_t* data,
                               uint32_t length) noexcept {
  vx::Trace t(kComponent, "os4_PUT_DATA_ATR");
  t.buf("data", data, length).enter();
  if (context == nullptr || data == nullptr || length == 0) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0xDA, 0x02, 0xC0, 0);
  apduAdd(&apdu, data, int(length > APDU_MAX_LC ? APDU_MAX_LC + 1 : length));
  return t.leave(os4_apduSend(context, smDef, kSmCmd, &apdu));
}

// Lists the file identifiers of the current directory. If *list is null, an array is allocated and
// passes to the caller, who frees it with vxFreeMemory. Otherwise *list is the caller's array and
// *count its capacity in entries. On success *count is the number found.
unsigned long os4_DIRECTORY(CardContext* context, uint8_t mode, uint16_t** list, uint32_t* count) noexcept {
  vx::Trace t(kComponent, "os4_DIRECTORY");
  t.hex("mode", mode).ptr("list", list ? *list : nullptr).enter();
  if (context == nullptr || list == nullptr || count == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  if (dryRun(context)) {
    // Counted like the first request; the caller's list stays as it was.
    ApduBuffer apdu;
    apduInit(&apdu, 0x80, 0x16, mode, 0, APDU_LE_MAX);
    return t.leave(os4_apduSend(context, nullptr, kSmNone, &apdu));
  }
  // Remembered because the error path may free only an array allocated here.
  const bool own = *list == nullptr;
  uint16_t* ids = *list;
  uint32_t capacity = *count;
  if (own) {
    ids = static_cast<uint16_t*>(vxAllocateMemory(long(OS4_DIRECTORY_ENTRIES * sizeof(uint16_t))));
    if (ids == nullptr) return t.leave(VX_E_NO_MEMORY);
    capacity = OS4_DIRECTORY_ENTRIES;
  }
  uint32_t n = 0;
  unsigned long rv = 0;
  // Each request starts at entry n. An answer of 256 bytes holds 28 whole entries and 4 bytes of
  // the next, so the following request starts at 28; one of 18 bytes holds exactly 2 and ends the
  // loop.
  for (;;) {
    ApduBuffer apdu;
    // The start index has to fit P2, which is why the loop stops once n reaches 256.
    apduInit(&apdu, 0x80, 0x16, mode, uint8_t(n), APDU_LE_MAX);
    rv = os4_apduSend(context, nullptr, kSmNone, &apdu);
    if (rv != 0) break;
    const int32_t len = apdu.Le < 0 ? 0 : apdu.Le;
    const int32_t entries = len / 9;
    for (int32_t i = 0; i < entries && rv == 0; ++i) {
      const uint8_t* e = apdu.data + 9 * i;
      // Every entry must have the form 6F 07 82 01 xx 86 02 hi lo. The value of tag 82 in e[4] is
      // accepted whatever it is, and the last two bytes are the identifier: 50 15 becomes 0x5015.
      if (e[0] != 0x6F || e[1] != 0x07 || e[2] != 0x82 || e[3] != 0x01 || e[5] != 0x86 || e[6] != 0x02) {
        rv = VX_E_GENERIC;
      } else if (n >= capacity) {
        // The list is not shortened to fit. *count keeps its old value here, so unlike copyOut
        // this error does not tell the size needed.
        rv = VX_E_BAD_LENGTH;
      } else {
        ids[n++] = uint16_t(e[7] << 8 | e[8]);
      }
    }
    if (rv != 0) break;
    // A partial entry at the end says that more entries follow.
    if (entries == 0 || len % 9 == 0 || n >= 256) break;
  }
  if (rv != 0) {
    // A caller's own array is kept, though it may already hold identifiers from before the
    // failure.
    if (own) vxFreeMemory(ids);
    if (own) *list = nullptr;
    return t.leave(rv);
  }
  *list = ids;
  *count = n;
  t.leaving().num("count", n);
  return t.leave(0UL);
}

// Creates a file or directory under the current one. Both card generations take the same facts but
// in different tags, so a change to one branch usually needs its counterpart in the other.
unsigned long os4_CREATE_FILE(CardContext* context, SmDef* smDef, uint8_t type, uint16_t id, uint16_t size,
                              const uint8_t ac[10], const uint8_t* sm) noexcept {
  vx::Trace t(kComponent, "os4_CREATE_FILE");
  t.hex("type", type).hex("id", id).num("size", size).buf("ac", ac, ac ? 10 : 0).enter();
  if (context == nullptr || ac == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  const bool df = type == OS4_FILE_TYPE_DF;
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0xE0, 0x00, 0x00, 0);
  if (os4_isNewer(context)) {
    apduAddTag(&apdu, 0x62, nullptr, 0);
    // A newer card tells the two kinds of size apart by tag: 81 for a directory, 80 for a file.
    apduAddSubTagWord(&apdu, df ? 0x81 : 0x80, size);
    apduAddSubTagByte(&apdu, 0x82, type);
    apduAddSubTagWord(&apdu, 0x83, id);
    apduAddSubTagByte(&apdu, 0x85, 0x00);
  } else {
    apduAddTag(&apdu, 0x6F, nullptr, 0);
    // An older card takes a directory's size in the last two bytes of tag 85 and zero here. Size
    // 0x0800 gives 81 02 00 00 and 85 03 00 08 00 for a directory, but 81 02 08 00 and 85 03 00 00
    // 00 for a file.
    apduAddSubTagWord(&apdu, 0x81, df ? 0 : size);
    const uint8_t desc[3] = {type, 0x21, 0x00};
    apduAddSubTag(&apdu, 0x82, desc, 3);
    apduAddSubTagWord(&apdu, 0x83, id);
    const uint8_t life[3] = {0x00, uint8_t((df ? size : 0) >> 8), uint8_t(df ? size : 0)};
    apduAddSubTag(&apdu, 0x85, life, 3);
  }
  // Added as subtags, so access conditions and secure-messaging block land in the template opened
  // by the branch above.
  apduAddSubTag(&apdu, 0x86, ac, trimAc(ac));
  if (int n = trimSm(sm)) apduAddSubTag(&apdu, smTag(context), sm, n);
  return t.leave(os4_apduSend(context, smDef, kSmCmd, &apdu));
}

// Formats the card under the system key, setting size, access conditions and secure-messaging
// block of its root. It takes no SmDef, as the protection comes from sendX4.
unsigned long os4_FORMAT(CardContext* context, const uint8_t systemKey[16], uint16_t size, int flag,
                         const uint8_t ac[10], const uint8_t* sm) noexcept {
  vx::Trace t(kComponent, "os4_FORMAT");
  t.num("size", size).num("flag", uint32_t(flag)).buf("ac", ac, ac ? 10 : 0).enter();
  if (context == nullptr || systemKey == nullptr || ac == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  // Any nonzero flag becomes 0x10, the value of tag 85 on a newer card and its first byte on an
  // older one.
  const uint8_t lifeFlag = flag ? 0x10 : 0x00;
  ApduBuffer apdu;
  apduInit(&apdu, 0x80, 0x40, 0x00, 0x01, 0);
  if (os4_isNewer(context)) {
    apduAddTag(&apdu, 0x62, nullptr, 0);
    apduAddSubTagWord(&apdu, 0x81, size);
    apduAddSubTagByte(&apdu, 0x85, lifeFlag);
  } else {
    apduAddTag(&apdu, 0x6F, nullptr, 0);
    // An older card has the size in tag 85 and no tag 81: size 0x2000 with the flag set gives 85
    // 03 10 20 00.
    const uint8_t life[3] = {lifeFlag, uint8_t(size >> 8), uint8_t(size)};
    apduAddSubTag(&apdu, 0x85, life, 3);
  }
  // Unlike os4_CREATE_FILE, nothing is trimmed here: all 10 bytes of ac and all 24 of sm are sent,
  // fillers included. Only a null sm leaves its tag out.
  apduAddSubTag(&apdu, 0x86, ac, 10);
  if (sm != nullptr) apduAddSubTag(&apdu, smTag(context), sm, 24);
  return t.leave(sendX4(context, apdu, systemKey));
}

// Same instruction as os4_CHANGE_SYSTEM_KEY, but without a key argument. The body goes out as the
// caller prepared it and sm_x4 is not applied, so data must already be in the form the card
// expects for class 84.
unsigned long os4_CHANGE_SYSTEM_KEY_Fabric(CardContext* context, uint8_t id, const uint8_t* data,
                                           uint32_t length) noexcept {
  vx::Trace t(kComponent, "os4_CHANGE_SYSTEM_KEY_Fabric");
  t.hex("id", id).secret("data", data, length).enter();
  if (context == nullptr || data == nullptr || length == 0) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  apduInit(&apdu, 0x84, 0x24, 0x00, id, 0);
  apduAdd(&apdu, data, int(length > APDU_MAX_LC ? APDU_MAX_LC + 1 : length));
  return t.leave(os4_apduSend(context, nullptr, kSmNone, &apdu));
}

// Here the new key is the plain 16-byte body, and sm_x4 protects the command with the current
// systemKey. Only newKey is given to the trace, and as a secret.
unsigned long os4_CHANGE_SYSTEM_KEY(CardContext* context, uint8_t id, const uint8_t systemKey[16],
                                    const uint8_t newKey[16]) noexcept {
  vx::Trace t(kComponent, "os4_CHANGE_SYSTEM_KEY");
  t.hex("id", id).secret("newKey", newKey, newKey ? 16 : 0).enter();
  if (context == nullptr || systemKey == nullptr || newKey == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  apduInit(&apdu, 0x80, 0x24, 0x00, id, 0);
  apduAdd(&apdu, newKey, 16);
  return t.leave(sendX4(context, apdu, systemKey));
}

// The command has no body of its own; the system key passed to sm_x4 is its sole input.
unsigned long os4_ERASE_FILES(CardContext* context, const uint8_t systemKey[16]) noexcept {
  vx::Trace t(kComponent, "os4_ERASE_FILES");
  t.enter();
  if (context == nullptr || systemKey == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  apduInit(&apdu, 0x80, 0x06, 0x00, 0x00, 0);
  return t.leave(sendX4(context, apdu, systemKey));
}

// Presents a PIN or password to the object numbered id. The data goes out exactly as given, so any
// padding the card expects must be done by the caller.
unsigned long os4_VERIFY(CardContext* context, SmDef* smDef, uint8_t id, const uint8_t* data,
                         uint32_t length) noexcept {
  vx::Trace t(kComponent, "os4_VERIFY");
  t.hex("id", id).secret("data", data, length).enter();
  if (context == nullptr || data == nullptr || length == 0) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0x20, 0x00, id, 0);
  apduAdd(&apdu, data, int(length > APDU_MAX_LC ? APDU_MAX_LC + 1 : length));
  return t.leave(os4_apduSend(context, smDef, kSmCmd, &apdu));
}

// Selects a file by its identifier. A null info selects without reading anything back.
unsigned long os4_SELECT_BY_ID(CardContext* context, uint16_t fid, Os4SelectInfo* info) noexcept {
  vx::Trace t(kComponent, "os4_SELECT_BY_ID");
  t.hex("fid", fid).ptr("info", info).enter();
  if (context == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  // P2 0C tells the card to return no file information, and Le must then be 0; with info, P2 00
  // and the largest Le ask for it.
  apduInit(&apdu, 0x00, 0xA4, 0x00, info ? 0x00 : 0x0C, info ? APDU_LE_MAX : 0);
  // For a fid of 0 the body stays empty, which by ISO 7816-4 selects the master file.
  if (fid != 0) apduAddWord(&apdu, fid);
  return t.leave(selectCommon(context, apdu, info));
}

// Selects an application by its name (AID); P1 04 marks the body as a name, not an identifier.
// Empty names are refused.
unsigned long os4_SELECT_BY_NAME(CardContext* context, const uint8_t* name, uint32_t length,
                                 Os4SelectInfo* info) noexcept {
  vx::Trace t(kComponent, "os4_SELECT_BY_NAME");
  t.buf("name", name, length).ptr("info", info).enter();
  if (context == nullptr || name == nullptr || length == 0 || length > 255) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0xA4, 0x04, info ? 0x00 : 0x0C, info ? APDU_LE_MAX : 0);
  apduAdd(&apdu, name, int(length));
  return t.leave(selectCommon(context, apdu, info));
}

// Selects by path on a logical channel. The path starts below the master file and must not contain
// it; at most 16 identifiers are accepted.
unsigned long os4_SELECT_FILE_IN_CHANNEL(CardContext* context, uint8_t channel, const uint16_t* path,
                                         uint32_t pathLength, Os4SelectInfo* info) noexcept {
  vx::Trace t(kComponent, "os4_SELECT_FILE");
  t.num("channel", channel)
      .buf("path", path, path ? pathLength * 2 : 0, VXLOG_ARRAY16)
      .ptr("info", info)
      .enter();
  if (context == nullptr || (path == nullptr && pathLength != 0) || pathLength > 16)
    return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  // The channel sits in the two low bits of the class byte, so 5 is taken as 1. An empty path
  // switches P1 from 08 to 00 and sends no body, which selects the master file.
  apduInit(&apdu, uint8_t(channel % 4), 0xA4, pathLength ? 0x08 : 0x00, info ? 0x00 : 0x0C,
           info ? APDU_LE_MAX : 0);
  // Identifiers follow one another big-endian: 0x5015, 0x4401 gives 50 15 44 01.
  for (uint32_t i = 0; i < pathLength; ++i) apduAddWord(&apdu, path[i]);
  unsigned long rv = selectCommon(context, apdu, info);
  // A card in a phase without a file tree (blank, before its FORMAT) does
  // not know SELECT FILE (6D00): it holds no file, the path is not found.
  if (rv != 0 && apdu.SW == 0x6D00) rv = VX_E_NOT_FOUND;
  return t.leave(rv);
}

unsigned long os4_SELECT_FILE(CardContext* context, const uint16_t* path, uint32_t pathLength,
                              Os4SelectInfo* info) noexcept {
  return os4_SELECT_FILE_IN_CHANNEL(context, 0, path, pathLength, info);
}

// P1 80 closes the channel named in P2. The command itself travels on the basic channel, class 00.
unsigned long os4_CLOSE_CHANNEL(CardContext* context, uint8_t channel) noexcept {
  vx::Trace t(kComponent, "os4_CLOSE_CHANNEL");
  t.num("channel", channel).enter();
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0x70, 0x80, channel, 0);
  return t.leave(os4_apduSend(context, nullptr, kSmNone, &apdu));
}

// The caller picks the channel number and passes it in P2. Le is 0, so no number assigned by the
// card is read back.
unsigned long os4_OPEN_CHANNEL(CardContext* context, uint8_t channel) noexcept {
  vx::Trace t(kComponent, "os4_OPEN_CHANNEL");
  t.num("channel", channel).enter();
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0x70, 0x00, channel, 0);
  return t.leave(os4_apduSend(context, nullptr, kSmNone, &apdu));
}

// Writes any range within the 64 KB that P1 P2 can address, split into pieces. A size of 0
// succeeds without a command. If a piece fails, the ones before it stay written.
unsigned long os4_WRITE(CardContext* context, SmDef* smDef, uint16_t offset, const uint8_t* data,
                        uint32_t size) noexcept {
  vx::Trace t(kComponent, "os4_WRITE_BINARY");
  t.num("offset", offset).num("size", size).enter();
  if (context == nullptr || (data == nullptr && size != 0)) return t.leave(VX_E_BAD_ARGUMENT);
  // The offset of every piece must be expressible in P1 P2.
  if (uint32_t(offset) + size > 0x10000u) return t.leave(VX_E_BAD_ARGUMENT);
  for (uint32_t done = 0; done < size;) {
    // Full pieces first, then the rest: a size of two pieces plus 10 bytes makes three commands.
    const uint32_t piece = size - done > OS4_PIECE ? OS4_PIECE : size - done;
    unsigned long rv = updatePiece(context, smDef, 0x00, uint16_t(offset + done), data + done, piece);
    if (rv != 0) return t.leave(rv);
    done += piece;
  }
  return t.leave(0UL);
}

// Writes with a single command on the given channel. Unlike os4_WRITE it does not split, so a size
// of 0 or above OS4_MAX_BINARY is refused.
unsigned long os4_UPDATE_BINARY_IN_CHANNEL(CardContext* context, SmDef* smDef, uint8_t channel,
                                           uint16_t offset, const uint8_t* data, uint32_t size) noexcept {
  vx::Trace t(kComponent, "os4_WRITE_BINARY");
  t.num("channel", channel).num("offset", offset).num("size", size).enter();
  if (context == nullptr || data == nullptr || size == 0 || size > OS4_MAX_BINARY)
    return t.leave(VX_E_BAD_ARGUMENT);
  return t.leave(updatePiece(context, smDef, uint8_t(channel & 3), offset, data, size));
}

unsigned long os4_UPDATE_BINARY(CardContext* context, SmDef* smDef, uint16_t offset, const uint8_t* data,
                                uint32_t size) noexcept {
  return os4_UPDATE_BINARY_IN_CHANNEL(context, smDef, 0, offset, data, size);
}

// Reading counterpart of os4_WRITE. After an error, output may already hold the pieces read before
// it.
unsigned long os4_READ(CardContext* context, SmDef* smDef, uint16_t offset, uint8_t* output,
                       uint32_t size) noexcept {
  vx::Trace t(kComponent, "os4_READ_BINARY_LONG");
  t.num("offset", offset).num("size", size).enter();
  if (context == nullptr || (output == nullptr && size != 0)) return t.leave(VX_E_BAD_ARGUMENT);
  // The range may end exactly at 64 KB: offset 0xFF00 with size 0x100 passes, 0xFF01 with the same
  // size is refused.
  if (uint32_t(offset) + size > 0x10000u) return t.leave(VX_E_BAD_ARGUMENT);
  for (uint32_t done = 0; done < size;) {
    const uint32_t piece = size - done > OS4_PIECE ? OS4_PIECE : size - done;
    unsigned long rv = readPiece(context, smDef, 0x00, uint16_t(offset + done), output + done, piece);
    if (rv != 0) return t.leave(rv);
    done += piece;
  }
  return t.leave(0UL);
}

// Reads with a single command on the given channel. Fewer bytes than asked for are an error, so
// size must not reach past the end of the file.
unsigned long os4_READ_BINARY_IN_CHANNEL(CardContext* context, SmDef* smDef, uint8_t channel, uint16_t offset,
                                         uint8_t* output, uint32_t size) noexcept {
  vx::Trace t(kComponent, "os4_READ_BINARY");
  t.num("channel", channel).num("offset", offset).num("size", size).enter();
  if (context == nullptr || output == nullptr || size == 0 || size > OS4_MAX_BINARY)
    return t.leave(VX_E_BAD_ARGUMENT);
  return t.leave(readPiece(context, smDef, uint8_t(channel & 3), offset, output, size));
}

unsigned long os4_READ_BINARY(CardContext* context, SmDef* smDef, uint16_t offset, uint8_t* output,
                              uint32_t size) noexcept {
  return os4_READ_BINARY_IN_CHANNEL(context, smDef, 0, offset, output, size);
}

// The identifier is sent in any case, 0 included, unlike in os4_SELECT_BY_ID where 0 means an
// empty body.
unsigned long os4_DELETE_FILE(CardContext* context, SmDef* smDef, uint16_t fid) noexcept {
  vx::Trace t(kComponent, "os4_DELETE_FILE");
  t.hex("fid", fid).enter();
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0xE4, 0x00, 0x00, 0);
  apduAddWord(&apdu, fid);
  return t.leave(os4_apduSend(context, smDef, kSmCmd, &apdu));
}

// Neither body nor answer: the return code is all the caller learns, and no phase is reported
// back.
unsigned long os4_PHASE_CONTROL(CardContext* context) noexcept {
  vx::Trace t(kComponent, "os4_PHASE_CONTROL");
  t.enter();
  ApduBuffer apdu;
  apduInit(&apdu, 0x80, 0x10, 0x00, 0x00, 0);
  return t.leave(os4_apduSend(context, nullptr, kSmNone, &apdu));
}

unsigned long os4_RESET_SECURITY_STATUS(CardContext* context, int root) noexcept {
  vx::Trace t(kComponent, "os4_RESET_SECURITY_STATUS");
  t.flag("root", root != 0).enter();
  ApduBuffer apdu;
  // root selects P2 00; otherwise P2 is 80.
  apduInit(&apdu, 0x80, 0xEA, 0x00, root ? 0x00 : 0x80, 0);
  return t.leave(os4_apduSend(context, nullptr, kSmNone, &apdu));
}

// Passes random data from the host to the card, the opposite direction of os4_GET_CHALLENGE. The
// bytes are traced as a secret.
unsigned long os4_GIVE_RANDOM(CardContext* context, const uint8_t* data, uint32_t length) noexcept {
  vx::Trace t(kComponent, "os4_GIVE_CHALLENGE");
  t.secret("data", data, length).enter();
  if (context == nullptr || data == nullptr || length == 0) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  apduInit(&apdu, 0x80, 0x86, 0x00, 0x00, 0);
  apduAdd(&apdu, data, int(length > APDU_MAX_LC ? APDU_MAX_LC + 1 : length));
  return t.leave(os4_apduSend(context, nullptr, kSmNone, &apdu));
}

unsigned long os4_GET_CHALLENGE(CardContext* context, uint8_t* output, uint32_t length) noexcept {
  vx::Trace t(kComponent, "os4_GET_CHALLENGE");
  t.num("length", length).enter();
  // The response buffer also has to take the two status bytes, hence the 2 subtracted from its
  // size.
  if (context == nullptr || output == nullptr || length == 0 || length > APDU_MAX_RESPONSE - 2)
    return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  // Le is the exact number wanted, and copyExact refuses any other count, so the caller never gets
  // a partly filled challenge.
  apduInit(&apdu, 0x00, 0x84, 0x00, 0x00, int32_t(length));
  unsigned long rv = os4_apduSend(context, nullptr, kSmNone, &apdu);
  if (rv != 0 || dryRun(context)) return t.leave(rv);
  return t.leave(copyExact(apdu, output, length));
}

// Reads the card data object chosen by mode in P2. *length is the buffer size on entry, then the
// size of the answer, or the size needed after VX_E_BAD_LENGTH.
unsigned long os4_GET_DATA(CardContext* context, uint8_t mode, uint8_t* output, uint32_t* length) noexcept {
  vx::Trace t(kComponent, "os4_GET_DATA");
  t.hex("mode", mode).enter();
  if (context == nullptr || output == nullptr || length == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0xCA, 0x01, mode, APDU_LE_MAX);
  unsigned long rv = os4_apduSend(context, nullptr, kSmNone, &apdu);
  if (rv != 0 || dryRun(context)) return t.leave(rv);
  rv = copyOut(apdu.data, apdu.Le, output, length);
  // The length must be 0 on failure: after VX_E_BAD_LENGTH *length is larger than the buffer, and
  // tracing that many bytes would read past its end.
  t.leaving().buf("data", output, rv == 0 ? *length : 0);
  return t.leave(rv);
}

// Reads the record with the given tag, which travels in P1, and returns its value alone.
unsigned long os4_READ_TLV_RECORD(CardContext* context, SmDef* smDef, uint8_t tag, uint8_t* output,
                                  uint32_t* length) noexcept {
  vx::Trace t(kComponent, "os4_READ_TLV_RECORD");
  t.hex("tag", tag).enter();
  if (context == nullptr || output == nullptr || length == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0xB2, tag, 0x00, APDU_LE_MAX);
  unsigned long rv = os4_apduSend(context, smDef, kSmResp, &apdu);
  if (rv != 0 || dryRun(context)) return t.leave(rv);
  // The record's own tag and length byte come first.
  if (apdu.Le < 2) return t.leave(VX_E_GENERIC);
  // The size comes from the number of bytes received, not from the record's length byte: an answer
  // of 12 bytes gives a value of 10.
  return t.leave(copyOut(apdu.data + 2, apdu.Le - 2, output, length));
}

// Appends a record to the current file, as tag, length and data. data must not be null even when
// length is 0, which writes an empty record.
unsigned long os4_APPEND_TLV_RECORD(CardContext* context, uint8_t tag, const uint8_t* data,
                                    uint32_t length) noexcept {
  vx::Trace t(kComponent, "os4_APPEND_TLV_RECORD");
  t.hex("tag", tag).num("length", length).enter();
  if (context == nullptr || data == nullptr || length > 255) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer apdu;
  apduInit(&apdu, 0x00, 0xE2, 0x00, 0x00, 0);
  apduAddTag(&apdu, tag, data, int(length));
  return t.leave(os4_apduSend(context, nullptr, kSmNone, &apdu));
}
