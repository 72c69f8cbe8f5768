// CardOS V4: the command transport with ISO/IEC 7816-4 secure messaging and
// system-key protection, the status-word table, the OS version, the SELECT
// answer parser, and one function per CardOS command (os4_ + the command's
// name in capitals).
//
// Results: 0, a status code (VX_E_*) or the slot engine's error. A missing
// mandatory pointer or length gives VX_E_BAD_ARGUMENT before anything is
// sent; an output too small for the answer VX_E_BAD_LENGTH; an answer that
// does not have the expected shape (secure messaging, lengths) VX_E_GENERIC.
// Every function runs while the calling thread owns the token and uses one
// ApduBuffer on the stack, wiped before return.
//
// Secure messaging wire form (what a CardOS card, and this system's CardOS
// simulator, must agree on):
// - Protected command: CLA | 0x0C, same INS P1 P2. Data objects, each with a
//   one-byte length: 86 L 01 cryptogram (encrypted data) or 80 Lc data
//   (plain), 96 01 Le (Le low byte, FF for the maximum); with a command MAC
//   the tags become odd (87, 81, 97) and 8E 08 MAC closes the data.
// - Command MAC input: [counter, 2 bytes big-endian, padded to a block] then
//   CLA' INS P1 P2 padded to a block, then each odd-tagged data object in
//   full (tag, length, value) padded to a block, then the final padding of
//   the MAC's method. Padding is the key's method each time: zeros to the
//   block boundary (none when aligned) for 0x80/0x82, ISO/IEC 9797-1 method 2
//   (80 then zeros, always at least one byte) for 0x81/0x83; so under method 2
//   the final padding adds one whole block 80 00 .. 00.
// - The outer Le of a protected command is the length of the protected
//   answer when the caller asked for a definite length: Le + 2 without
//   response keys, ((Le + 8) & ~7) + 3 with response encryption, Le + 12 with
//   a response MAC, ((Le + 8) & ~7) + 13 with both; the maximum stays the
//   maximum and 0 stays 0.
// - Protected answer: one data object 80/81 L data, 86/87 L 01 cryptogram or
//   another (a status object 99 ..), then with a response MAC exactly
//   8E 08 MAC, computed over [counter] CLA' INS P1 P2 padded, then the first
//   object (tag, length, value) and the final padding of the method (one
//   padding only: the object is not padded separately).
// - Encryption: DES-CBC (algorithm 1) or 3DES-CBC (3), method 2 padding, the
//   key entry's initial value or zero.
#pragma once

#include <cstdint>

#include "card/apdu.h"

struct CardContext;

// ---- Secure-messaging key set --------------------------------------------

// One key of an SmDef. Active when keyLen is non-zero. For encryption
// entries the key may be followed by its 8-byte initial value: a DES entry
// of length 16 is an 8-byte key and its IV, a 3DES entry of length 32 a
// 24-byte key and its IV; any other length is the key alone (zero IV).
struct SmKeyEntry {
  uint8_t key[32];
  uint32_t keyLen;
  uint8_t algo;  // encryption: OS4_SM_DES_CBC or OS4_SM_3DES_CBC; MAC: OS4_SM_MAC_*
};

// Encryption algorithms.
constexpr uint8_t OS4_SM_DES_CBC = 0x01;
constexpr uint8_t OS4_SM_3DES_CBC = 0x03;
// MAC algorithms (CBC-MACs over DES, zero IV, 8-byte result).
constexpr uint8_t OS4_SM_MAC_DES_ZERO = 0x80;     // ISO 9797-1 alg. 1, zero padding, first 8 key bytes
constexpr uint8_t OS4_SM_MAC_DES_M2 = 0x81;       // ISO 9797-1 alg. 1, method 2 padding
constexpr uint8_t OS4_SM_MAC_RETAIL_ZERO = 0x82;  // ISO 9797-1 alg. 3 (16 or 24-byte key), zero padding
constexpr uint8_t OS4_SM_MAC_RETAIL_M2 = 0x83;    // ISO 9797-1 alg. 3, method 2 padding

// The CardOS secure-messaging key set of one protected command. Built by the
// caller from saved login keys, owned by the caller; it wipes itself when it
// goes out of scope.
struct SmDef {
  SmKeyEntry cmdEnc;   // command encryption
  SmKeyEntry respEnc;  // response encryption
  SmKeyEntry cmdMac;   // command MAC
  SmKeyEntry respMac;  // response MAC
  uint32_t sscFlag;    // non-zero: the send-sequence counter goes into every MAC
  uint16_t ssc;        // incremented after each MAC computed (command and response)
  ~SmDef();
};

