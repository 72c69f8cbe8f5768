// Computer and USB drive identity of bound token files.
#include "SOFTTOKEN/identity.h"

#include <cstring>

#include "SOFTTOKEN/bind.h"
#include "SOFTTOKEN/stinternal.h"
#include "platform/linkaddr.h"
#include "platform/usbdrive.h"

using namespace st;

namespace {
// Doubles as the status for a missing USB device: vxv2BuildFlashUniqueNumber widens it to CK_RV,
// so callers there see 0xFFFFFFFF and not a sign-extended -1.
constexpr uint32_t kNoIdentity = 0xFFFFFFFFu;
constexpr CK_ULONG kPathSize = 260;
}  // namespace

uint32_t linuxGetMachineID(MachineId* id) noexcept {
  vx::Trace t("StLock", "linuxGetMachineID");
  t.enter();
  if (id == nullptr) return t.leave(kNoIdentity);
  std::memset(id, 0, sizeof *id);
  if (vx::readLinkAddress(id->nodeID) != 0) {
    // Clears whatever the failed read left behind, so the failure code always comes with an
    // all-zero address.
    std::memset(id, 0, sizeof *id);
    return t.leave(kNoIdentity);
  }
  return t.leave(uint32_t(0));
}

// Either output pointer may be null. Both outputs are zeroed before the first check, so a bound
// file without a FLASH_SERIAL node succeeds with needSerial 0 and serial 0.
CK_RV vxvIsLock2FlashNeedVolumeSerial(TokenContext* ctx, int* needSerial, uint32_t* serial) noexcept {
  vx::Trace t(kComponent, "vxvIsLock2FlashNeedVolumeSerial");
  t.enter();
  if (needSerial) *needSerial = 0;
  if (serial) *serial = 0;
  TlvBuffer* pBuf = buf(ctx);
  if (!vxv2IsLock2FlashDone(pBuf)) return t.leave(CK_RV(CKR_GENERAL_ERROR));
  TlvNode header = section(pBuf, E_TLV_TYPE_HEADER);
  if (!valid(root(pBuf)) || !valid(header)) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  TlvNode fs = child(header, E_TLV_TYPE_FLASH_SERIAL);
  if (valid(fs)) {
    const unsigned char* d = TLVData(fs);
    // The stored serial is read as four bytes; a shorter value is refused.
    if (d == nullptr || fs.length < 4) return t.leave(CK_RV(CKR_DEVICE_ERROR));
    // Big-endian, so stored bytes 12 34 56 78 give 0x12345678; bytes after the fourth are ignored.
    const uint32_t v = rdBE(d, 4);
    t.hex("dwSerial", v).out("use GetVolumeInformation(..&volumeSerialNumber..)");
    if (needSerial) *needSerial = 1;
    if (serial) *serial = v;
  }
  t.leaving()
      .num("*pNeedSerial", needSerial ? uint64_t(*needSerial) : 0)
      .hex("*pSerialNum", serial ? *serial : 0);
  return t.leave(CK_RV(CKR_OK));
}

CK_RV vxv2BuildFlashUniqueNumber(TokenContext* ctx, FlashId* id, int bCreate) noexcept {
  vx::Trace t("usbFlash", "vxv2BuildFlashUniqueNumber");
  t.num("bCreate", uint64_t(bCreate)).enter();
  if (id == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  // Nothing is written to id again until every step that can fail is past, so any later error
  // return leaves it all zero.
  std::memset(id, 0, sizeof *id);
  if (ctx == nullptr || ctx->slotEngine == nullptr || ctx->slotEngine->Description == nullptr)
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  char path[kPathSize];
  std::memset(path, 0, sizeof path);
  CK_RV rv = ctx->slotEngine->Description(ctx->slot.index, path, kPathSize);
  if (rv != CKR_OK) return t.leave(rv);
  vx::UsbDriveInfo info;
  int r = vx::readUsbDriveOfFile(path, &info);
  if (r != 0) {
    t.out("lock to flash failure: problem (WinAPI) to extract FLASH descriptor information");
    // A negative result means no USB device; a positive one is an errno and goes out unchanged.
    return t.leave(r < 0 ? CK_RV(kNoIdentity) : CK_RV(r));
  }
  t.buf("manufacturer", info.manufacturer, info.manufacturerLen)
      .buf("product", info.product, info.productLen)
      .buf("serial", info.serial, info.serialLen)
      .out("strings");
  uint32_t volume = 0;
  // The stored serial is skipped only while a binding is being made on a file that is not yet
  // drive-bound; the volume then stays 0. With bCreate 0 an unbound file fails here with
  // CKR_GENERAL_ERROR, and a bound file uses its stored serial whatever bCreate says.
  if (!(bCreate && !vxv2IsLock2FlashDone(buf(ctx)))) {
    int need = 0;
    rv = vxvIsLock2FlashNeedVolumeSerial(ctx, &need, &volume);
    if (rv != CKR_OK) {
      std::memset(&info, 0, sizeof info);
      return t.leave(rv);
    }
    if (need) t.hex("volumeSerialNumber", volume).out("GetVolumeInformation");
  }
  wrBE(id->volumeSerialNumber, volume, 4);  // the stored bytes in their stored order
  std::memcpy(id->usbDesc, info.descriptor, sizeof id->usbDesc);
  // bcdUSB (2), idVendor (8), idProduct (10), bcdDevice (12) to big-endian.
  for (int off : {2, 8, 10, 12}) {
    // USB descriptors are little-endian: bytes 34 12 at offset 8 become 12 34. Reading from info
    // and not from the copy keeps the swap from overwriting its own input.
    unsigned char lo = info.descriptor[off], hi = info.descriptor[off + 1];
    id->usbDesc[off] = hi;
    id->usbDesc[off + 1] = lo;
  }
  // Lengths count bytes and must fit the 520-byte fields; the rest of each field stays zero from
  // the memset above.
  id->serialLen = info.serialLen;
  std::memcpy(id->serial, info.serial, info.serialLen);
  id->vendorLen = info.manufacturerLen;
  std::memcpy(id->vendor, info.manufacturer, info.manufacturerLen);
  id->productLen = info.productLen;
  std::memcpy(id->product, info.product, info.productLen);
  t.hex("vendorId", rdBE(id->usbDesc + 8, 2))
      .hex("productId", rdBE(id->usbDesc + 10, 2))
      .hex("volumeSerialNumber", volume)
      .hex("bcdDevice", rdBE(id->usbDesc + 12, 2))
      .hex("bcdUSB", rdBE(id->usbDesc + 2, 2))
      .out("flash key (in native2)");
  t.buf("FlashVendor", id->vendor, id->vendorLen).out("flash key vendor");
  t.buf("FlashProduct", id->product, id->productLen).out("flash key product");
  t.buf("FlashSerial", id->serial, id->serialLen).out("flash key serial");
  t.secret("usbDesc", id->usbDesc, sizeof id->usbDesc).out("flash key USB");
  std::memset(&info, 0, sizeof info);
  return t.leave(CK_RV(CKR_OK));
}
