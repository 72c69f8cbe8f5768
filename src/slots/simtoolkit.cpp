// Command parser, response builder, TLV readers and card image writer shared
// by the simulated cards.
#include "slots/simtoolkit.h"

#include <cstring>

#include "TOOL/sysfile.h"

namespace {

// Header size and value length of the TLV at p when both fit in available
// bytes; false otherwise.
bool tlvShape(const unsigned char* p, size_t available, size_t* header, size_t* length) {
  // Two bytes, the tag and the first length byte, are the least a TLV can have. The two outputs
  // are set only when the result is true, so a caller must not read them after false.
  if (p == nullptr || available < 2) return false;
  size_t h = 2;
  size_t l = p[1];
  if (l == 0xFF) {
    // The long form has a four-byte header, so p[2] and p[3] may be read only after this check.
    if (available < 4) return false;
    h = 4;
    l = (size_t(p[2]) << 8) | p[3];
  }
  // Comparing against the space left after the header avoids a sum that could wrap. With 5 bytes
  // available and a two-byte header, a length of 3 fits and 4 does not.
  if (l > available - h) return false;
  *header = h;
  *length = l;
  return true;
}

// Header size and value length of a TLV already known to be whole.
void tlvHeader(const unsigned char* p, size_t* header, size_t* length) {
  // There is no bound here: up to p[3] is read, so the caller must pass a TLV that tlvShape has
  // accepted or one it knows to be whole.
  if (p[1] == 0xFF) {
    *header = 4;
    *length = (size_t(p[2]) << 8) | p[3];
  } else {
    *header = 2;
    *length = p[1];
  }
}

int32_t smaller(int32_t a, int32_t b) { return a < b ? a : b; }

}  // namespace

// ---- Command parser ---------------------------------------------------------------

int simApduParse(SimApduCtx* ctx, const unsigned char* command, int32_t commandLength, unsigned char* response,
                 int32_t responseCapacity) {
  if (ctx == nullptr || command == nullptr || commandLength < 4) return 0;
  if (responseCapacity < 0) responseCapacity = 0;
  const int32_t maxData = ctx->maxDataLength;
  // The cut shortens the command itself, not only the answer. With a limit of 100, a 125-byte
  // command whose Lc byte is 120 is parsed as 100 bytes, matches neither 125 nor 126, and is
  // refused as malformed.
  if (maxData != 0) {
    commandLength = smaller(commandLength, maxData);
    responseCapacity = smaller(responseCapacity, maxData);
  }

  // The fields are filled before the length checks, so after a return of 0 the header bytes are
  // set while data is null and lc and le are 0.
  ctx->command = command;
  ctx->response = response;
  ctx->data = nullptr;
  ctx->commandLength = commandLength;
  ctx->responseLength = 0;
  ctx->responseCapacity = responseCapacity;
  ctx->cla = command[0];
  ctx->ins = command[1];
  ctx->p1 = command[2];
  ctx->p2 = command[3];
  ctx->p1p2 = uint16_t((command[2] << 8) | command[3]);
  ctx->extended = 0;
  ctx->secureMessaging = (command[0] & 0x04) != 0 ? 1 : 0;
  ctx->lc = 0;
  ctx->le = 0;

  // The guards keep short commands from being read past their end. The value e is the two-byte
  // field of the extended form and means something only when the fifth byte is 0.
  const int32_t L = commandLength;
  const int32_t p3 = L >= 5 ? command[4] : 0;
  const int32_t e = L >= 7 ? ((command[5] << 8) | command[6]) : 0;

  if (L == 4) {
    // case 1
  } else if (L == 5) {
    // An Le byte of 00 asks for 256 bytes, reduced to the capacity when the buffer is smaller.
    ctx->le = p3 != 0 ? p3 : smaller(responseCapacity, 256);
  } else if (p3 != 0) {
    // The total length alone tells the short cases apart. With an Lc byte of 2, 7 bytes are
    // header, Lc and data, and 8 bytes carry an Le byte as well; any other length is refused.
    if (L == p3 + 5) {
      ctx->lc = p3;
      ctx->data = command + 5;
    } else if (L == p3 + 6) {
      ctx->lc = p3;
      ctx->data = command + 5;
      const int32_t le = command[L - 1];
      ctx->le = le != 0 ? le : smaller(responseCapacity, 256);
    } else {
      return 0;
    }
  } else if (L == 7) {
    // This test must come before the next one: with e equal to 0, a 7-byte command also satisfies
    // L == e + 7 and would lose its Le.
    ctx->extended = 1;
    ctx->le = e != 0 ? e : responseCapacity;
  } else if (L == e + 7) {
    ctx->extended = 1;
    ctx->lc = e;
    ctx->data = command + 7;
  } else if (L == e + 9) {
    ctx->extended = 1;
    ctx->lc = e;
    ctx->data = command + 7;
    const int32_t le = (command[L - 2] << 8) | command[L - 1];
    ctx->le = le != 0 ? le : responseCapacity;
  } else {
    return 0;
  }

  // This runs after all cases so that it also bounds an Le taken from the capacity. With a limit
  // of 256, an Le of 256 becomes 254, which leaves two bytes for the status word.
  if (maxData != 0 && ctx->le > maxData - 2) ctx->le = maxData - 2;
  return 1;
}

