// The in-process CardOS V4 card: a simulated card that answers the CardOS
// command set of the OS versions 0x02C8 to 0x09C8. The simulate slot engine
// makes one when "SimVXJ" is 0, hands it every command APDU, asks it for its
// ATR, resets it, writes its state into the card image file and frees it.
//
// Card errors are status words inside the response; the results below are
// status codes (0 success).
#pragma once

#include <cstdint>

// One simulated card (opaque outside src/simulators).
struct Os4SimContext;

// Makes a fresh, unformatted card (manufacturing phase) of the given OS
// version with memorySize bytes of memory, rounded up to a multiple of 1024.
// 0xFFFF0004 for an unknown version, a size that no longer fits 16 bits once
// rounded, or no instance pointer; 0xFFFF0007 without memory. *instance is
// null on every failure.
unsigned long os4simulateInit(uint16_t osVersion, uint32_t memorySize, Os4SimContext** instance) noexcept;

// Wipes the crypto slots and frees the challenge, the file tree and the
// context. Null is ignored. 0.
unsigned long os4simulateFree(Os4SimContext* instance) noexcept;

// Power cycle: an operational card returns to administration, the challenge,
// security states, current EF and crypto slots are dropped, the current DF is
// the MF again. 0; 0xFFFF0004 without an instance.
unsigned long os4simulateReset(Os4SimContext* instance) noexcept;

// The ATR of the card's OS version (12 or 13 bytes) into atr (at least 13
// bytes) and its length into *length. 0; 0xFFFF0004 for a missing argument.
unsigned long os4simulateATR(Os4SimContext* instance, unsigned char* atr, unsigned long* length) noexcept;

// One command APDU. *responseLength holds the capacity of response on entry
// (at least 2) and the response length (data + status word) on return.
// 0, or 0xFFFF0004 for a missing argument, a command under 4 bytes or a
// capacity below 2.
unsigned long os4simulateApdu(Os4SimContext* instance, const unsigned char* command, unsigned long commandLength,
                              unsigned char* response, unsigned long* responseLength) noexcept;

// Writes the card image (simulator kind 0, card header, file tree) to the
// open file descriptor fd at its current position. 0, or 0xFFFF0001 when a
// write failed.
unsigned long os4simulateSave(Os4SimContext* instance, int fd) noexcept;

// A card image is never read back into a CardOS card: does nothing. 0.
unsigned long os4simulateLoad(Os4SimContext* instance, int fd) noexcept;
