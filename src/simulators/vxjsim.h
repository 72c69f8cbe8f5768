// The in-process Java Card token applet: a simulated card that answers the
// applet command set as the token applet does. The simulate slot engine makes
// one when "SimVXJ" is set, hands it every command APDU, asks it for its ATR,
// resets it, writes its state into the card image file and frees it.
//
// Every entry point traces itself under "vxjSimulate". Card errors are status
// words inside the response; the results below are status codes (0 success).
#pragma once

#include <cstdint>

// One simulated card (opaque outside src/simulators).
struct VxjSimContext;

// Makes a fresh, unformatted card with memorySize bytes of memory (rounded up
// to a multiple of 1024; sizes that no longer fit 16 bits once rounded are
// refused with 0xFFFF0004). 0xFFFF0004 without an instance pointer,
// 0xFFFF0007 without memory; *instance is null on every failure.
unsigned long vxjSimulateInit(uint32_t memorySize, VxjSimContext** instance) noexcept;

// Frees the file tree, the volatile data and the context (wiped). Null is ignored. 0.
unsigned long vxjSimulateFree(VxjSimContext* instance) noexcept;

// Power cycle: the applet is no longer selected; files, keys, challenges,
// counters and volatile data survive. 0; 0xFFFF0004 without an instance.
unsigned long vxjSimulateReset(VxjSimContext* instance) noexcept;

// The 14 ATR bytes into atr (at least 14 bytes) and 14 into *length.
// 0xE1 (CKR_TOKEN_NOT_RECOGNIZED) when atr or length is missing.
unsigned long vxjSimulateATR(VxjSimContext* instance, unsigned char* atr, unsigned long* length) noexcept;

// One command APDU. *responseLength holds the capacity of response on entry
// (at least 2) and the response length (data + status word) on return.
// 0, or 0xFFFF0004 for a missing argument, a command under 4 bytes or a
// capacity below 2.
unsigned long vxjSimulateApdu(VxjSimContext* instance, const unsigned char* command, unsigned long commandLength,
                              unsigned char* response, unsigned long* responseLength) noexcept;

// Writes the applet's card image (simulator kind 1, header, file tree) to the
// open file descriptor fd at its current position. 0, or the error of the
// first write that failed.
unsigned long vxjSimulateSave(VxjSimContext* instance, int fd) noexcept;

// Reads a card image written by vxjSimulateSave from the open file descriptor
// fd (from its current position to its end) into the card: memory size,
// serial, volatile data, applet key and its retry counter, and the file tree.
// The applet is not selected afterwards, no challenge is pending and no test
// object is granted. On any error (unreadable file, an image of another kind,
// a malformed or truncated image) the card is left as it was and
// 0xFFFF0005 (bad data) or the read error is returned.
unsigned long vxjSimulateLoad(VxjSimContext* instance, int fd) noexcept;