// ---- Response builder ---------------------------------------------------------------

int simApduOut(SimApduCtx* ctx, const void* bytes, int32_t count) {
  if (ctx == nullptr || count <= 0) return 1;
  // What may be kept: Le bytes in all, and never more than the buffer holds.
  int32_t limit = smaller(ctx->le, ctx->responseCapacity);
  if (ctx->response == nullptr) limit = 0;
  // The arithmetic is done in 64 bits because earlier appends may have pushed the length past the
  // limit. Such a negative room is treated as 0 and nothing is stored.
  const int64_t at = ctx->responseLength;
  int64_t room = int64_t(limit) - at;
  if (room < 0) room = 0;
  const int32_t stored = int32_t(room < count ? room : count);
  if (stored > 0) {
    if (bytes != nullptr)
      std::memcpy(ctx->response + at, bytes, size_t(stored));
    else
      std::memset(ctx->response + at, 0, size_t(stored));
  }
  // With Le 4, 3 bytes present and 3 more appended, one is stored, the length becomes 6 and the
  // result is 0. The count stops at INT32_MAX instead of overflowing.
  const int64_t grown = at + count;
  ctx->responseLength = grown > INT32_MAX ? INT32_MAX : int32_t(grown);
  return stored == count ? 1 : 0;
}

int simApduOutByte(SimApduCtx* ctx, uint8_t value) { return simApduOut(ctx, &value, 1); }

int simApduOutWord(SimApduCtx* ctx, uint16_t value) {
  const unsigned char b[2] = {uint8_t(value >> 8), uint8_t(value)};
  return simApduOut(ctx, b, 2);
}

int simApduOutTlv(SimApduCtx* ctx, uint8_t tag, uint16_t length, const void* value) {
  unsigned char h[4] = {tag, 0, 0, 0};
  int32_t hl = 2;
  // Length 255 already needs the long form, since a single 0xFF announces it. A length of 300
  // gives tag, FF, 01, 2C.
  if (length >= 255) {
    h[1] = 0xFF;
    h[2] = uint8_t(length >> 8);
    h[3] = uint8_t(length);
    hl = 4;
  } else {
    h[1] = uint8_t(length);
  }
  // The value is appended even when the header was cut, so that the response length still counts
  // the whole TLV.
  const int a = simApduOut(ctx, h, hl);
  const int b = simApduOut(ctx, value, length);
  return a != 0 && b != 0 ? 1 : 0;
}

int simApduOutTlvByte(SimApduCtx* ctx, uint8_t tag, uint8_t value) { return simApduOutTlv(ctx, tag, 1, &value); }

int simApduOutTlvWord(SimApduCtx* ctx, uint8_t tag, uint16_t value) {
  const unsigned char b[2] = {uint8_t(value >> 8), uint8_t(value)};
  return simApduOutTlv(ctx, tag, 2, b);
}

int simApduOutTlvDWord(SimApduCtx* ctx, uint8_t tag, uint32_t value) {
  const unsigned char b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  return simApduOutTlv(ctx, tag, 4, b);
}

const unsigned char* simApduFindTlv(const SimApduCtx* ctx, uint8_t tag) {
  if (ctx == nullptr || ctx->data == nullptr || ctx->lc <= 0) return nullptr;
  return simTlvFindIn(ctx->data, size_t(ctx->lc), tag);
}

