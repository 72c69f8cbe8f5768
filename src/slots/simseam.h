// Internal seam of the simulate slot engine for tests: a hook on its
// transmit path. Nothing here is exported from the module.
#pragma once

#include "PKCS11/pkcs.h"

struct Os4SimContext;

namespace vx::seam {

// Hands one command to the simulated card, exactly as the engine does without
// a hook: the answer (data and status word) into response, whose capacity is
// *responseLength on entry and the answer's length on return.
using SimSendFn = CK_RV (*)(const unsigned char* command, CK_ULONG length, unsigned char* response,
                            CK_ULONG* responseLength) noexcept;

// When set, every command the simulate slot engine transmits goes to the hook
// instead of to the card, with user and the engine's own send. The hook may
// send the command (once) or not, change the answer, or fail the transmission
// with a result of its own, as a reader or a card would.
using SimTransmitHook = CK_RV (*)(void* user, const unsigned char* command, CK_ULONG length,
                                  unsigned char* response, CK_ULONG* responseLength, SimSendFn send) noexcept;
extern SimTransmitHook simTransmitHook;
extern void* simTransmitUser;

// A token firmware behind the simulated card, for tests of the host's
// firmware requests. Without it the engine refuses every control code, as a
// simulated slot has no token firmware. When set, the engine reports the
// maker's token reader (reader type 1) and hands every control code of its
// Ioctl to the hook, with user.
using SimIoctlHook = CK_RV (*)(void* user, CK_ULONG code, const unsigned char* in, CK_ULONG inLength,
                               unsigned char* out, CK_ULONG* outLength) noexcept;
extern SimIoctlHook simIoctlHook;
extern void* simIoctlUser;

// The engine's simulated CardOS card; none when the slot holds the applet or
// no card.
Os4SimContext* simCardOs4() noexcept;

}  // namespace vx::seam
