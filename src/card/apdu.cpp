// The APDU builder: building, encoding and sending one APDU (see apdu.h).
#include "card/apdu.h"

#include <cstring>

#include "PKCS11/pkcs.h"
#include "TOOL/sysfile.h"
#include "TOOL/threaddata.h"
#include "TOOL/trace.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace {

constexpr const char* kComponent = "os4apdu";
constexpr unsigned long kScardInternalError = 0x80100001UL;  // SCARD_F_INTERNAL_ERROR

// Adds n to the length byte of the header at offset `at` (if any). The
// length of one such tag stays within one byte by contract of the callers.
void countIn(ApduBuffer* buf, int16_t at, int n) noexcept {
  if (at >= 0) buf->data[at + 1] = uint8_t(buf->data[at + 1] + n);
}

}  // namespace

ApduBuffer::~ApduBuffer() { vxZeroMemory(this, sizeof(*this)); }

void apduWipe(ApduBuffer* buf) noexcept {
  if (buf == nullptr) return;
  vxZeroMemory(buf, sizeof(*buf));
  buf->openTag = -1;
  buf->openSubTag = -1;
}

void apduInit(ApduBuffer* buf, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, int32_t le) noexcept {
  buf->CLA = cla;
  buf->INS = ins;
  buf->P1 = p1;
  buf->P2 = p2;
  buf->Le = le;
  buf->Lc = 0;
  buf->openTag = -1;
  buf->openSubTag = -1;
  buf->forceExtended = 0;
}

uint8_t* apduAdd(ApduBuffer* buf, const void* bytes, int n) noexcept {
  if (n < 0) return nullptr;
  if (buf->Lc < 0 || buf->Lc > APDU_MAX_LC) return nullptr;  // overflowed earlier
  if (n == 0) return buf->data + buf->Lc;
  // Past the buffer, or past the one-byte length of an open tag: the
  // command would be cut or carry a wrong length, so it is spoiled and the
  // following send fails.
  const bool tagFull = (buf->openTag >= 0 && buf->data[buf->openTag + 1] + n > 255) ||
                       (buf->openSubTag >= 0 && buf->data[buf->openSubTag + 1] + n > 255);
  if (n > APDU_MAX_LC - buf->Lc || tagFull) {
    buf->Lc = n > APDU_MAX_LC - buf->Lc ? buf->Lc + n : APDU_MAX_LC + 1;
    return nullptr;
  }
  uint8_t* at = buf->data + buf->Lc;
  if (bytes != nullptr) std::memmove(at, bytes, size_t(n));
  buf->Lc += n;
  countIn(buf, buf->openTag, n);
  countIn(buf, buf->openSubTag, n);
  return at;
}

uint8_t* apduAddByte(ApduBuffer* buf, uint8_t b) noexcept { return apduAdd(buf, &b, 1); }

uint8_t* apduAddWord(ApduBuffer* buf, uint16_t w) noexcept {
  const uint8_t be[2] = {uint8_t(w >> 8), uint8_t(w)};
  return apduAdd(buf, be, 2);
}

uint8_t* apduAddTag(ApduBuffer* buf, uint8_t tag, const void* data, int n) noexcept {
  buf->openTag = -1;
  buf->openSubTag = -1;
  const uint8_t header[2] = {tag, 0};
  uint8_t* h = apduAdd(buf, header, 2);
  if (h == nullptr) return nullptr;
  buf->openTag = int16_t(h - buf->data);
  return apduAdd(buf, data, n);
}

uint8_t* apduAddTagByte(ApduBuffer* buf, uint8_t tag, uint8_t b) noexcept {
  return apduAddTag(buf, tag, &b, 1);
}

uint8_t* apduAddTagWord(ApduBuffer* buf, uint8_t tag, uint16_t w) noexcept {
  const uint8_t be[2] = {uint8_t(w >> 8), uint8_t(w)};
  return apduAddTag(buf, tag, be, 2);
}

uint8_t* apduAddSubTag(ApduBuffer* buf, uint8_t tag, const void* data, int n) noexcept {
  buf->openSubTag = -1;
  const uint8_t header[2] = {tag, 0};
  uint8_t* h = apduAdd(buf, header, 2);
  if (h == nullptr) return nullptr;
  buf->openSubTag = int16_t(h - buf->data);
  return apduAdd(buf, data, n);
}

uint8_t* apduAddSubTagByte(ApduBuffer* buf, uint8_t tag, uint8_t b) noexcept {
  return apduAddSubTag(buf, tag, &b, 1);
}

