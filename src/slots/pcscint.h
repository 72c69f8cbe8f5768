// Internal to the PC/SC slot engine: the reader records shared by the slot
// operations (pcscslots.cpp), the slot-event tracking (pcsctrack.cpp) and the
// marker service client (pcscmarker.cpp), the PC/SC contexts and the traced
// PC/SC wrappers.
//
// Locking: `readers` and the shared contexts are read and written under the
// global lock. Slot records belong to the token that holds them, which one
// thread owns at a time.
#pragma once

#include <PCSC/winscard.h>

#include <cstdint>

#include "PKCS11/pkcs.h"

namespace vx::pcsc {

constexpr const char* kComponent = "PCSC";
constexpr size_t kNameSize = 260;

// PC/SC results compared as the 32-bit codes they are (LONG is 64 bits here).
inline uint32_t code(LONG rv) noexcept { return uint32_t(rv); }

constexpr uint32_t kEStateChanged = 0x2;      // SCARD_STATE_CHANGED
constexpr uint32_t kEStateUnavailable = 0x8;  // SCARD_STATE_UNAVAILABLE
constexpr uint32_t kEStatePresent = 0x20;     // SCARD_STATE_PRESENT
constexpr uint32_t kEStateMute = 0x200;       // SCARD_STATE_MUTE
// Present and responsive.
inline bool cardIn(uint32_t state) noexcept {
  return (state & (kEStatePresent | kEStateMute)) == kEStatePresent;
}

// One record per PC/SC slot; zeroed when made. A record keeps the reader name
// it was given until Final.
struct PcscReader {
  uint32_t counter;      // card changes seen on this reader
  uint32_t state;        // last event state, SCARD_STATE_CHANGED cleared
  uint32_t present;      // the reader is in the service's reader list
  uint32_t unknown;      // the card in the reader was refused by every token engine
  char name[kNameSize];  // empty: not assigned
  int lockFile;          // the reader's lock file, -1 none
};

// The process-wide records (count pcscSlots.count while initialised), under
// the global lock.
extern PcscReader* readers;
extern uint32_t readerCount;

// The words of the slot record (PkcsSlot::data) this engine keeps.
enum SlotWord : int {
  kSlotContext = 0,        // the slot's own PC/SC context, 0 none
  kSlotStamp = 1,          // pcscSession when the context was made
  kSlotCard = 2,           // connected card, 0 none
  kSlotProtocol = 3,       // active protocol of the connection
  kSlotLocked = 4,         // the reader's lock file is locked for this slot
  kSlotInTransaction = 5,  // a PC/SC transaction is held on kSlotCard
  kSlotGone = 6,           // a transmit found the service or the reader gone
};

// A copy of record `index`; CKR_CRYPTOKI_NOT_INITIALIZED before C_Initialize
// or while finalising, VX_E_BAD_ARGUMENT for an index out of range.
CK_RV getReaderInfo(uint32_t index, PcscReader* out) noexcept;
// Assigns the service's reader names to records; the raw PC/SC result.
LONG updateReaderList() noexcept;
// The calling thread's copy of the shared context; the raw PC/SC result.
LONG pcscGetThreadContext(SCARDCONTEXT* context) noexcept;
// The context that the slot-event wait blocks on. It is this process's own and
// is used by the one tracking thread only, so that a 2-second wait never
// holds up the other threads' calls on the shared context (PC/SC Lite
// serialises the calls of one context). The raw PC/SC result.
LONG pcscGetTrackContext(SCARDCONTEXT* context) noexcept;
// Drops the tracking context after a failed wait (the service went away).
void pcscDropTrackContext() noexcept;
// Whether the engine runs on Mac OS X 10.5.
bool IsLeopard() noexcept;
// The 10.5 ATR repair of one reader state; 0 or a converted error.
CK_RV fixLeopardATR(SCARDCONTEXT context, SCARD_READERSTATE* state) noexcept;

// Traced wrappers; each returns the PC/SC result unconverted.
LONG scardGetStatusChange(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states,
                          DWORD count) noexcept;
LONG scardStatus(SCARDHANDLE card, DWORD* state) noexcept;

// Releases the tracking and shared contexts (engine Final).
void releaseSharedContexts() noexcept;

// One request to the marker service for the reader: 'g' reads the 16-byte
// marker into `marker`, 's' stores it, 'c' clears it (marker unused). 0, or
// CKR_FUNCTION_FAILED on any failure (no trusted daemon, a bad or short
// answer, a name longer than 254 bytes).
CK_RV cmdMarker(const char* readerName, char command, unsigned char* marker) noexcept;

}  // namespace vx::pcsc

// Slot operations served by the marker client (pcscmarker.cpp) and the
// slot-event tracking (pcsctrack.cpp).
CK_RV pcscGetMarker(PkcsSlot* slot, unsigned char marker[16]) noexcept;
CK_RV pcscSetMarker(PkcsSlot* slot, const unsigned char* marker) noexcept;
CK_RV pcscGetSlotStates(int32_t* states, int32_t index, int persist) noexcept;