// SM mode bits of os4_apduSend.
constexpr int OS4_SM_COMMAND = 1;   // protect the command (command keys)
constexpr int OS4_SM_RESPONSE = 2;  // protect the response (response keys)

// ---- OS version ----------------------------------------------------------

constexpr uint16_t OS4_V40 = 0x02C8;
constexpr uint16_t OS4_V401 = 0x03C8;
constexpr uint16_t OS4_V42 = 0x05C8;  // first of the newer versions
constexpr uint16_t OS4_V42B = 0x06C8;
constexpr uint16_t OS4_V42C = 0x07C8;
constexpr uint16_t OS4_V43 = 0x08C8;
constexpr uint16_t OS4_V43B = 0x09C8;

// The OS version from the two ATR bytes before the check byte (the byte
// before the check byte is the high byte), read once through the slot
// engine's ATR operation and kept in context->osVersion; 0 when the ATR
// cannot be read or has 2 bytes or fewer (the next call tries again).
uint16_t os4_getOsVersion(CardContext* context) noexcept;
// Versions from 0x05C8 on.
bool os4_isNewer(CardContext* context) noexcept;

// ---- Transport -----------------------------------------------------------

// Counts the command for the format progress (context->bytesSent += Lc + 9);
// in a dry run (context->dryRun) returns 0 without sending and leaves the
// buffer as an empty successful answer (Le 0, SW 9000). Otherwise calls the
// progress callback (a non-zero answer is returned, nothing sent), protects
// the command under smDef with the given SM mode when smDef is given, sends
// it, maps the status word (os4_statusToError) and unwraps a protected
// answer. On success the buffer holds the plain answer data (length in Le)
// and the status word.
unsigned long os4_apduSend(CardContext* context, SmDef* smDef, int smMode, ApduBuffer* apdu) noexcept;

// Protects an administrative command in place under the 16-byte system key:
// CLA | 0x04; data replaced by 3DES-CBC (two-key, zero IV, method 2) of
// data || retail MAC over INS P1 P2 (Lc + 8) data (zero padding). Lc must be
// below 231 and Le 0, else VX_E_GENERIC. Send it with os4_apduSend and no
// SmDef.
unsigned long sm_x4(ApduBuffer* apdu, const uint8_t systemKey[16]) noexcept;

// The status code of a CardOS status word (0 for 9000).
unsigned long os4_statusToError(uint16_t sw) noexcept;

// ---- SELECT answer ---------------------------------------------------------

// What parse_SELECT reads from the FCP of a SELECT FILE answer.
struct Os4SelectInfo {
  uint8_t type;         // file descriptor byte (tag 82); 0x38 is a DF
  uint16_t fileId;      // tag 83
  uint16_t size;        // EF: 80 (newer) / 81 (older); DF: 81 (newer) / bytes 2-3 of 85 (older)
  uint16_t secondSize;  // DFs: the other one of the two
  uint8_t name[16];     // tag 84
  uint8_t nameLength;
  uint8_t ac[10];  // tag 86, preset to FF
  uint8_t sm[24];  // tag 8B or CB, preset to FF
};
constexpr uint8_t OS4_FILE_TYPE_DF = 0x38;

// Parses the answer data of a SELECT FILE held in apdu (data[0..Le)) into
// info (cleared first, ac and sm preset to FF). VX_E_GENERIC when an object
// runs past the end of the answer.
unsigned long parse_SELECT(CardContext* context, const ApduBuffer* apdu, Os4SelectInfo* info) noexcept;

// A BER length: 81 xx gives xx, 82 xx yy the big-endian xxyy, any other
// first byte is the length itself. Gives the position after the length.
const uint8_t* berTlv(const uint8_t* field, uint32_t* length) noexcept;
// The same within [field, end): null when the length field does not fit.
const uint8_t* berTlvBounded(const uint8_t* field, const uint8_t* end, uint32_t* length) noexcept;

// ---- Commands ------------------------------------------------------------
// ac: the 10-byte CardOS access-condition array; sm: the 24-byte
// security-attribute array (may be null where it is optional). "Trimmed":
// trailing FF bytes dropped from ac (at least one byte stays), trailing 00
// or FF bytes dropped from sm (its tag left out when nothing remains).