// ---- TLV readers ------------------------------------------------------------------

uint8_t simTlvTag(const unsigned char* tlv) { return tlv != nullptr ? tlv[0] : 0; }

uint32_t simTlvLen(const unsigned char* tlv) {
  if (tlv == nullptr) return 0;
  size_t h = 0, l = 0;
  tlvHeader(tlv, &h, &l);
  return uint32_t(l);
}

uint32_t simTlvBlockLen(const unsigned char* tlv) {
  if (tlv == nullptr) return 0;
  size_t h = 0, l = 0;
  tlvHeader(tlv, &h, &l);
  return uint32_t(h + l);
}

const unsigned char* simTlvData(const unsigned char* tlv) {
  if (tlv == nullptr) return nullptr;
  size_t h = 0, l = 0;
  tlvHeader(tlv, &h, &l);
  return tlv + h;
}

uint8_t simTlvByte(const unsigned char* tlv, uint32_t index) {
  if (tlv == nullptr || index >= simTlvLen(tlv)) return 0;
  return simTlvData(tlv)[index];
}

uint16_t simTlvWord(const unsigned char* tlv, uint32_t index) {
  // The index is widened before adding 1; in 32 bits, 0xFFFFFFFF would wrap to 0 and pass the
  // check.
  if (tlv == nullptr || uint64_t(index) + 1 >= simTlvLen(tlv)) return 0;
  const unsigned char* d = simTlvData(tlv) + index;
  return uint16_t((d[0] << 8) | d[1]);
}

const unsigned char* simTlvFind(const unsigned char* tlv, uint8_t tag) {
  if (tlv == nullptr) return nullptr;
  return simTlvFindIn(simTlvData(tlv), simTlvLen(tlv), tag);
}

const unsigned char* simTlvAt(const unsigned char* p, size_t available) {
  size_t h = 0, l = 0;
  return tlvShape(p, available, &h, &l) ? p : nullptr;
}

const unsigned char* simTlvFindIn(const unsigned char* data, size_t size, uint8_t tag) {
  if (data == nullptr) return nullptr;
  size_t at = 0;
  // This subtraction cannot wrap, because tlvShape has confirmed that each step ends within size.
  // A single byte left over ends the walk.
  while (size - at >= 2) {
    size_t h = 0, l = 0;
    // The shape is checked before the tag, so a TLV with the wanted tag but a cut value is not
    // returned.
    if (!tlvShape(data + at, size - at, &h, &l)) return nullptr;
    if (data[at] == tag) return data + at;
    at += h + l;
  }
  return nullptr;
}

// ---- Card image writer ----------------------------------------------------------------

long simSaveTlv(int fd, uint8_t tag, const void* value, uint32_t length) {
  if (length > 0xFFFF) return -1;
  unsigned char h[4] = {tag, 0, 0, 0};
  size_t hl = 2;
  if (length >= 255) {
    h[1] = 0xFF;
    h[2] = uint8_t(length >> 8);
    h[3] = uint8_t(length);
    hl = 4;
  } else {
    h[1] = uint8_t(length);
  }
  long rv = std_write(fd, h, hl);
  if (rv != long(hl)) return -1;
  if (length != 0) {
    // Null does not stand for zeros here, unlike in the response builder, and the header has
    // already been written when this fails.
    if (value == nullptr) return -1;
    rv = std_write(fd, value, length);
    if (rv != long(length)) return -1;
  }
  // The count covers the last write only: 2 for an empty TLV, but 1 for a one-byte value, without
  // its header.
  return rv;
}

long simSaveTlvByte(int fd, uint8_t tag, uint8_t value) { return simSaveTlv(fd, tag, &value, 1); }

long simSaveTlvWord(int fd, uint8_t tag, uint16_t value) {
  const unsigned char b[2] = {uint8_t(value >> 8), uint8_t(value)};
  return simSaveTlv(fd, tag, b, 2);
}

long simSaveTlvLong(int fd, uint8_t tag, uint32_t value) {
  const unsigned char b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  return simSaveTlv(fd, tag, b, 4);
}

long simSaveTlvBOL(int fd) { return simSaveTlv(fd, SIM_TAG_BOL, nullptr, 0); }

long simSaveTlvEOL(int fd) { return simSaveTlv(fd, SIM_TAG_EOL, nullptr, 0); }