uint8_t* apduAddSubTagWord(ApduBuffer* buf, uint8_t tag, uint16_t w) noexcept {
  const uint8_t be[2] = {uint8_t(w >> 8), uint8_t(w)};
  return apduAddSubTag(buf, tag, be, 2);
}

uint8_t* apduAddLongTag(ApduBuffer* buf, uint8_t tag, const void* data, int n) noexcept {
  if (n < 0) return nullptr;
  buf->openTag = -1;
  uint8_t header[4] = {tag, 0, 0, 0};
  int hlen = 2;
  if (n <= 254) {
    header[1] = uint8_t(n);
  } else {
    header[1] = 0xFF;
    header[2] = uint8_t(n >> 8);
    header[3] = uint8_t(n);
    hlen = 4;
  }
  if (apduAdd(buf, header, hlen) == nullptr) return nullptr;
  return apduAdd(buf, data, n);
}

unsigned long apduSend(CardContext* context, ApduBuffer* buf) noexcept {
  vx::Trace t(kComponent, "apduSend");
  t.ptr("context", context).ptr("apdu", buf);
  if (buf != nullptr) t.num("Lc", uint32_t(buf->Lc)).num("Le", uint32_t(buf->Le));
  t.enter();
  if (context == nullptr || buf == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  if (buf->Lc < 0 || buf->Lc > APDU_MAX_LC) return t.leave(VX_E_GENERIC);
  if (context->slotEngine == nullptr || context->slotEngine->APDU == nullptr)
    return t.leave(VX_E_BAD_ARGUMENT);

  const int lc = buf->Lc;
  const int32_t le = buf->Le;
  // Short form only when both lengths fit one byte (the maximum -1 counts as
  // small) and the caller does not force the extended form.
  const bool shortForm = lc <= 255 && le <= 255 && buf->forceExtended == 0;
  const int lcField = lc == 0 ? 0 : (shortForm ? 1 : 3);
  const int leField = le == 0 ? 0 : (shortForm ? 1 : (lc != 0 ? 2 : 3));
  const uint32_t leValue = le == APDU_LE_MAX ? 0u : uint32_t(le);

  // Move the data up behind the header and the Lc field, then fill in.
  const int start = 4 + lcField;
  std::memmove(buf->data + start, buf->data, size_t(lc));
  uint8_t* p = buf->data;
  *p++ = buf->CLA;
  *p++ = buf->INS;
  *p++ = buf->P1;
  *p++ = buf->P2;
  if (lcField == 1) {
    *p++ = uint8_t(lc);
  } else if (lcField == 3) {
    *p++ = 0;
    *p++ = uint8_t(lc >> 8);
    *p++ = uint8_t(lc);
  }
  p += lc;
  if (leField == 1) {
    *p++ = uint8_t(leValue);
  } else if (leField == 2) {
    *p++ = uint8_t(leValue >> 8);
    *p++ = uint8_t(leValue);
  } else if (leField == 3) {
    *p++ = 0;
    *p++ = uint8_t(leValue >> 8);
    *p++ = uint8_t(leValue);
  }
  const CK_ULONG cmdLen = CK_ULONG(p - buf->data);

  // The answer lands beside the command, so that no slot engine reads
  // command bytes it has already overwritten; it then replaces the command.
  struct Answer {
    uint8_t b[APDU_MAX_RESPONSE];
    ~Answer() { vxZeroMemory(b, sizeof b); }
  } answer;
  CK_ULONG respLen = APDU_MAX_RESPONSE;
  CK_RV rv = context->slotEngine->APDU(&context->slot, buf->data, cmdLen, answer.b, &respLen);
  vxZeroMemory(buf->data, sizeof buf->data);
  if (rv == CKR_OK && respLen <= APDU_MAX_RESPONSE) std::memcpy(buf->data, answer.b, respLen);
  if (rv != CKR_OK) {
    buf->Le = 0;
    return t.leave(rv);
  }
  if (respLen < 2 || respLen > APDU_MAX_RESPONSE) {
    // No status word (or an engine that ignored the capacity): nothing of
    // the answer is used.
    buf->Le = 0;
    t.out("no status word");
    return t.leave(convertErrorScard(long(kScardInternalError)));
  }
  const uint16_t sw = uint16_t((buf->data[respLen - 2] << 8) | buf->data[respLen - 1]);
  if (sw != 0x9000) {
    t.hex("status", sw).out("APDU");
    setErrorInfo(2, sw);
  }
  buf->Le = int32_t(respLen - 2);
  buf->SW = sw;
  t.leaving().hex("SW", sw).num("Le", uint32_t(buf->Le));
  return t.leave(0UL);
}
