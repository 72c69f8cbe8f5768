// The USB device that holds a file: the file's device number (st_dev) leads
// through /sys/dev/block to the block device's sysfs folder, whose parents
// lead to the USB device (the folder with "descriptors" and "idVendor").
// From there come the 18-byte device descriptor (as the device sends it) and
// the manufacturer, product and serial-number strings as UTF-16LE, the form
// the device's string descriptors carry.
#pragma once

#include <cstdint>

namespace vx {

constexpr uint32_t USB_STRING_MAX = 520;  // bytes of one string's text

struct UsbDriveInfo {
  unsigned char descriptor[18];  // bus order: multi-byte fields little-endian
  uint16_t manufacturerLen;
  uint16_t productLen;
  uint16_t serialLen;
  unsigned char manufacturer[USB_STRING_MAX];
  unsigned char product[USB_STRING_MAX];
  unsigned char serial[USB_STRING_MAX];
};

// 0 and *info (zeroed first); the errno of a failing stat of the path; or -1
// when no USB device holds the file or its data cannot be read. A string the
// device does not have (index 0 in the descriptor) cannot be read here and
// also gives -1.
int readUsbDriveOfFile(const char* path, UsbDriveInfo* info) noexcept;

namespace seam {
// Replaces the reader (null restores the sysfs one).
using UsbDriveReadFn = int (*)(const char* path, UsbDriveInfo* info);
void setUsbDriveSource(UsbDriveReadFn fn) noexcept;
}  // namespace seam

}  // namespace vx
