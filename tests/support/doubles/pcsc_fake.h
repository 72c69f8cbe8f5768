// A fake PC/SC service behind the PC/SC slot engine's call table: readers
// that appear and leave, cards inserted, removed, made mute or reset by
// another application, scripted transmit and control answers, injected
// errors, and status-change waits that wake on changes and on cancel.
//
// Like PC/SC Lite it serialises the calls made on one context: a call on a
// context that another thread is waiting on blocks until that wait ends.
//
//   pcscfake::Service& f = pcscfake::service();
//   f.install();               // the engine now calls the fake
//   f.addReader("Reader A");
//   f.insert("Reader A", {0x3B, 0x02, 0x14, 0x50});
//   ...
//   f.uninstall();             // PC/SC Lite again
#pragma once

#include <PCSC/winscard.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pcscfake {

using Bytes = std::vector<unsigned char>;

struct Reader {
  std::string name;
  bool card = false;
  bool mute = false;
  Bytes atr;
  uint32_t events = 0;     // the service's event counter of the reader
  uint32_t insertion = 0;  // increases with each insertion and removal
  uint32_t resets = 0;     // increases with each reset
};

struct ControlCall {
  SCARDHANDLE card;
  DWORD code;
  Bytes send;
  DWORD recvLen;
};

class Service {
 public:
  void install();
  void uninstall();
  void reset();  // no readers, no contexts, no scripts, counters zero

  // Scripting; each wakes waits whose readers changed.
  void addReader(const std::string& name);
  void removeReader(const std::string& name);
  void insert(const std::string& reader, const Bytes& atr, bool mute = false);
  void remove(const std::string& reader);
  // Another application resets the card: connected handles see
  // SCARD_W_RESET_CARD; the event counter moves.
  void resetByOther(const std::string& reader);

  // The next results of an operation ("EstablishContext", "ListReaders",
  // "GetStatusChange", "Connect", "Status", "Transmit", "Control",
  // "Reconnect", "BeginTransaction"), consumed in order; a sticky failure
  // answers every call.
  void pushResult(const std::string& op, LONG rv);
  void setSticky(const std::string& op, LONG rv);

  // Transmit: the response for a command (default 90 00).
  std::function<Bytes(const Bytes& command)> transmit;
  // Control: the answer bytes for a request (default none).
  std::function<Bytes(const ControlCall& call)> control;
  // Runs once after each size query of ListReaders (a reader may arrive
  // before the list itself is asked for).
  std::function<void()> afterSizeQuery;

  // Records.
  int count(const std::string& op);
  std::vector<ControlCall> controls();
  std::vector<const SCARD_IO_REQUEST*> transmitPcis();
  std::vector<DWORD> waitTimeouts();  // timeouts of GetStatusChange calls
  std::vector<SCARDCONTEXT> cancelled();
  int liveContexts();
  int liveCards();
  // Whether a GetStatusChange with a nonzero timeout is in progress.
  bool waiting();
  bool waitReached(int64_t timeoutMs = 3000);

  // Used by the table's functions.
  LONG establish(LPSCARDCONTEXT context);
  LONG release(SCARDCONTEXT context);
  LONG cancel(SCARDCONTEXT context);
  LONG listReaders(SCARDCONTEXT context, LPSTR readers, LPDWORD len);
  LONG getStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count);
  LONG connect(SCARDCONTEXT context, LPCSTR reader, LPSCARDHANDLE card, LPDWORD protocol);
  LONG reconnect(SCARDHANDLE card, DWORD init, LPDWORD protocol);
  LONG disconnect(SCARDHANDLE card);
  LONG begin(SCARDHANDLE card);
  LONG end(SCARDHANDLE card);
  LONG status(SCARDHANDLE card, LPDWORD state);
  LONG transmitCall(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, LPCBYTE send, DWORD sendLen, LPBYTE recv,
                    LPDWORD recvLen);
  LONG controlCall(SCARDHANDLE card, DWORD code, LPCVOID send, DWORD sendLen, LPVOID recv, DWORD recvLen,
                   LPDWORD returned);

  // The protocol a connection gets (T=1 by default).
  DWORD protocol = SCARD_PROTOCOL_T1;

 private:
  struct Context {
    bool busy = false;
    bool cancel = false;
  };
  struct Card {
    std::string reader;
    uint32_t insertion;
    uint32_t resets;
  };
  Reader* find(const std::string& name);
  bool scripted(const std::string& op, LONG* rv);
  LONG cardCheck(const Card& c);
  uint32_t eventState(const std::string& name);
  void changed();
  bool enterContext(std::unique_lock<std::mutex>& lock, SCARDCONTEXT context);
  void leaveContext(SCARDCONTEXT context);

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Reader> readers_;
  std::map<SCARDCONTEXT, Context> contexts_;
  std::map<SCARDHANDLE, Card> cards_;
  std::map<std::string, std::deque<LONG>> results_;
  std::map<std::string, LONG> sticky_;
  std::map<std::string, int> counts_;
  std::vector<ControlCall> controls_;
  std::vector<const SCARD_IO_REQUEST*> pcis_;
  std::vector<DWORD> timeouts_;
  std::vector<SCARDCONTEXT> cancelled_;
  long nextHandle_ = 0x1000;
  int waiting_ = 0;
  uint64_t generation_ = 0;
};

