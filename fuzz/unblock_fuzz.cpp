// Fuzz target of the SO unblock list value (ADMIN/SO_UNBLOCK_KEYS) in its
// three storage kinds: plain, under the computer's unblock-section key and
// under the drive's flash key. The value is given either as stored (any
// bytes the reader must take apart) or as a plain list the store encrypts
// first. The reader must answer a list of whole 40-byte items or an error;
// a list the writer stored reads back as it was given, and a list that was
// read, stored back without its first item, reads back one item shorter with
// the following item first.
//
// Input: one mode byte (bits 0-1: 0 plain, 1 computer, 2 drive, 3 plain;
// bit 2: store the rest through the list writer), then the value.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "PKCS11/pkcs.h"
#include "SOFTTOKEN/bind.h"
#include "SOFTTOKEN/softtoken.h"
#include "SOFTTOKEN/tlv.h"
#include "SOFTTOKEN/unblock.h"
#include "TOOL/memory.h"
#include "platform/linkaddr.h"
#include "platform/usbdrive.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Fixed identities, so that the keys of every run are the same.
const unsigned char kText[] = "FuzzText-11";
ifaddrs gIf;
sockaddr_ll gLl;

int fixedIfs(ifaddrs** out) {
  std::memset(&gIf, 0, sizeof gIf);
  std::memset(&gLl, 0, sizeof gLl);
  gLl.sll_family = AF_PACKET;
  gLl.sll_halen = 6;
  const unsigned char mac[6] = {0x00, 0x1b, 0x21, 0x3a, 0x4f, 0x5e};
  std::memcpy(gLl.sll_addr, mac, 6);
  gIf.ifa_addr = reinterpret_cast<sockaddr*>(&gLl);
  gIf.ifa_name = const_cast<char*>("eth0");
  *out = &gIf;
  return 0;
}
void fixedIfsFree(ifaddrs*) {}

int fixedDrive(const char*, vx::UsbDriveInfo* info) {
  const unsigned char desc[18] = {0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0x81, 0x07, 0x81, 0x55, 0x00, 0x01, 1, 2, 3, 1};
  std::memcpy(info->descriptor, desc, 18);
  std::memcpy(info->manufacturer, "S\0D\0", 4);
  info->manufacturerLen = 4;
  std::memcpy(info->product, "C\0r\0u\0", 6);
  info->productLen = 6;
  std::memcpy(info->serial, "4\0C\0005\0003\0", 8);
  info->serialLen = 8;
  return 0;
}

CK_RV description(uint32_t, char* text, CK_ULONG capacity) {
  static const char kPath[] = "/media/fuzz/token.vxv";
  if (capacity < sizeof kPath) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(text, kPath, sizeof kPath);
  return CKR_OK;
}

void setUp() {
  static bool done = [] {
    vx::seam::setIfAddrsSource(fixedIfs, fixedIfsFree);
    vx::seam::setUsbDriveSource(fixedDrive);
    vx::seam::setUnblockText(kText);
    return true;
  }();
  (void)done;
}

bool addNum(TlvNode* parent, uint32_t type, uint32_t v) {
  const unsigned char b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  return TLVInsertChild(parent, 0, type, -4, b) == 1;
}

