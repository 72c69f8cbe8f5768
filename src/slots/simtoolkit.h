// What the in-process simulated cards share: the command APDU parser and the
// response builder (SimApduCtx), the readers of the simulator TLV form used
// in command data, and the writer of the card image file.
//
// Simulator TLV: tag (1 byte); length 0x00 to 0xFE in one byte, or 0xFF
// followed by a big-endian u16 (used from length 255 up); value. A
// constructed TLV holds further TLVs in its value.
//
// The TLV readers take a pointer to the first byte of a TLV (or null). Every
// TLV pointer handed out by simApduFindTlv, simTlvFind or simTlvAt lies wholly
// inside the bytes it was searched in, so the readers of such a TLV (and the
// search inside its value) never leave the command data.
#pragma once

#include <cstddef>
#include <cstdint>

// One parsed command and the response under construction.
struct SimApduCtx {
  const unsigned char* command;  // the command bytes
  unsigned char* response;       // the caller's output buffer
  const unsigned char* data;     // the command data field, null without data
  int32_t commandLength;
  int32_t responseLength;    // bytes appended so far, counted also beyond Le
  int32_t responseCapacity;  // output buffer size less the two status-word bytes
  int32_t lc;
  int32_t le;                // the most response bytes that are kept
  uint32_t extended;         // 1: the command used extended length fields
  uint32_t secureMessaging;  // CLA bit 2 (0x04) as 0 or 1
  uint8_t cla;
  uint8_t ins;
  uint8_t p1;
  uint8_t p2;
  uint16_t p1p2;           // P1 and P2 as one big-endian number
  uint16_t maxDataLength;  // set by the simulator; 0: no limit
};

// ---- Command parser and response builder -------------------------------------

// Parses one command APDU (short or extended, cases 1 to 4) into ctx and
// starts an empty response in response (responseCapacity bytes of data, the
// status word not counted). With ctx->maxDataLength set (kept from before the
// call), the command length and capacity are cut to it and Le to it less 2.
// 1 parsed, 0 malformed.
int simApduParse(SimApduCtx* ctx, const unsigned char* command, int32_t commandLength, unsigned char* response,
                 int32_t responseCapacity);

// Appends count bytes (zeros when bytes is null) after those appended so far,
// storing at most Le bytes in all (and never beyond the capacity); the
// response length grows by count in every case. 1 when all were stored,
// 0 when some were cut.
int simApduOut(SimApduCtx* ctx, const void* bytes, int32_t count);
int simApduOutByte(SimApduCtx* ctx, uint8_t value);
int simApduOutWord(SimApduCtx* ctx, uint16_t value);  // big-endian
// Appends one simulator TLV (the 0xFF length form from 255); 1 when header and
// value were both stored whole. value null appends zeros.
int simApduOutTlv(SimApduCtx* ctx, uint8_t tag, uint16_t length, const void* value);
int simApduOutTlvByte(SimApduCtx* ctx, uint8_t tag, uint8_t value);
int simApduOutTlvWord(SimApduCtx* ctx, uint8_t tag, uint16_t value);
int simApduOutTlvDWord(SimApduCtx* ctx, uint8_t tag, uint32_t value);

// The first TLV with that tag among the TLVs of the command data (Lc bytes),
// or null. The walk stops at the first TLV that does not fit in what remains.
const unsigned char* simApduFindTlv(const SimApduCtx* ctx, uint8_t tag);

// ---- TLV readers ---------------------------------------------------------------

// tag, value length, whole length (header and value) and value pointer of a
// TLV; 0 or null for null.
uint8_t simTlvTag(const unsigned char* tlv);
uint32_t simTlvLen(const unsigned char* tlv);
uint32_t simTlvBlockLen(const unsigned char* tlv);
const unsigned char* simTlvData(const unsigned char* tlv);
// Value byte at index; 0 unless index is below the length.
uint8_t simTlvByte(const unsigned char* tlv, uint32_t index);
// Big-endian u16 at index; 0 unless index + 1 is below the length.
uint16_t simTlvWord(const unsigned char* tlv, uint32_t index);
// The first TLV with that tag in the value of a constructed TLV, or null.
const unsigned char* simTlvFind(const unsigned char* tlv, uint8_t tag);

// p when a whole TLV (header and value) starts at p within the available
// bytes, else null: the bounded step for walking a TLV sequence.
const unsigned char* simTlvAt(const unsigned char* p, size_t available);
// The first TLV with that tag in the sequence of TLVs in data (size bytes),
// or null; stops at the first TLV that does not fit.
const unsigned char* simTlvFindIn(const unsigned char* data, size_t size, uint8_t tag);

// ---- Card image writer -----------------------------------------------------------

// Writes one simulator TLV to the open file fd: tag and length byte (or tag,
// 0xFF and the big-endian u16 length from 255 up), then the value when the
// length is not 0. Returns the result of the last write (a byte count, or -1
// when a write failed; the following writes are then not tried).
long simSaveTlv(int fd, uint8_t tag, const void* value, uint32_t length);
long simSaveTlvByte(int fd, uint8_t tag, uint8_t value);
long simSaveTlvWord(int fd, uint8_t tag, uint16_t value);
long simSaveTlvLong(int fd, uint8_t tag, uint32_t value);
// The empty TLV 80 00 (begin of a child list) and 81 00 (its end).
long simSaveTlvBOL(int fd);
long simSaveTlvEOL(int fd);

// Simulator kinds of the card image's first TLV (tag 0x7F).
constexpr uint8_t SIM_KIND_CARDOS = 0;
constexpr uint8_t SIM_KIND_APPLET = 1;
constexpr uint8_t SIM_TAG_KIND = 0x7F;
constexpr uint8_t SIM_TAG_BOL = 0x80;
constexpr uint8_t SIM_TAG_EOL = 0x81;
constexpr uint8_t SIM_TAG_BODY = 0x82;