unsigned long os4_PUT_DATA_CD(CardContext* context, const uint8_t* list, uint32_t length) noexcept;
unsigned long os4_MUTUAL_AUTHENTICATE(CardContext* context, SmDef* smDef, uint8_t testID, uint8_t authID,
                                      uint8_t anchorID, int des, const uint8_t* witness,
                                      uint32_t witnessLength, const uint8_t challenge[8],
                                      uint8_t output[8]) noexcept;
// *responseLength: in the capacity (at most 255 used), out the bytes copied.
unsigned long os4_INTERNAL_AUTHENTICATE(CardContext* context, SmDef* smDef, uint8_t authID,
                                        const uint8_t* sysChallenge, uint32_t length, uint8_t* response,
                                        uint32_t* responseLength) noexcept;
unsigned long os4_PUT_DATA_OCI(CardContext* context, SmDef* smDef, uint8_t id, uint8_t objType,
                               uint8_t objClass, uint8_t algo, uint8_t options, uint8_t counter,
                               uint8_t extra, uint16_t extFlags, uint8_t minLen, const uint8_t* data,
                               uint32_t dataLength, const uint8_t ac[10], const uint8_t* sm) noexcept;
// *outputLength: in the capacity, out the answer length.
unsigned long os4_PSO_DECRYPT(CardContext* context, SmDef* smDef, const uint8_t* input, uint32_t inputLength,
                              uint8_t* output, uint32_t* outputLength) noexcept;
unsigned long os4_PSO_ENCRYPT(CardContext* context, SmDef* smDef, const uint8_t* input, uint32_t inputLength,
                              uint8_t* output, uint32_t* outputLength) noexcept;
unsigned long os4_MSE_SET(CardContext* context, uint8_t p2, uint8_t id) noexcept;
unsigned long os4_MSE_RESTORE(CardContext* context, uint8_t id) noexcept;
// ee: public exponent (0: the card's default); modulus: keyBitLen / 8 bytes
// of room; either output may be null; with both null the public key is not
// returned.
unsigned long os4_GENERATE_KEY_PAIR_OUTPUT(CardContext* context, SmDef* smDef, uint8_t objID, uint16_t fileID,
                                           uint32_t ee, uint32_t keyBitLen, uint8_t* modulus,
                                           uint32_t* exponent) noexcept;
unsigned long os4_GENERATE_KEY_PAIR(CardContext* context, SmDef* smDef, uint8_t objID, uint16_t fileID,
                                    uint32_t ee, uint32_t keyBitLen) noexcept;
unsigned long os4_EXTERNAL_AUTHENTICATE(CardContext* context, SmDef* smDef, uint8_t id, const uint8_t* data,
                                        uint32_t length) noexcept;
unsigned long os4_CHANGE_KEY(CardContext* context, SmDef* smDef, uint8_t id, uint8_t clazz, uint8_t algo,
                             const uint8_t* data, uint32_t length) noexcept;
unsigned long os4_PUT_DATA_SECI(CardContext* context, SmDef* smDef, uint8_t id, uint8_t acRestore,
                                const uint8_t data[6]) noexcept;
unsigned long os4_PUT_DATA_FCI(CardContext* context, SmDef* smDef, const uint8_t* name, uint32_t nameLength,
                               const uint8_t* ac, const uint8_t* sm) noexcept;
unsigned long os4_PUT_DATA_ATR(CardContext* context, SmDef* smDef, const uint8_t* data,
                               uint32_t length) noexcept;
// *list null: a list of OS4_DIRECTORY_ENTRIES entries is allocated with
// vxAllocateMemory and handed to the caller (who frees it with
// vxFreeMemory); else *count is the capacity of the caller's list. On
// success *count is the number of file ids.
constexpr uint32_t OS4_DIRECTORY_ENTRIES = 283;
unsigned long os4_DIRECTORY(CardContext* context, uint8_t mode, uint16_t** list, uint32_t* count) noexcept;
unsigned long os4_CREATE_FILE(CardContext* context, SmDef* smDef, uint8_t type, uint16_t id, uint16_t size,
                              const uint8_t ac[10], const uint8_t* sm) noexcept;
unsigned long os4_FORMAT(CardContext* context, const uint8_t systemKey[16], uint16_t size, int flag,
                         const uint8_t ac[10], const uint8_t* sm) noexcept;