// A VXV2 image with the binding of the kind made and the value as the list.
TlvBuffer* image(uint32_t kind, const uint8_t* value, size_t len) {
  TlvBuffer* b = tlvBufferAllocateEmptyRoot(nullptr);
  if (b == nullptr) return nullptr;
  TlvNode root = TLVGetRootFromBuf(b);
  bool ok = TLVInsertChild(&root, 0, E_TLV_TYPE_HEADER, 0, nullptr) == 1;
  root = TLVGetRootFromBuf(b);
  ok = ok && TLVInsertChild(&root, 0, E_TLV_TYPE_ADMIN, 0, nullptr) == 1;
  uint32_t index = 0;
  root = TLVGetRootFromBuf(b);
  TlvNode header = TLVGetSonByType(root, E_TLV_TYPE_HEADER, &index);
  ok = ok && addNum(&header, E_TLV_TYPE_VERSION, ST_VERSION_VXV2);
  ok = ok && addNum(&header, E_TLV_TYPE_LOCK_REQUIRED, kind);
  ok = ok && addNum(&header, E_TLV_TYPE_LOCK_STATUS, kind == ST_UNBLOCK_PLAIN ? 0 : 2);
  root = TLVGetRootFromBuf(b);
  index = 0;
  TlvNode admin = TLVGetSonByType(root, E_TLV_TYPE_ADMIN, &index);
  ok = ok && TLVInsertChild(&admin, 0, E_TLV_TYPE_SO_UNBLOCK_KEYS, -long(len), value) == 1;
  if (!ok) {
    tlvBufferRelease(b);
    return nullptr;
  }
  b->bBufReady = 1;
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  setUp();
  uint32_t kind = data[0] & 3;
  if (kind == 3) kind = ST_UNBLOCK_PLAIN;
  const bool viaWriter = (data[0] & 4) != 0;
  const uint8_t* value = data + 1;
  const size_t len = size - 1;

  static SlotEngine engine;
  static TokenContext ctx;
  std::memset(&engine, 0, sizeof engine);
  std::memset(&ctx, 0, sizeof ctx);
  engine.name = "fuzz";
  engine.Description = description;
  ctx.slotEngine = &engine;

  // The writer takes whole items only and replaces a non-empty value.
  static const uint8_t kPlaceholder[ST_UNBLOCK_ITEM_LEN] = {0};
  const bool write = viaWriter && len > 0 && len % ST_UNBLOCK_ITEM_LEN == 0;
  TlvBuffer* b = write ? image(kind, kPlaceholder, sizeof kPlaceholder) : image(kind, value, len);
  if (b == nullptr) return 0;
  b->token = &ctx;
  ctx.softToken.pBuf = b;
  if (write) {
    std::vector<uint8_t> copy(value, value + len);
    check(vxUpdateUnblockingItems(b, kind, copy.data(), uint32_t(copy.size())) == CKR_OK);
  }

  stUnblockingItem item;
  uint32_t count = 0, lockType = 99, listLen = 0;
  unsigned char* list = nullptr;
  int owned = 0;
  CK_RV rv = vxInternalGetUnblockingItem(&ctx, &item, &count, &lockType, &list, &listLen, &owned);
  if (write) check(rv == CKR_OK);  // what the writer stored reads back
  if (rv == CKR_OK) {
    check(lockType == kind);
    check(list != nullptr && listLen > 0 && listLen % ST_UNBLOCK_ITEM_LEN == 0);
    check(count == listLen / ST_UNBLOCK_ITEM_LEN);
    check(std::memcmp(&item, list, sizeof item) == 0);
    check(owned == (kind == ST_UNBLOCK_PLAIN ? 0 : 1));
    if (write) check(listLen == len && std::memcmp(list, value, len) == 0);
    std::vector<uint8_t> rest(list + ST_UNBLOCK_ITEM_LEN, list + listLen);
    if (owned) {
      std::memset(list, 0, listLen);
      vxFreeMemory(list);
    }
    list = nullptr;
    // Using up the first item (the writer wipes the list it is given).
    const std::vector<uint8_t> expect = rest;
    if (vxUpdateUnblockingItems(b, kind, rest.empty() ? nullptr : rest.data(), uint32_t(rest.size())) == CKR_OK) {
      uint32_t after = 0;
      stUnblockingItem next;
      CK_RV rv2 = vxGetUnblockingItem(&ctx, &next, &after);
      if (expect.empty()) {
        check(rv2 == CKR_PIN_LOCKED || rv2 == CKR_DEVICE_ERROR);
      } else {
        check(rv2 == CKR_OK && after == count - 1 && std::memcmp(&next, expect.data(), sizeof next) == 0);
      }
    }
  } else {
    check(list == nullptr && count == 0);
  }
  tlvBufferRelease(b);
  return 0;
}
