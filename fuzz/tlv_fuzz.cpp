// Fuzz target of the TLV tree: any bytes as a token image, then a short
// script of navigation and edits. Nothing may read or write outside the image;
// an image that passes the structure check must still pass it after every
// edit, with the root spanning the used image exactly.
//
// Input: u16 little-endian image length, the image, then script bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "SOFTTOKEN/tlv.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Script {
  const uint8_t* p;
  size_t n;
  bool more() const { return n > 0; }
  uint8_t next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

const uint32_t kTypes[] = {E_TLV_TYPE_HEADER, E_TLV_TYPE_PUBLIC, E_TLV_TYPE_USER,   E_TLV_TYPE_ADMIN,
                           E_TLV_TYPE_VERSION, E_TLV_TYPE_PBE,   E_TLV_TYPE_SALT1, E_TLV_TYPE_OBJECT};

void checkInvariants(TlvBuffer* b, bool wellFormed) {
  check(b->bufPadSize <= b->bufSize);
  if (!wellFormed) return;
  check(tlvCheckImage(b) == 1);
  TlvNode root = TLVGetRootFromBuf(b);
  check(TLVIsValid(root) == 1 && root.length + TLV_HEADER_SIZE == tlvUsedSize(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t len = size_t(data[0]) | (size_t(data[1]) << 8);
  if (len > size - 2) len = size - 2;
  TlvBuffer* b = tlvBufferAllocate(nullptr, uint32_t(len + TLV_FILE_HEADER_SIZE));
  if (b == nullptr) return 0;
  if (len > 0) std::memcpy(b->pFileBuffer, data + 2, len);
  b->bBufReady = 1;
  const bool wellFormed = tlvCheckImage(b) == 1;
  Script s{data + 2 + len, size - 2 - len};

  TlvNode cur = TLVGetRootFromBuf(b);
  uint8_t payload[300];
  for (size_t i = 0; i < sizeof payload; ++i) payload[i] = uint8_t(i * 7);
  for (int step = 0; step < 64 && s.more(); ++step) {
    uint8_t op = s.next();
    switch (op % 8) {
      case 0: cur = TLVGetChildByNumber(cur, long(s.next() % 8)); break;
      case 1: cur = TLVGetParent(cur); break;
      case 2: {
        uint32_t type = kTypes[s.next() % 8];
        uint32_t index = 0;
        cur = TLVGetSonByType(cur, type, &index);
        break;
      }
      case 3: {
        TlvNode n;
        (void)TLVInit(b, &n);
        uint8_t a = s.next();
        (void)tlvGetSubrootLevel2(kTypes[a % 4], kTypes[4 + (a >> 4) % 4], &n);
        if (TLVIsValid(n)) cur = n;
        break;
      }
      case 4: {
        long index = long(s.next() % 5);
        // Leaves with data or empty containers: a container's value is only
        // ever made of nodes.
        long length = long(s.next() % 33) - 32;
        if (TLVInsertChild(&cur, index, kTypes[s.next() % 8], length, payload) == 1)
          check(TLVIsValid(cur) == 1);
        cur = TLVGetRootFromBuf(b);
        break;
      }
      case 5: {
        long length = -long(s.next()) - long(s.next() % 2) * 40;
        // Raw data goes into leaves and empty nodes only (never the root).
        if (cur.offset != 0 && (cur.bLeaf != 0 || cur.length == 0)) (void)TLVModify(&cur, length, payload);
        cur = TLVGetRootFromBuf(b);
        break;
      }
      case 6:
        (void)TLVRemove(cur);
        cur = TLVGetRootFromBuf(b);
        break;
      default: {
        if (TLVIsValid(cur) && TLVBufferPosSet(cur, s.next() % 3)) {
          uint32_t v;
          (void)GetBufferNative4(b, long(s.next()) - 128, &v);
          (void)TLVGet(b);
        }
        (void)TLVGetChildCounter(cur);
        if (unsigned char* d = TLVData(cur)) check(d >= b->pFileBuffer && d + cur.length <= b->pFileBuffer + tlvUsedSize(b));
        break;
      }
    }
    if (TLVIsValid(cur) == 0) cur = TLVGetRootFromBuf(b);
    checkInvariants(b, wellFormed);
  }
  tlvBufferRelease(b);
  return 0;
}
