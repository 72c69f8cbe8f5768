// Slot list, slot information, slot events and trackers.
//
// Every calling thread keeps its own last view of the slot states
// (PkcsThread::lastSlotStates, one word per token record, indexed by slot ID):
// C_WaitForSlotEvent reports the first slot whose state differs from it, and
// C_GetSlotList with tokenPresent and C_GetSlotInfo bring it up to date, so a
// change a thread has already seen is not reported to it again.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "PKCS11/pkcs.h"

// The state of one slot as its engine's GetSlotStates gives it (<0 unknown,
// 0 no token, >0 a token, changing at every insertion), -1 when the engine
// fails. With the PKCS lock held.
int32_t getSlotState(PkcsToken* token, int persist) noexcept;

// Whether the slot belongs to the soft slot engine.
bool isSoftSlot(const PkcsToken* token) noexcept;

// The calling thread's view, allocated (unfilled, all unknown) when missing;
// null when memory runs out. With the PKCS lock held.
int32_t* threadSlotView(PkcsThread* thread) noexcept;
// Fills states (one per token record) from every registered slot engine.
void refreshSlotStates(int32_t* states) noexcept;