unsigned long os4_CHANGE_SYSTEM_KEY_Fabric(CardContext* context, uint8_t id, const uint8_t* data,
                                           uint32_t length) noexcept;
unsigned long os4_CHANGE_SYSTEM_KEY(CardContext* context, uint8_t id, const uint8_t systemKey[16],
                                    const uint8_t newKey[16]) noexcept;
unsigned long os4_ERASE_FILES(CardContext* context, const uint8_t systemKey[16]) noexcept;
unsigned long os4_VERIFY(CardContext* context, SmDef* smDef, uint8_t id, const uint8_t* data,
                         uint32_t length) noexcept;
// info null: P2 0C, no answer; else P2 00 and the FCP parsed into info.
unsigned long os4_SELECT_BY_ID(CardContext* context, uint16_t fid, Os4SelectInfo* info) noexcept;
unsigned long os4_SELECT_BY_NAME(CardContext* context, const uint8_t* name, uint32_t length,
                                 Os4SelectInfo* info) noexcept;
// path: pathLength file ids below the master file (P1 08); an empty path
// selects the master file (P1 00, no data).
unsigned long os4_SELECT_FILE_IN_CHANNEL(CardContext* context, uint8_t channel, const uint16_t* path,
                                         uint32_t pathLength, Os4SelectInfo* info) noexcept;
unsigned long os4_SELECT_FILE(CardContext* context, const uint16_t* path, uint32_t pathLength,
                              Os4SelectInfo* info) noexcept;
unsigned long os4_CLOSE_CHANNEL(CardContext* context, uint8_t channel) noexcept;
unsigned long os4_OPEN_CHANNEL(CardContext* context, uint8_t channel) noexcept;
// In pieces of at most OS4_PIECE bytes; stops at the first failing piece.
constexpr uint32_t OS4_PIECE = 225;
constexpr uint32_t OS4_MAX_BINARY = 302;  // one UPDATE or READ BINARY
unsigned long os4_WRITE(CardContext* context, SmDef* smDef, uint16_t offset, const uint8_t* data,
                        uint32_t size) noexcept;
unsigned long os4_UPDATE_BINARY_IN_CHANNEL(CardContext* context, SmDef* smDef, uint8_t channel,
                                           uint16_t offset, const uint8_t* data, uint32_t size) noexcept;
unsigned long os4_UPDATE_BINARY(CardContext* context, SmDef* smDef, uint16_t offset, const uint8_t* data,
                                uint32_t size) noexcept;
// The card must answer exactly the bytes asked for (VX_E_GENERIC otherwise).
unsigned long os4_READ(CardContext* context, SmDef* smDef, uint16_t offset, uint8_t* output,
                       uint32_t size) noexcept;
unsigned long os4_READ_BINARY_IN_CHANNEL(CardContext* context, SmDef* smDef, uint8_t channel, uint16_t offset,
                                         uint8_t* output, uint32_t size) noexcept;
unsigned long os4_READ_BINARY(CardContext* context, SmDef* smDef, uint16_t offset, uint8_t* output,
                              uint32_t size) noexcept;
unsigned long os4_DELETE_FILE(CardContext* context, SmDef* smDef, uint16_t fid) noexcept;
unsigned long os4_PHASE_CONTROL(CardContext* context) noexcept;
unsigned long os4_RESET_SECURITY_STATUS(CardContext* context, int root) noexcept;
unsigned long os4_GIVE_RANDOM(CardContext* context, const uint8_t* data, uint32_t length) noexcept;
// The card must answer exactly `length` bytes (VX_E_GENERIC otherwise).
unsigned long os4_GET_CHALLENGE(CardContext* context, uint8_t* output, uint32_t length) noexcept;
// *length: in the capacity, out the answer length.
unsigned long os4_GET_DATA(CardContext* context, uint8_t mode, uint8_t* output, uint32_t* length) noexcept;
// The record's value without its tag and length byte; *length in the
// capacity, out the value length.
unsigned long os4_READ_TLV_RECORD(CardContext* context, SmDef* smDef, uint8_t tag, uint8_t* output,
                                  uint32_t* length) noexcept;
unsigned long os4_APPEND_TLV_RECORD(CardContext* context, uint8_t tag, const uint8_t* data,
                                    uint32_t length) noexcept;
