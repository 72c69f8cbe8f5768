// The binary trace file (".trc"): the per-thread state that writes it, the
// compact records, text definitions, secret-parameter encryption, cycle points
// and wrapping. Only the owning thread touches its state, so nothing here
// takes a lock.
//
// Record: kind byte (type << 4 | size code of p1 << 2 | size code of p2), a
// 16-bit id, p1 and p2 in 0, 1, 2 or 4 bytes, then p2 payload bytes for the
// payload records. Everything is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TOOL/memory.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// Record types.
enum : uint8_t {
  LOG_REC_CONTROL = 0,
  LOG_REC_STRING = 1,
  LOG_REC_FUNCTION = 2,
  LOG_REC_ENTER = 3,
  LOG_REC_OUTPUT = 4,
  LOG_REC_LEAVE = 5,
};
// Ids of the control records and the payload lengths of two of them.
enum : uint16_t { LOG_CTL_CYCLE = 1, LOG_CTL_LABEL = 2, LOG_CTL_KEYINFO = 3 };
constexpr uint32_t LOG_LABEL_SIZE = 24;
constexpr uint32_t LOG_KEYINFO_SIZE = 272;
constexpr uint32_t LOG_LABEL_MAGIC = 0x72387106;
// Id of an enter or leave record whose function was defined before the last
// cycle point.
constexpr uint16_t LOG_ID_STALE = 0xFFFF;
// Strings a file section may define; later texts get id 0.
constexpr uint32_t LOG_MAX_STRINGS = 65534;
// Longest value of one parameter entry (its length field has 16 bits).
constexpr uint32_t LOG_MAX_VALUE = 0xFFFF;

// Display types of parameter entries.
enum : uint8_t {
  LOG_DT_NULL = 0,
  LOG_DT_DEC = 1,
  LOG_DT_BOOL = 2,
  LOG_DT_HEX = 3,
  LOG_DT_STRUCT_BEGIN = 6,
  LOG_DT_STRUCT_END = 7,
  LOG_DT_TEXT = 8,
  LOG_DT_BYTES = 9,
  LOG_DT_ARRAY16 = 10,
  LOG_DT_ARRAY32 = 11,
  LOG_DT_SECRET_TEXT = 13,
  LOG_DT_SECRET_BYTES = 14,
};

// A thread's trace state (ThreadData word 0).
struct LogThreadState {
  int fd;
  uint32_t now;       // time of day in ms (low 32 bits) at the last time check
  uint32_t lastTime;  // `now` when the previous enter, output or leave record was written
  uint32_t written;   // bytes in the file: the write position
  HashTable strings;  // text -> string id of the current file section
  uint32_t pendingLength;
  uint32_t pendingCapacity;
  unsigned char* pendingBytes;  // parameter entries for the next record
  uint32_t depth;
  uint32_t enabled;
  uint32_t cycleGeneration;
  uint32_t keptStart;  // offset of the part kept at the next wrap; 0 before the first cycle point
  int64_t keptLocalTime;
  int64_t startLocalTime;
  int64_t startTimer;
  uint32_t keptDepth;
  uint32_t blockCounter;
  unsigned char iv[16];
  unsigned char wrappedKey[256];
  EVP_CIPHER_CTX* keySchedule;  // AES-192 encryption key
};

// Size code of a value: 0 (no byte), 1, 2 or 3 (four bytes).
inline unsigned logSizeCode(uint32_t v) { return v == 0 ? 0 : v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : 3; }

// Writes one record header (and then payload, when not null, p2 bytes long).
void logWriteRecord(LogThreadState* s, uint8_t type, uint16_t id, uint32_t p1, uint32_t p2,
                    const void* payload);
// The label: local wall-clock ms and the low 32 bits of the UTC ms.
void logWriteLabel(LogThreadState* s, int64_t localMs, uint32_t utcLow);
// Makes the file's AES-192 key and counter block, wraps the key with the trace
// RSA key and writes the key information record. false when no key could be
// made (the file is then not traced).
bool logMakeKey(LogThreadState* s);
void logWriteKeyInfo(LogThreadState* s);

// The string id of text (registered, and its definition written, when new).
// component is the component's id for a function name (type 2 definition), or
// -1 for a plain text (type 1).
uint16_t logRegister(LogThreadState* s, const char* text, int component);

// Appends one parameter entry to the pending bytes. A secret value is
// encrypted on the way.
void logAddEntry(LogThreadState* s, uint8_t display, uint16_t nameId, const void* value, uint32_t length);
void logAddSecret(LogThreadState* s, uint8_t display, uint16_t nameId, const void* value, uint32_t length);
// Writes a record whose payload is the pending entries, and empties them.
void logWritePending(LogThreadState* s, uint8_t type, uint16_t id);

// The cycle test made before each function record: a cycle point past half of
// maxFileSize, a wrap and a cycle point past maxFileSize.
void logCycleTest(LogThreadState* s, uint32_t maxFileSize);

// Frees everything the state holds (closing the file) and wipes it; the
// state's own block is freed too.
void logFreeState(LogThreadState* s);

namespace vx {
// Test seam: the modulus (256 bytes, big-endian; exponent 65537) of the key
// that wraps the file keys; null restores the one the build was given.
void setTracePublicKey(const unsigned char* modulus256) noexcept;
}  // namespace vx
