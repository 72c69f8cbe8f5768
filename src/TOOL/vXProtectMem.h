// Internal side of protected memory (the exported calls are in
// varnex/vxprotect.h): the block record, the allocator that runs inside each
// page-locked pool, and the seams that tests use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TOOL/memory.h"
#include "varnex/vxprotect.h"

// The record behind a handle (the handle is its address). The data area
// follows the header, aligned for any object.
struct ProtectMemBlock {
  ListNode link;           // in encryptionBlocks (only blocks with flag 2)
  uint32_t magic;          // kProtectMagic
  uint32_t dataSize;       // plaintext length
  uint32_t encryptedSize;  // 0 until first encrypted, then ciphertext + 16
  uint32_t size;           // data area length (length + 36 with flag 2)
  uint32_t flags;          // kProtectPooled | kProtectEncrypted | kProtectOpen
  uint32_t reserved[3];
  unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
};
static_assert(sizeof(ProtectMemBlock) % 16 == 0, "data area stays 16-byte aligned");

constexpr uint32_t kProtectMagic = 0x544F5150;
constexpr uint32_t kProtectPooled = 1;
constexpr uint32_t kProtectEncrypted = 2;
constexpr uint32_t kProtectOpen = 4;
// Room an encrypted block needs beyond its plaintext: up to one block of
// padding, the 16-byte initialisation vector, and 4 spare bytes.
constexpr uint32_t kProtectEncryptExtra = 36;

// ---- Pool allocator ---------------------------------------------------------
//
// A heap area of n bytes (of which the first n rounded down to 16 are used) is
// a sequence of blocks, each a 16-byte header followed by its bytes. The
// header's first word is the block's whole length, header included: positive
// for a used block, negative for a free one. Every block is a multiple of 16
// bytes, so data addresses are 16-byte aligned.
constexpr size_t kHeapHeader = 16;

void heapMemInit(void* area, size_t n);
// The data address of a new used block with room for r bytes (first fit), or
// null (r of 0, or no room).
void* heapMemAlloc(void* area, size_t n, size_t r);
// Frees the used block whose data address is p, merging it with free
// neighbours. true for p null or a block freed; false (nothing changes) for an
// address that is not the data address of a used block of this area.
bool heapMemFree(void* area, size_t n, void* p);
// Whether one free block covers the whole area.
bool heapMemIsEmpty(const void* area, size_t n);

// ---- Test seams -------------------------------------------------------------

namespace vx {
// The clock behind the 60-second key renewal (seconds since 1970). Returns the
// previous one; null restores the system clock.
using ProtectClockFn = int64_t (*)();
ProtectClockFn setProtectMemClock(ProtectClockFn fn) noexcept;
// The block that holds the process key (null while there is none).
VX_PROTECT_HANDLE protectMemKeyHandle() noexcept;
// The number of pools alive.
size_t protectMemPoolCount() noexcept;
}  // namespace vx