Service& service();

}  // namespace pcscfake

// ---- Fixture of the PC/SC engine tests ---------------------------------------

#include <gtest/gtest.h>

#include "PKCS11/pkcs.h"
#include "PKCS11/pkcs_seams.h"
#include "slots/pcscapi.h"
#include "support/doubles/fake_engines.h"
#include "varnex/vxprop.h"

namespace pcscfake {

// An ATR that the test's token engines refuse (an unknown card).
inline const Bytes kUnknownAtr = {0x3B, 0x00};
inline const Bytes kCardAtr = {0x3B, 0xD2, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x01, 0x14};

inline unsigned long probeRefusingUnknown(const unsigned char* atr, unsigned long len) {
  return Bytes(atr, atr + len) == kUnknownAtr ? CKR_TOKEN_NOT_RECOGNIZED : CKR_OK;
}

// The module with the PC/SC engine as its only slot engine, over the fake
// service, and the fake token engine taking every card but kUnknownAtr.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetProperties();
    service().install();
    vxtest::fakeTokens().reset();
    vx::pcsc::probeAtr = probeRefusingUnknown;
    vx::seam::EngineSet set{};
    set.slotEngines[0] = &pcscSlots;
    set.probeEngines[0] = &vxtest::fakeTokens().engine();
    vx::seam::setEngineSet(&set);
  }
  void TearDown() override {
    C_Finalize(nullptr);
    vx::seam::setEngineSet(nullptr);
    service().uninstall();
    vx::pcsc::probeAtr = nullptr;
    vx::pcsc::isLeopard = savedLeopard_;
    vx::pcsc::markerTrustedUid = 0;
    resetProperties();
  }
  // Slot counts set by one test never reach the next.
  static void resetProperties() {
    for (const char* p : {"PcscSlots", "SoftwareSlots", "SimVersion", "SimEPROM", "SimVXJ", "SimFile"})
      (void)vxPropReset(p);
  }
  void start() { ASSERT_EQ(C_Initialize(nullptr), CKR_OK); }
  static PkcsSlot* slot(uint32_t i) { return pcscSlots.slots[i]; }
  static Service& fake() { return service(); }
  // Every slot's value in the counter form.
  static std::vector<int32_t> allStates() {
    std::vector<int32_t> v(pcscSlots.count);
    EXPECT_EQ(pcscSlots.GetSlotStates(v.data(), -1, 0), CKR_OK);
    return v;
  }
  static int32_t oneState(uint32_t i, int persist, CK_RV* rv = nullptr) {
    int32_t v = 12345;
    const CK_RV r = pcscSlots.GetSlotStates(&v, int32_t(i), persist);
    if (rv != nullptr) *rv = r;
    return v;
  }
  static std::string description(uint32_t i) {
    char text[300] = {};
    return pcscSlots.Description(i, text, sizeof text) == CKR_OK ? std::string(text) : std::string("<none>");
  }

 private:
  bool (*savedLeopard_)() = vx::pcsc::isLeopard;
};

}  // namespace pcscfake
