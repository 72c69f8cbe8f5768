// The card communication services that the front end calls directly.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

// The name under which the PC/SC slot engine knows the maker's virtual reader.
extern const char fakeReaderName[];

// Cancels a blocked slot-event wait of the PC/SC context; a context of 0 is
// ignored. Result: the raw PC/SC result (0 for success).
long scardCancel(uintptr_t context) noexcept;

// In the child of a fork: forgets the PC/SC engine's readers and shared
// contexts without any PC/SC call, so that the next initialisation starts
// afresh and nothing the parent holds is released from the child.
void pcscForgetAfterFork() noexcept;

// The blocking part of C_WaitForSlotEvent, called with the PKCS lock held by
// the thread whose tracker is hTracker. 0: the slot states may have changed;
// CKR_NO_EVENT: no change; CKR_FUNCTION_FAILED: the thread's tracker changed;
// CKR_CRYPTOKI_NOT_INITIALIZED: the module is being finalised.
CK_RV pcscBlockedTrack(CK_ULONG hTracker) noexcept;

// Start and stop of the marker service client; neither has work to do.
void cacheMarker_Init() noexcept;
void cacheMarker_Final() noexcept;
