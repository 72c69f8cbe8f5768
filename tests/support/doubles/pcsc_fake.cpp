// The fake PC/SC service (see pcsc_fake.h), built into the test doubles
// library with the PC/SC headers.
#include "support/doubles/pcsc_fake.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "slots/pcscapi.h"

namespace pcscfake {

namespace {

// The call table holds plain function pointers, so these free functions pass each call on to the
// one Service object. Arguments the fake does not model, such as scope, share mode, preferred
// protocols and disposition, are dropped here; a connection therefore gets Service::protocol
// whatever the engine asked for.
LONG fEstablish(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT c) { return service().establish(c); }
LONG fRelease(SCARDCONTEXT c) { return service().release(c); }
LONG fCancel(SCARDCONTEXT c) { return service().cancel(c); }
LONG fList(SCARDCONTEXT c, LPCSTR, LPSTR r, LPDWORD l) { return service().listReaders(c, r, l); }
LONG fStatusChange(SCARDCONTEXT c, DWORD t, SCARD_READERSTATE* s, DWORD n) {
  return service().getStatusChange(c, t, s, n);
}
LONG fConnect(SCARDCONTEXT c, LPCSTR r, DWORD, DWORD, LPSCARDHANDLE h, LPDWORD p) {
  return service().connect(c, r, h, p);
}
LONG fReconnect(SCARDHANDLE h, DWORD, DWORD, DWORD init, LPDWORD p) {
  return service().reconnect(h, init, p);
}
LONG fDisconnect(SCARDHANDLE h, DWORD) { return service().disconnect(h); }
LONG fBegin(SCARDHANDLE h) { return service().begin(h); }
LONG fEnd(SCARDHANDLE h, DWORD) { return service().end(h); }
// Only the state word is passed on; the reader name, protocol and ATR outputs stay untouched.
LONG fStatus(SCARDHANDLE h, LPSTR, LPDWORD, LPDWORD state, LPDWORD, LPBYTE, LPDWORD) {
  return service().status(h, state);
}
LONG fTransmit(SCARDHANDLE h, const SCARD_IO_REQUEST* pci, LPCBYTE s, DWORD sl, SCARD_IO_REQUEST*, LPBYTE r,
               LPDWORD rl) {
  return service().transmitCall(h, pci, s, sl, r, rl);
}
LONG fControl(SCARDHANDLE h, DWORD code, LPCVOID s, DWORD sl, LPVOID r, DWORD rl, LPDWORD ret) {
  return service().controlCall(h, code, s, sl, r, rl, ret);
}

// The entries are positional and must keep the member order of vx::pcsc::Api.
constexpr vx::pcsc::Api kFakeApi = {fEstablish, fRelease,   fCancel,     fList,  fStatusChange,
                                    fConnect,   fReconnect, fDisconnect, fBegin, fEnd,
                                    fStatus,    fTransmit,  fControl};

}  // namespace

Service& service() {
  static Service s;
  return s;
}

// The reset comes first, so that the engine cannot reach readers or scripts of an earlier test
// through the new table.
void Service::install() {
  reset();
  vx::pcsc::api = kFakeApi;
}

void Service::uninstall() { vx::pcsc::resetApi(); }

// Call it with no wait in progress: a wait that ended afterwards would count waiting_ below zero.
// nextHandle_ and generation_ run on, so a handle from before the reset is not given out again.
void Service::reset() {
  std::lock_guard<std::mutex> g(m_);
  readers_.clear();
  contexts_.clear();
  cards_.clear();
  results_.clear();
  sticky_.clear();
  counts_.clear();
  controls_.clear();
  pcis_.clear();
  timeouts_.clear();
  cancelled_.clear();
  transmit = nullptr;
  control = nullptr;
  afterSizeQuery = nullptr;
  protocol = SCARD_PROTOCOL_T1;
  waiting_ = 0;
}

// The caller holds m_. The pointer leads into readers_, so it is good only until a reader is added
// or removed.
Reader* Service::find(const std::string& name) {
  for (Reader& r : readers_) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// The caller holds m_. The counter lets a status wait tell a reader change from the other
// notifications on cv_, such as the one in leaveContext.
void Service::changed() {
  ++generation_;
  cv_.notify_all();
}

void Service::addReader(const std::string& name) {
  std::lock_guard<std::mutex> g(m_);
  Reader r;
  r.name = name;
  readers_.push_back(r);
  changed();
}

// Handles connected through the reader stay in cards_; cardCheck then answers
// SCARD_E_READER_UNAVAILABLE for them.
void Service::removeReader(const std::string& name) {
  std::lock_guard<std::mutex> g(m_);
  for (auto it = readers_.begin(); it != readers_.end(); ++it) {
    if (it->name == name) {
      readers_.erase(it);
      break;
    }
  }
  changed();
}

void Service::insert(const std::string& reader, const Bytes& atr, bool mute) {
  std::lock_guard<std::mutex> g(m_);
  Reader* r = find(reader);
  if (r == nullptr) return;
  r->card = true;
  r->mute = mute;
  r->atr = atr;
  // Removal raises this count too. A handle connected at insertion 1 finds 3 after a removal and a
  // new insertion, so cardCheck reports its card as removed although a card is present.
  ++r->insertion;
  ++r->events;
  changed();
}

void Service::remove(const std::string& reader) {
  std::lock_guard<std::mutex> g(m_);
  Reader* r = find(reader);
  if (r == nullptr) return;
  r->card = false;
  r->atr.clear();
  ++r->insertion;
  ++r->events;
  changed();
}

void Service::resetByOther(const std::string& reader) {
  std::lock_guard<std::mutex> g(m_);
  Reader* r = find(reader);
  if (r == nullptr) return;
  ++r->resets;
  ++r->events;
  changed();
}

void Service::pushResult(const std::string& op, LONG rv) {
  std::lock_guard<std::mutex> g(m_);
  results_[op].push_back(rv);
}

void Service::setSticky(const std::string& op, LONG rv) {
  std::lock_guard<std::mutex> g(m_);
  // Success lifts the sticky failure. Queued results were not consumed meanwhile and apply again
  // from where they stood.
  if (rv == SCARD_S_SUCCESS)
    sticky_.erase(op);
  else
    sticky_[op] = rv;
}

// Counts the call, then tells whether the script answers it: true means the caller returns *rv at
// once. The caller holds m_. A sticky failure goes before the queue.
bool Service::scripted(const std::string& op, LONG* rv) {
  ++counts_[op];
  auto s = sticky_.find(op);
  if (s != sticky_.end()) {
    *rv = s->second;
    return true;
  }
  auto it = results_.find(op);
  if (it == results_.end() || it->second.empty()) return false;
  *rv = it->second.front();
  // A queued success is used up but returns false, so the call runs normally. Pushing success,
  // success and an error thus makes the third call fail.
  it->second.pop_front();
  return *rv != SCARD_S_SUCCESS;
}

// ListReaders, GetStatusChange and Connect are counted only once their context was entered, so
// calls on an unknown context do not show. ReleaseContext, Cancel, Disconnect and EndTransaction
// are counted but take no scripted results.
int Service::count(const std::string& op) {
  std::lock_guard<std::mutex> g(m_);
  return counts_[op];
}
std::vector<ControlCall> Service::controls() {
  std::lock_guard<std::mutex> g(m_);
  return controls_;
}
std::vector<const SCARD_IO_REQUEST*> Service::transmitPcis() {
  std::lock_guard<std::mutex> g(m_);
  return pcis_;
}
std::vector<DWORD> Service::waitTimeouts() {
  std::lock_guard<std::mutex> g(m_);
  return timeouts_;
}
std::vector<SCARDCONTEXT> Service::cancelled() {
  std::lock_guard<std::mutex> g(m_);
  return cancelled_;
}
int Service::liveContexts() {
  std::lock_guard<std::mutex> g(m_);
  return int(contexts_.size());
}
int Service::liveCards() {
  std::lock_guard<std::mutex> g(m_);
  return int(cards_.size());
}
bool Service::waiting() {
  std::lock_guard<std::mutex> g(m_);
  return waiting_ > 0;
}
// Polls every 5 ms until another thread is inside a status wait, so that a test can act on a wait
// that has really begun. A timeout of 0 gives false without a look.
bool Service::waitReached(int64_t timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (waiting()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Claims the context for one call, waiting while another call has it. The caller holds the lock,
// which the wait gives up meanwhile. Each true result needs a leaveContext; false means the
// context is unknown or was released during the wait.
bool Service::enterContext(std::unique_lock<std::mutex>& lock, SCARDCONTEXT context) {
  auto it = contexts_.find(context);
  if (it == contexts_.end()) return false;
  // A vanished context ends the wait too; without that, a caller queued behind a released context
  // would block for good.
  cv_.wait(lock, [&] {
    auto c = contexts_.find(context);
    return c == contexts_.end() || !c->second.busy;
  });
  // Looked up again, because release may have erased the entry while the lock was given up.
  it = contexts_.find(context);
  if (it == contexts_.end()) return false;
  it->second.busy = true;
  return true;
}

// The context may have been released during the call, hence the lookup. Clearing cancel keeps an
// old cancel from ending the next wait, and the notification lets callers queued in enterContext
// go on.
void Service::leaveContext(SCARDCONTEXT context) {
  auto it = contexts_.find(context);
  if (it != contexts_.end()) {
    it->second.busy = false;
    it->second.cancel = false;
  }
  cv_.notify_all();
}

// Contexts and cards draw from the same counter, so no number stands for both.
LONG Service::establish(LPSCARDCONTEXT context) {
  std::lock_guard<std::mutex> g(m_);
  LONG rv;
  if (scripted("EstablishContext", &rv)) return rv;
  *context = nextHandle_++;
  contexts_[*context] = Context{};
  return SCARD_S_SUCCESS;
}

// Works on a busy context as well: the wake-up makes its status wait end with
// SCARD_E_INVALID_HANDLE. Card handles are not tied to a context and stay valid.
LONG Service::release(SCARDCONTEXT context) {
  std::lock_guard<std::mutex> g(m_);
  ++counts_["ReleaseContext"];
  if (contexts_.erase(context) == 0) return SCARD_E_INVALID_HANDLE;
  cv_.notify_all();
  return SCARD_S_SUCCESS;
}

LONG Service::cancel(SCARDCONTEXT context) {
  std::lock_guard<std::mutex> g(m_);
  ++counts_["Cancel"];
  auto it = contexts_.find(context);
  if (it == contexts_.end()) return SCARD_E_INVALID_HANDLE;
  // Recorded even when no wait is there to cancel.
  cancelled_.push_back(context);
  // As in PC/SC Lite, only a wait in progress is cancelled.
  if (it->second.busy) {
    // A busy flag seen here means a status wait, since listReaders and connect set and clear it
    // within one hold of m_.
    it->second.cancel = true;
    cv_.notify_all();
  }
  return SCARD_S_SUCCESS;
}

LONG Service::listReaders(SCARDCONTEXT context, LPSTR readers, LPDWORD len) {
  std::unique_lock<std::mutex> lock(m_);
  if (!enterContext(lock, context)) return SCARD_E_INVALID_HANDLE;
  LONG rv;
  if (scripted("ListReaders", &rv)) {
    leaveContext(context);
    return rv;
  }
  std::string block;
  // Each name carries its own NUL and one more ends the list: "Reader A" and "Reader B" take 9 + 9
  // + 1 = 19 bytes.
  for (const Reader& r : readers_) block += r.name + '\0';
  leaveContext(context);
  // Tested before the final NUL is added, which would make an empty list look filled.
  if (block.empty()) return SCARD_E_NO_READERS_AVAILABLE;
  block += '\0';
  if (readers == nullptr) {
    *len = DWORD(block.size());
    // The hook runs without m_, because it may call addReader, which locks m_ itself. The size
    // already reported is then out of date: 10 bytes for "Reader A" no longer hold the 19 of two
    // readers, and the next call returns SCARD_E_INSUFFICIENT_BUFFER.
    std::function<void()> hook = afterSizeQuery;
    lock.unlock();
    if (hook) hook();
    return SCARD_S_SUCCESS;
  }
  if (*len < block.size()) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(readers, block.data(), block.size());
  *len = DWORD(block.size());
  return SCARD_S_SUCCESS;
}

// The event count sits in the upper 16 bits above the state flags. A first insertion gives
// 0x00010020, removal 0x00020010 and the next insertion 0x00030020, so a card swapped between two
// waits still shows as a change.
uint32_t Service::eventState(const std::string& name) {
  Reader* r = find(name);
  if (r == nullptr) return SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE;
  uint32_t s = r->events << 16;
  if (!r->card) return s | SCARD_STATE_EMPTY;
  return s | SCARD_STATE_PRESENT | (r->mute ? SCARD_STATE_MUTE : 0);
}

LONG Service::getStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count) {
  std::unique_lock<std::mutex> lock(m_);
  if (!enterContext(lock, context)) return SCARD_E_INVALID_HANDLE;
  timeouts_.push_back(timeout);
  LONG rv;
  if (scripted("GetStatusChange", &rv)) {
    leaveContext(context);
    return rv;
  }
  // Fixed once, so wake-ups that bring this caller nothing do not lengthen the wait. The timeout
  // is taken as plain milliseconds, INFINITE included.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  // Raised under m_, which is next given up in the wait below. Whoever reads waiting() as true
  // therefore knows that the first scan is done.
  if (timeout != 0) ++waiting_;
  for (;;) {
    bool any = false;
    for (DWORD i = 0; i < count; ++i) {
      uint32_t ev = eventState(states[i].szReader);
      // SCARD_STATE_CHANGED is masked on both sides, so a caller may hand dwEventState back as
      // dwCurrentState. A current state of 0 differs from every real state and returns at once.
      if ((ev & ~uint32_t(SCARD_STATE_CHANGED)) !=
          (uint32_t(states[i].dwCurrentState) & ~uint32_t(SCARD_STATE_CHANGED))) {
        ev |= SCARD_STATE_CHANGED;
        any = true;
      }
      states[i].dwEventState = ev;
      Reader* r = find(states[i].szReader);
      states[i].cbAtr = r != nullptr && r->card ? DWORD(r->atr.size()) : 0;
      if (states[i].cbAtr > 0) std::memcpy(states[i].rgbAtr, r->atr.data(), states[i].cbAtr);
    }
    auto c = contexts_.find(context);
    // A change wins over a release or a cancel that came at the same time.
    if (any) {
      rv = SCARD_S_SUCCESS;
      break;
    }
    if (c == contexts_.end()) {
      rv = SCARD_E_INVALID_HANDLE;
      break;
    }
    if (c->second.cancel) {
      rv = SCARD_E_CANCELLED;
      break;
    }
    if (timeout == 0) {
      rv = SCARD_E_TIMEOUT;
      break;
    }
    // Taken under the same lock as the scan, so no change can slip in between. A wake-up leads to
    // a fresh scan, not straight to success.
    const uint64_t gen = generation_;
    if (!cv_.wait_until(lock, deadline, [&] {
          auto k = contexts_.find(context);
          return generation_ != gen || k == contexts_.end() || k->second.cancel;
        })) {
      rv = SCARD_E_TIMEOUT;
      break;
    }
  }
  if (timeout != 0) --waiting_;
  leaveContext(context);
  return rv;
}

LONG Service::connect(SCARDCONTEXT context, LPCSTR reader, LPSCARDHANDLE card, LPDWORD proto) {
  std::unique_lock<std::mutex> lock(m_);
  if (!enterContext(lock, context)) return SCARD_E_INVALID_HANDLE;
  LONG rv;
  if (scripted("Connect", &rv)) {
    leaveContext(context);
    return rv;
  }
  Reader* r = find(reader);
  if (r == nullptr)
    rv = SCARD_E_UNKNOWN_READER;
  else if (!r->card)
    rv = SCARD_E_NO_SMARTCARD;
  else if (r->mute)
    rv = SCARD_W_UNRESPONSIVE_CARD;
  else {
    *card = nextHandle_++;
    *proto = protocol;
    // The handle keeps the reader's name, not a pointer, since readers_ may move its elements. The
    // two counts are what cardCheck later compares.
    cards_[*card] = Card{r->name, r->insertion, r->resets};
    rv = SCARD_S_SUCCESS;
  }
  leaveContext(context);
  return rv;
}

// The caller holds m_. Removal is tested before reset, so a handle whose card was both reset and
// taken out reports the removal.
LONG Service::cardCheck(const Card& c) {
  Reader* r = find(c.reader);
  if (r == nullptr) return SCARD_E_READER_UNAVAILABLE;
  if (!r->card || r->insertion != c.insertion) return SCARD_W_REMOVED_CARD;
  if (r->resets != c.resets) return SCARD_W_RESET_CARD;
  return SCARD_S_SUCCESS;
}

LONG Service::reconnect(SCARDHANDLE card, DWORD init, LPDWORD proto) {
  std::lock_guard<std::mutex> g(m_);
  LONG rv;
  if (scripted("Reconnect", &rv)) return rv;
  auto it = cards_.find(card);
  if (it == cards_.end()) return SCARD_E_INVALID_HANDLE;
  rv = cardCheck(it->second);
  // A reset is the one failure that reconnecting cures; a removed card needs a new connect.
  if (rv != SCARD_S_SUCCESS && rv != LONG(SCARD_W_RESET_CARD)) return rv;
  Reader* r = find(it->second.reader);
  if (init == SCARD_RESET_CARD) {
    ++r->resets;
    ++r->events;
    changed();
  }
  // This handle takes over the new count, while other handles on the reader keep the old one and
  // see SCARD_W_RESET_CARD until they reconnect.
  it->second.resets = r->resets;
  *proto = protocol;
  return SCARD_S_SUCCESS;
}

// Asks nothing about the card, so a handle can be closed after its card or reader has gone.
LONG Service::disconnect(SCARDHANDLE card) {
  std::lock_guard<std::mutex> g(m_);
  ++counts_["Disconnect"];
  return cards_.erase(card) != 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

// Checks the handle and card but holds nothing: a second handle may begin as well, and
// transmitCall does not ask for a transaction.
LONG Service::begin(SCARDHANDLE card) {
  std::lock_guard<std::mutex> g(m_);
  LONG rv;
  if (scripted("BeginTransaction", &rv)) return rv;
  auto it = cards_.find(card);
  return it == cards_.end() ? SCARD_E_INVALID_HANDLE : cardCheck(it->second);
}

LONG Service::end(SCARDHANDLE card) {
  std::lock_guard<std::mutex> g(m_);
  ++counts_["EndTransaction"];
  return cards_.count(card) != 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

// *state is written only on success.
LONG Service::status(SCARDHANDLE card, LPDWORD state) {
  std::lock_guard<std::mutex> g(m_);
  LONG rv;
  if (scripted("Status", &rv)) return rv;
  auto it = cards_.find(card);
  if (it == cards_.end()) return SCARD_E_INVALID_HANDLE;
  rv = cardCheck(it->second);
  if (rv == SCARD_S_SUCCESS) *state = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE;
  return rv;
}

LONG Service::transmitCall(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, LPCBYTE send, DWORD sendLen,
                           LPBYTE recv, LPDWORD recvLen) {
  std::function<Bytes(const Bytes&)> fn;
  {
    std::lock_guard<std::mutex> g(m_);
    // Recorded before the checks, so failed calls show up as well.
    pcis_.push_back(pci);
    LONG rv;
    if (scripted("Transmit", &rv)) return rv;
    auto it = cards_.find(card);
    if (it == cards_.end()) return SCARD_E_INVALID_HANDLE;
    rv = cardCheck(it->second);
    if (rv != SCARD_S_SUCCESS) return rv;
    // Copied under m_ and run outside it, so the function may itself call remove or resetByOther.
    // Such a change affects the next call, not this answer.
    fn = transmit;
  }
  const Bytes answer = fn ? fn(Bytes(send, send + sendLen)) : Bytes{0x90, 0x00};
  // *recvLen is the capacity on entry and the answer's length on success; on this error it keeps
  // the capacity.
  if (answer.size() > *recvLen) return SCARD_E_INSUFFICIENT_BUFFER;
  if (!answer.empty()) std::memcpy(recv, answer.data(), answer.size());
  *recvLen = DWORD(answer.size());
  return SCARD_S_SUCCESS;
}

// Takes the same path as transmitCall, but the whole request is recorded and, with no control
// function set, the answer is empty.
LONG Service::controlCall(SCARDHANDLE card, DWORD code, LPCVOID send, DWORD sendLen, LPVOID recv,
                          DWORD recvLen, LPDWORD returned) {
  ControlCall call{
      card, code,
      Bytes(static_cast<const unsigned char*>(send), static_cast<const unsigned char*>(send) + sendLen),
      recvLen};
  std::function<Bytes(const ControlCall&)> fn;
  {
    std::lock_guard<std::mutex> g(m_);
    controls_.push_back(call);
    LONG rv;
    if (scripted("Control", &rv)) return rv;
    auto it = cards_.find(card);
    if (it == cards_.end()) return SCARD_E_INVALID_HANDLE;
    rv = cardCheck(it->second);
    if (rv != SCARD_S_SUCCESS) return rv;
    fn = control;
  }
  const Bytes answer = fn ? fn(call) : Bytes{};
  if (answer.size() > recvLen) return SCARD_E_INSUFFICIENT_BUFFER;
  if (!answer.empty()) std::memcpy(recv, answer.data(), answer.size());
  *returned = DWORD(answer.size());
  return SCARD_S_SUCCESS;
}

}  // namespace pcscfake
