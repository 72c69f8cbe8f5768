// The simulated CardOS card for formatting tests (see fmt_simcard.h).
#include "support/doubles/fmt_simcard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PKCS11/PkcsTemplate.h"
#include "TOOL/cardPath.h"
#include "card/fsengine.h"
#include "cardfs/cache.h"
#include "varnex/vxck.h"
#include "varnex/vxprop.h"
#include "varnex/vxprotect.h"

namespace vxtest {

namespace {

// The spies in the slot table receive no card object, so they reach it through this pointer. setUp
// points it at the card set up last, and the destructor clears it, so the spies serve one card at
// a time.
FmtSimCard* g_card = nullptr;
// The request that onProgress reports to: the one constructed last.
FmtRequest* g_request = nullptr;
const unsigned char kMarker[16] = {0x46, 0x4D, 0x54, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

CK_RV spyApdu(PkcsSlot*, const unsigned char* cmd, CK_ULONG len, unsigned char* resp, CK_ULONG* respLen) {
  if (g_card == nullptr) return CKR_TOKEN_NOT_PRESENT;
  return g_card->onApdu(cmd, len, resp, respLen);
}

CK_RV spyReset(PkcsSlot*) {
  if (g_card == nullptr) return CKR_TOKEN_NOT_PRESENT;
  return g_card->onReset();
}

// The percentage is stored before the cancel test, so the one that triggers the cancel is recorded
// too. With cancelPercent 50, a report of 40 answers 0, while 50 and anything above it answer
// cancelResult.
unsigned long onProgress(unsigned long, unsigned long percent) {
  if (g_request == nullptr) return 0;
  g_request->percents.push_back(percent);
  if (g_request->cancelPercent >= 0 && percent >= unsigned(g_request->cancelPercent)) return g_request->cancelResult;
  return 0;
}

}  // namespace

FmtSimCard::~FmtSimCard() {
  if (!up_) return;
  vxCacheFree(&ctx.pubCache);
  vxCacheFree(&ctx.prvCache);
  vxProtectMemFree(ctx.userKey);
  vxProtectMemFree(ctx.soKey);
  vxProtectMemFree(ctx.secondAuthKey);
  vxProtectMemFree(ctx.legacyFipsChange);
  simSlots.Final();
  // The properties outlive the object, so they are reset here to keep this card's version and size
  // from carrying over to the next test.
  for (const char* p : {"SimVersion", "SimEPROM", "SimVXJ"}) (void)vxPropReset(p);
  g_card = nullptr;
}

bool FmtSimCard::setUp(uint16_t osVersion, uint32_t eprom) {
  if (vxPropSetInt("SimVersion", osVersion) != 0 || vxPropSetInt("SimEPROM", int(eprom)) != 0) return false;
  uint32_t n = 0;
  if (simSlots.GetSlotCount(&n) != CKR_OK || n != 1 || simSlots.Init() != CKR_OK) return false;
  // Set as soon as the engine is initialised: if a later step makes setUp return false, the
  // destructor still finalises the engine and resets the properties.
  up_ = true;
  g_card = this;
  // The table is a copy, so replacing two entries leaves simSlots itself unchanged and onApdu can
  // forward to simSlots.APDU without coming back to the spy.
  table_ = simSlots;
  table_.APDU = spyApdu;
  table_.Reset = spyReset;
  ctx.slotEngine = &table_;
  ctx.slot.index = 0;
  ctx.fsEngine = &os4_FileSystemEngine;
  // A length of -1 means that no current selection is known.
  ctx.currentPath.length = -1;
  ctx.markerRenewed = 1;
  std::memcpy(ctx.marker, kMarker, 16);
  // Gives each card set up in this process its own serial for the caches. The first is
  // "fmtsim000001" and four blanks: 6 + 6 + 4 = 16 characters, exactly what is copied into the
  // context. The modulo keeps the number at six digits.
  static int counter = 0;
  char serial[32];
  std::snprintf(serial, sizeof serial, "fmtsim%06d    ", ++counter % 1000000);
  std::memcpy(ctx.serial, serial, 16);
  if (vxCacheInit(&ctx.pubCache, 1, serial) != 0 || vxCacheInit(&ctx.prvCache, 0, serial) != 0) return false;
  // Both transactions start with the same marker that was copied into the context above.
  if (vxCacheBeginTransaction(&ctx.pubCache, kMarker) != 0 || vxCacheBeginTransaction(&ctx.prvCache, kMarker) != 0)
    return false;
  return os4_getOsVersion(&ctx) == osVersion;
}

CK_RV FmtSimCard::onApdu(const unsigned char* cmd, CK_ULONG len, unsigned char* resp, CK_ULONG* respLen) {
  Bytes c(cmd, cmd + len);
  // Logged before the interception, so sent also holds commands that the simulator never sees.
  sent.push_back(c);
  if (intercept) {
    Bytes answer;
    if (intercept(c, &answer)) {
      // On entry *respLen is the capacity of resp, on return the length of the answer. An answer
      // that doesn't fit is refused before anything is written.
      if (respLen == nullptr || answer.size() > *respLen) return CKR_BUFFER_TOO_SMALL;
      std::memcpy(resp, answer.data(), answer.size());
      *respLen = answer.size();
      return CKR_OK;
    }
  }
  const CK_RV rv = simSlots.APDU(&ctx.slot, cmd, len, resp, respLen);
  if (std::getenv("FMT_DEBUG") != nullptr)
    std::fprintf(stderr, "> %s\n< %s rv %lx\n", toHex(c).c_str(),
                 respLen != nullptr ? toHex(resp, *respLen).c_str() : "", rv);
  return rv;
}

CK_RV FmtSimCard::onReset() {
  ++resets;
  return simSlots.Reset(&ctx.slot);
}

// Byte 1 is the INS and byte 3 the P2; commands shorter than four bytes never match. A negative p2
// matches every P2.
int FmtSimCard::count(uint8_t ins, int p2) const {
  int n = 0;
  for (const Bytes& c : sent)
    if (c.size() >= 4 && c[1] == ins && (p2 < 0 || c[3] == p2)) ++n;
  return n;
}

// To walk through all matches, pass the previous result plus one as `from`.
int FmtSimCard::find(uint8_t ins, int p2, size_t from) const {
  for (size_t i = from; i < sent.size(); ++i)
    if (sent[i].size() >= 4 && sent[i][1] == ins && (p2 < 0 || sent[i][3] == p2)) return int(i);
  return -1;
}

unsigned long FmtSimCard::select(const std::vector<uint16_t>& path, Os4SelectInfo* info) {
  const unsigned long rv = os4_SELECT_FILE(&ctx, path.data(), uint32_t(path.size()), info);
  // The selection on the card may have moved, so the remembered path is dropped whether or not the
  // select succeeded.
  ctx.currentPath.length = -1;
  return rv;
}

bool FmtSimCard::exists(const std::vector<uint16_t>& path) {
  Os4SelectInfo info{};
  return select(path, &info) == 0;
}

// An empty result stands for a failed select or a failed read, so a caller can't tell the two
// apart.
Bytes FmtSimCard::read(const std::vector<uint16_t>& path, uint16_t length) {
  Os4SelectInfo info{};
  if (select(path, &info) != 0) return {};
  Bytes out(length);
  if (os4_READ(&ctx, nullptr, 0, out.data(), length) != 0) return {};
  ctx.currentPath.length = -1;
  return out;
}

void FmtSimCard::forgetCaches() {
  vxCacheFree(&ctx.pubCache);
  vxCacheFree(&ctx.prvCache);
  ctx.currentPath.length = -1;
}

int FmtSimCard::lifeCycle() {
  uint8_t b[8];
  uint32_t n = sizeof b;
  // n goes in as the buffer size and comes back as the answer's length; an empty answer counts as
  // unreadable, like an error.
  if (os4_GET_DATA(&ctx, 0x83, b, &n) != 0 || n < 1) return -1;
  return b[0];
}

FmtRequest::FmtRequest() {
  formatInit(&params);
  // The defaults the front end fills in (all marked as adjusted).
  static const unsigned char kNoLabel[1] = {0};
  (void)adjustFormatObjects(&params, kNoLabel, 0);
  g_request = this;
}

FmtRequest::~FmtRequest() {
  formatFree(&params);
  // Only the registered request clears the pointer: if A and then B are constructed, destroying A
  // leaves B registered.
  if (g_request == this) g_request = nullptr;
}

// The default of the same type is removed first, so the new value replaces it. Clearing `adjusted`
// is what makes the value count as given by the caller and not filled in.
FmtRequest& FmtRequest::give(CK_ATTRIBUTE_TYPE type, CK_ULONG value, Template* t) {
  if (t == nullptr) t = &params.tokenObject;
  tRemove(t, type);
  TemplateAttr* a = nullptr;
  if (tAddValue(t, type, value, &a) == CKR_OK && a != nullptr) a->adjusted = 0;
  return *this;
}

FmtRequest& FmtRequest::giveBytes(CK_ATTRIBUTE_TYPE type, const Bytes& value, Template* t) {
  if (t == nullptr) t = &params.tokenObject;
  tRemove(t, type);
  TemplateAttr* a = nullptr;
  if (tAddAllocAttr(t, type, int32_t(value.size()), &a) == CKR_OK && a != nullptr) {
    if (!value.empty()) std::memcpy(a->data, value.data(), value.size());
    a->adjusted = 0;
  }
  return *this;
}

FmtRequest& FmtRequest::label(const std::string& text) {
  return giveBytes(CKA_LABEL, Bytes(text.begin(), text.end()));
}

FmtRequest& FmtRequest::userPin(const std::string& pin, CK_ULONG retryMax) {
  (void)vxProtectMemFree(params.userPin);
  // The old protected PIN is released and its pointer cleared before the new one is stored, so
  // userPin may be called repeatedly on one request.
  params.userPin = nullptr;
  (void)vxProtectMemSet(pin.data(), long(pin.size()), VX_PROTECT_LOCKED | VX_PROTECT_ENCRYPT, &params.userPin);
  params.userPinLen = pin.size();
  params.userRetryMax = retryMax;
  return *this;
}

FmtRequest& FmtRequest::soPin(const std::string& pin, CK_ULONG retryMax) {
  (void)formatSetSoPin(&params, reinterpret_cast<const unsigned char*>(pin.data()), pin.size());
  params.soRetryMax = retryMax;
  return *this;
}

FmtRequest& FmtRequest::progress(int percent, unsigned long result) {
  cancelPercent = percent;
  cancelResult = result;
  params.progress = onProgress;
  // onProgress ignores this context value and finds its request through g_request.
  params.progressContext = 77;
  return *this;
}

}  // namespace vxtest
