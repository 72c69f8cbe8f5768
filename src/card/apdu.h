// The APDU builder: one command or response APDU assembled in a fixed buffer,
// encoded in the short or extended form of ISO/IEC 7816-4 and carried by the
// slot engine's APDU operation of the token.
//
// Building appends to the data field in call order; simple TLV objects can be
// written with the length byte of the open tag and of the open sub-tag
// counted automatically. Sending encodes the command in place, hands it to
// the slot engine and leaves the response data at the start of the data
// field, its length in Le and the status word in SW. The builder maps no
// status word to a status code; the command layers do that.
//
// An ApduBuffer wipes itself when it goes out of scope, so every command that
// carried a key, a PIN, a challenge or card data leaves nothing behind on the
// stack. apduWipe() wipes it earlier.
#pragma once

#include <cstdint>

struct CardContext;

constexpr int APDU_MAX_LC = 311;        // data bytes of one command
constexpr int APDU_MAX_RESPONSE = 320;  // response bytes including the status word
constexpr int APDU_MAX_COMMAND = 320;   // longest encoded command
constexpr int APDU_DATA_SIZE = 322;     // the data field
constexpr int32_t APDU_LE_MAX = -1;     // Le: as many bytes as the card gives

struct ApduBuffer {
  uint8_t CLA = 0, INS = 0, P1 = 0, P2 = 0;
  int32_t Lc = 0;  // data bytes appended so far; above 311 after an overflow
  // Expected response length: 0 none, 1..65536 a length, APDU_LE_MAX the
  // maximum. After apduSend: the number of response data bytes received.
  int32_t Le = 0;
  int32_t outPos = 0;          // write position of response writers (not set by apduInit)
  int16_t openTag = -1;        // offset of the header of the tag opened last, -1 none
  int16_t openSubTag = -1;     // offset of the header of the sub-tag opened last, -1 none
  uint32_t forceExtended = 0;  // non-zero forces the extended encoding
  uint16_t SW = 0;             // status word of the last response
  uint8_t data[APDU_DATA_SIZE] = {};

  ApduBuffer() noexcept = default;
  ApduBuffer(const ApduBuffer&) = default;
  ApduBuffer& operator=(const ApduBuffer&) = default;
  ~ApduBuffer();
};

// Wipes the whole buffer (header, counters and data) to zero; the open tags
// are closed.
void apduWipe(ApduBuffer* buf) noexcept;

// Sets the header and Le; Lc 0; no open tag or sub-tag; force extended
// cleared. The data field keeps its bytes.
void apduInit(ApduBuffer* buf, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, int32_t le) noexcept;

// Appends n bytes (null bytes: n bytes reserved, keeping what the buffer
// held) and counts them in the open tag and sub-tag. Gives the address of
// the appended bytes; n = 0 gives the current end and changes nothing. When
// Lc would pass 311 nothing is copied, Lc keeps the overflowed count (the
// following apduSend fails) and null is returned. The same holds when the
// length byte of the open tag or sub-tag would pass 255.
uint8_t* apduAdd(ApduBuffer* buf, const void* bytes, int n) noexcept;
uint8_t* apduAddByte(ApduBuffer* buf, uint8_t b) noexcept;
uint8_t* apduAddWord(ApduBuffer* buf, uint16_t w) noexcept;  // big-endian

// Closes the open tag and sub-tag, appends {tag, 00} as the new open tag and
// then the n value bytes. The tag's length byte counts everything appended
// until the next apduAddTag or apduAddLongTag. Gives the address of the value
// (null on overflow).
uint8_t* apduAddTag(ApduBuffer* buf, uint8_t tag, const void* data, int n) noexcept;
uint8_t* apduAddTagByte(ApduBuffer* buf, uint8_t tag, uint8_t b) noexcept;
uint8_t* apduAddTagWord(ApduBuffer* buf, uint8_t tag, uint16_t w) noexcept;

// Closes only the open sub-tag, appends {tag, 00} (counted in the open tag)
// as the new open sub-tag and then the value.
uint8_t* apduAddSubTag(ApduBuffer* buf, uint8_t tag, const void* data, int n) noexcept;
uint8_t* apduAddSubTagByte(ApduBuffer* buf, uint8_t tag, uint8_t b) noexcept;
uint8_t* apduAddSubTagWord(ApduBuffer* buf, uint8_t tag, uint16_t w) noexcept;

// Closes the open tag (the open sub-tag stays open) and appends a header of
// fixed length, {tag, n} for n up to 254 or {tag, FF, n high, n low}, then
// the value. Null when the header or the value did not fit.
uint8_t* apduAddLongTag(ApduBuffer* buf, uint8_t tag, const void* data, int n) noexcept;

// Encodes the command, sends it through the slot engine of the token
// (context->slotEngine->APDU with &context->slot) and splits the answer:
// response data at data[0..Le), SW the status word. A status word other than
// 9000 is traced and kept as the thread's error information 2; the result
// is 0 whatever the status word.
// Errors: VX_E_BAD_ARGUMENT (no context, buffer or slot engine),
// VX_E_GENERIC (more than 311 data bytes), the slot engine's own error, and
// VX_E_GENERAL for an answer shorter than the status word (the PC/SC value
// SCARD_F_INTERNAL_ERROR is kept as the thread's error information 1).
unsigned long apduSend(CardContext* context, ApduBuffer* buf) noexcept;
