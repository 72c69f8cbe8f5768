// The scripted card slot (see card_slot.h).
#include "support/doubles/card_slot.h"

#include <cstdio>
#include <cstring>

#include "varnex/vxdefs.h"

namespace vxtest {

namespace {

constexpr uint32_t kMaxSlots = 8;
// Registry of live slots by index, without ownership: the constructor enters an object and the
// destructor takes it out. The engine functions receive only a slot pointer or an index, so this
// table is how they get back to the CardSlot.
CardSlot* g_slots[kMaxSlots] = {};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A null slot and an index with no live CardSlot both give null, which the operations below turn
// into CKR_TOKEN_NOT_PRESENT.
CardSlot* slotOf(const PkcsSlot* slot) { return slot != nullptr ? CardSlot::at(slot->index) : nullptr; }

CK_RV opApdu(PkcsSlot* slot, const unsigned char* cmd, CK_ULONG len, unsigned char* resp, CK_ULONG* respLen) {
  CardSlot* s = slotOf(slot);
  if (s == nullptr) return CKR_TOKEN_NOT_PRESENT;
  return s->onApdu(cmd, len, resp, respLen);
}

CK_RV opAtr(uint32_t index, unsigned char atr[36], CK_ULONG* len) {
  CardSlot* s = CardSlot::at(index);
  if (s == nullptr) return CKR_TOKEN_NOT_PRESENT;
  // Counted before the injected result is looked at, so a failed request counts as well.
  ++s->atrCalls;
  if (s->atrResult != CKR_OK) return s->atrResult;
  if (atr == nullptr || len == nullptr) return VX_E_BAD_ARGUMENT;
  // The caller's buffer is 36 bytes, so a longer scripted ATR is cut to that length and the cut
  // length is reported.
  size_t n = s->atr.size() > 36 ? 36 : s->atr.size();
  if (n) std::memcpy(atr, s->atr.data(), n);
  *len = n;
  return CKR_OK;
}

CK_RV opIoctl(PkcsSlot* slot, CK_ULONG code, const unsigned char* in, CK_ULONG inLen, unsigned char* out,
              CK_ULONG* outLen) {
  CardSlot* s = slotOf(slot);
  if (s == nullptr) return CKR_TOKEN_NOT_PRESENT;
  ++s->ioctlCalls;
  // Without a handler the request is refused, but it has already been counted.
  if (!s->ioctl) return VX_E_NOT_SUPPORTED;
  return s->ioctl(code, in, inLen, out, outLen);
}

CK_RV opReset(PkcsSlot* slot) {
  CardSlot* s = slotOf(slot);
  if (s == nullptr) return CKR_TOKEN_NOT_PRESENT;
  ++s->resetCalls;
  return s->resetResult;
}

CK_RV opGetMarker(PkcsSlot* slot, unsigned char marker[16]) {
  CardSlot* s = slotOf(slot);
  if (s == nullptr) return CKR_TOKEN_NOT_PRESENT;
  ++s->getMarkerCalls;
  if (!s->hasMarker) return VX_E_NOT_FOUND;
  std::memcpy(marker, s->marker, 16);
  return CKR_OK;
}

CK_RV opSetMarker(PkcsSlot* slot, const unsigned char* marker) {
  CardSlot* s = slotOf(slot);
  if (s == nullptr) return CKR_TOKEN_NOT_PRESENT;
  ++s->setMarkerCalls;
  // A null marker erases the stored one; opGetMarker then answers VX_E_NOT_FOUND until a new
  // marker is set.
  if (marker == nullptr) {
    s->hasMarker = false;
  } else {
    std::memcpy(s->marker, marker, 16);
    s->hasMarker = true;
  }
  return CKR_OK;
}

CK_RV opReaderType(uint32_t index, uint32_t* type) {
  CardSlot* s = CardSlot::at(index);
  if (s == nullptr) return CKR_TOKEN_NOT_PRESENT;
  *type = s->readerType;
  return CKR_OK;
}

CK_RV opOk(PkcsSlot*) { return CKR_OK; }
CK_RV opCount(uint32_t* count) {
  *count = 1;
  return CKR_OK;
}
CK_RV opNone() { return CKR_OK; }
CK_RV opDescription(uint32_t, char* text, CK_ULONG capacity) {
  if (text == nullptr || capacity == 0) return VX_E_BAD_LENGTH;
  std::snprintf(text, capacity, "%s", "Scripted Card Reader");
  return CKR_OK;
}

}  // namespace

Bytes hexBytes(const std::string& hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v = hexValue(c);
    // Every character that is not a hex digit is skipped, even between the two digits of a byte,
    // so "0 0A4" and "00A4" give the same bytes.
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      // The first digit is the high half: 'A' then '4' gives 10 << 4 | 4 = 0xA4. A last digit
      // without a partner is never pushed, so "00A" gives the one byte 0x00.
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

std::string toHex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

CardSlot::CardSlot(uint32_t index) : index_(index) {
  table_.name = "cardslot";
  table_.count = 1;
  table_.GetSlotCount = opCount;
  table_.Init = opNone;
  table_.Final = opNone;
  table_.InitSlot = opOk;
  table_.FinalSlot = opOk;
  table_.Lock = opOk;
  table_.Unlock = opOk;
  table_.Description = opDescription;
  table_.ATR = opAtr;
  table_.APDU = opApdu;
  table_.Reset = opReset;
  table_.Ioctl = opIoctl;
  table_.GetMarker = opGetMarker;
  table_.SetMarker = opSetMarker;
  table_.ReaderType = opReaderType;
  // With an index of 8 or more the object stays unregistered and its operations report no token. A
  // second object on a used index takes the entry over.
  if (index_ < kMaxSlots) g_slots[index_] = this;
}

CardSlot::~CardSlot() {
  // The entry is cleared only if it is still this object's, so destroying an older slot does not
  // remove a newer one on the same index.
  if (index_ < kMaxSlots && g_slots[index_] == this) g_slots[index_] = nullptr;
}

CardSlot* CardSlot::at(uint32_t index) { return index < kMaxSlots ? g_slots[index] : nullptr; }

// The context keeps a pointer to this object's table, so the CardSlot must outlive the use of the
// context.
void CardSlot::attach(CardContext* ctx) {
  ctx->slotEngine = &table_;
  ctx->slot.index = index_;
}

CardSlot& CardSlot::push(CardExchange e) {
  queue_.push_back(std::move(e));
  return *this;
}

CardSlot& CardSlot::expect(const Bytes& command, const Bytes& response) {
  CardExchange e;
  e.command = command;
  e.response = response;
  return push(std::move(e));
}

CardSlot& CardSlot::expect(const std::string& commandHex, const std::string& responseHex) {
  return expect(hexBytes(commandHex), hexBytes(responseHex));
}

CardSlot& CardSlot::expect(const std::string& commandHex, const Bytes& response) {
  return expect(hexBytes(commandHex), response);
}

CardSlot& CardSlot::expectAny(const Bytes& response) {
  CardExchange e;
  e.anyCommand = true;
  e.response = response;
  return push(std::move(e));
}

CardSlot& CardSlot::expectAny(const std::string& responseHex) { return expectAny(hexBytes(responseHex)); }

CardSlot& CardSlot::expectFail(const std::string& commandHex, CK_RV rv) {
  CardExchange e;
  e.command = hexBytes(commandHex);
  e.result = rv;
  return push(std::move(e));
}

CardSlot& CardSlot::expectWith(std::function<Bytes(const Bytes&)> responder) {
  CardExchange e;
  e.anyCommand = true;
  e.responder = std::move(responder);
  return push(std::move(e));
}

// Answers one command from the next queue entry, then from `fallback` once the queue is used up,
// and otherwise with `unexpectedResponse` and a recorded mismatch. The command is logged before
// any check, so refused ones appear in `sent` too.
CK_RV CardSlot::onApdu(const uint8_t* cmd, CK_ULONG len, uint8_t* resp, CK_ULONG* respLen) {
  ++apduCalls;
  Bytes command(cmd, cmd + len);
  sent.push_back(command);
  // *respLen holds the capacity on entry and the answer length on return, so it has to be recorded
  // before it is overwritten.
  capacities.push_back(respLen != nullptr ? *respLen : 0);
  if (resp == nullptr || respLen == nullptr) {
    mismatches.push_back("command " + std::to_string(apduCalls) + ": no response buffer");
    return VX_E_BAD_ARGUMENT;
  }
  Bytes answer;
  CK_RV result = CKR_OK;
  if (next_ >= queue_.size() && fallback) {
    answer = fallback(command);
  } else if (next_ >= queue_.size()) {
    mismatches.push_back("command " + std::to_string(apduCalls) + " unexpected: " + toHex(command));
    answer = unexpectedResponse;
  } else {
    // The entry counts as consumed before its responder runs. The reference points into the queue,
    // so a responder must not push new entries: growth could move the entry in use.
    const CardExchange& e = queue_[next_++];
    // A wrong command is only recorded and still gets the scripted answer, so the code under test
    // runs on and the test fails through ok().
    if (!e.anyCommand && e.command != command) {
      mismatches.push_back("command " + std::to_string(apduCalls) + ": sent " + toHex(command) +
                           ", expected " + toHex(e.command));
    }
    result = e.result;
    answer = e.responder ? e.responder(command) : e.response;
  }
  if (result != CKR_OK) {
    *respLen = 0;
    return result;
  }
  // With a capacity of 2, a three-byte answer is refused whole and *respLen keeps its value; the
  // entry stays consumed.
  if (answer.size() > *respLen) {
    mismatches.push_back("command " + std::to_string(apduCalls) + ": answer longer than the capacity");
    return VX_E_BAD_LENGTH;
  }
  // The response buffer may be the command buffer itself.
  if (!answer.empty()) std::memmove(resp, answer.data(), answer.size());
  *respLen = answer.size();
  return CKR_OK;
}

std::string CardSlot::report() const {
  std::string s;
  for (const auto& m : mismatches) s += m + "\n";
  if (pending() != 0) s += std::to_string(pending()) + " scripted command(s) never sent\n";
  return s;
}

// Only the script, the command log and apduCalls are reset. The fallback, the ATR, the marker, the
// injected results and the other counters stay.
void CardSlot::clear() {
  queue_.clear();
  next_ = 0;
  sent.clear();
  capacities.clear();
  mismatches.clear();
  apduCalls = 0;
}

}  // namespace vxtest
