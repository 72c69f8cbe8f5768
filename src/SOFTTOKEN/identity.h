// The identities that bound token files are keyed with: the computer's
// link-layer address (MachineId) and the USB drive below the token file
// (FlashId). Both are read afresh for every key; nothing is kept.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>

#include "SOFTTOKEN/softtoken.h"

struct MachineId {
  unsigned char nodeID[6];
};

// 1588 bytes, the layout the drive keys are made from.
struct FlashId {
  unsigned char volumeSerialNumber[4];  // HEADER/FLASH_SERIAL as stored, or zero
  unsigned char usbDesc[18];            // device descriptor, 16-bit fields big-endian
  uint16_t serialLen;                   // host order
  unsigned char serial[520];            // UTF-16LE text of the serial-number string
  uint16_t vendorLen;
  unsigned char vendor[520];  // manufacturer string
  uint16_t productLen;
  unsigned char product[520];
};
static_assert(sizeof(FlashId) == 1588, "FlashId layout");
static_assert(offsetof(FlashId, serialLen) == 22 && offsetof(FlashId, serial) == 24 &&
                  offsetof(FlashId, vendorLen) == 544 && offsetof(FlashId, vendor) == 546 &&
                  offsetof(FlashId, productLen) == 1066 && offsetof(FlashId, product) == 1068,
              "FlashId offsets");

// 0 and the address, or 0xFFFFFFFF when no identity is found.
uint32_t linuxGetMachineID(MachineId* id) noexcept;

// The drive identity of the token file (zeroed first): 0, the slot engine's
// result, the errno of a failing stat, 0xFFFFFFFF (no USB device) or the
// stored volume serial's failure. bCreate: a drive binding is being made.
CK_RV vxv2BuildFlashUniqueNumber(TokenContext* ctx, FlashId* id, int bCreate) noexcept;

// The volume serial stored in a drive-bound file: 0 (needSerial 1 and the
// value when HEADER/FLASH_SERIAL exists), 5 (not drive-bound) or 48.
CK_RV vxvIsLock2FlashNeedVolumeSerial(TokenContext* ctx, int* needSerial, uint32_t* serial) noexcept;
