// USB device of a file through sysfs. The sysfs root is a fixed path
// ("/sys", under VARNEX_ROOT when that is set), so tests can lay out a tree.
#include "platform/usbdrive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TOOL/paths.h"
#include "TOOL/trace.h"

namespace {

constexpr const char* kComponent = "mac_usbFlash";
std::atomic<vx::seam::UsbDriveReadFn> gReader{nullptr};

// Reads at most cap bytes of a file: the count, or -1.
long readSmallFile(const std::string& path, unsigned char* out, size_t cap) noexcept {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got < cap) {
    ssize_t n = ::read(fd, out + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  return long(got);
}

bool isFile(const std::string& path) noexcept {
  struct stat s;
  return ::stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

// UTF-8 text (one trailing newline dropped) to UTF-16LE; false when the text
// is not valid UTF-8 or does not fit.
bool utf8ToUtf16le(const unsigned char* in, size_t len, unsigned char* out, uint16_t* outLen) noexcept {
  if (len > 0 && in[len - 1] == '\n') --len;
  size_t o = 0;
  auto put = [&](uint32_t u) {
    if (o + 2 > vx::USB_STRING_MAX) return false;
    out[o++] = uint8_t(u);
    out[o++] = uint8_t(u >> 8);
    return true;
  };
  for (size_t i = 0; i < len;) {
    uint32_t c = in[i];
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > len) return false;
    uint32_t u = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      if ((in[i + k] & 0xC0) != 0x80) return false;
      u = (u << 6) | (in[i + k] & 0x3F);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (u < kMin[n] || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return false;
    if (u >= 0x10000) {
      u -= 0x10000;
      if (!put(0xD800 | (u >> 10)) || !put(0xDC00 | (u & 0x3FF))) return false;
    } else if (!put(u)) {
      return false;
    }
    i += n;
  }
  *outLen = uint16_t(o);
  return true;
}

bool readString(const std::string& dir, const char* name, unsigned char* out, uint16_t* outLen) noexcept {
  unsigned char raw[4 * 256 + 2];
  long n = readSmallFile(dir + "/" + name, raw, sizeof raw);
  if (n < 0 || size_t(n) >= sizeof raw) return false;
  return utf8ToUtf16le(raw, size_t(n), out, outLen);
}

int sysfsReader(const char* path, vx::UsbDriveInfo* info) noexcept {
  vx::Trace t(kComponent, "mac_usbFindDeviceFromPath");
  t.text("fileName", path).enter();
  struct stat s;
  if (::stat(path, &s) != 0) {
    int e = errno;
    t.num("errno", uint64_t(e)).out("statfs failed");
    return t.leave(e != 0 ? e : -1);
  }
  char rel[64];
  std::snprintf(rel, sizeof rel, "/sys/dev/block/%u:%u", major(s.st_dev), minor(s.st_dev));
  const std::string link = vx::fixedPath(rel);
  const std::string top = vx::fixedPath("/sys");
  char* real = ::realpath(link.c_str(), nullptr);
  if (real == nullptr) {
    t.text("bsdName", rel).out("Invalid BSD Name");
    return t.leave(-1);
  }
  std::string dir(real);
  std::free(real);
  // Up from the block device to the first folder that is a USB device.
  for (;;) {
    if (isFile(dir + "/descriptors") && isFile(dir + "/idVendor")) break;
    size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash == 0 || dir.size() <= top.size()) {
      t.out("IOIteratorNext failed");
      return t.leave(-1);
    }
    dir.resize(slash);
  }
  t.text("device", dir.c_str()).out("USB device found");
  long n = readSmallFile(dir + "/descriptors", info->descriptor, sizeof info->descriptor);
  if (n != long(sizeof info->descriptor) || info->descriptor[0] != 18 || info->descriptor[1] != 1) {
    t.out("mac_usbReadDeviceDescriptor failed");
    return t.leave(-1);
  }
  // iManufacturer, iProduct, iSerialNumber: a string the device lacks is
  // answered on the bus with its language table, which sysfs does not show.
  if (info->descriptor[14] == 0 || info->descriptor[15] == 0 || info->descriptor[16] == 0) {
    t.out("Invalid output length");
    return t.leave(-1);
  }
  if (!readString(dir, "manufacturer", info->manufacturer, &info->manufacturerLen) ||
      !readString(dir, "product", info->product, &info->productLen) ||
      !readString(dir, "serial", info->serial, &info->serialLen)) {
    t.out("Invalid output length");
    return t.leave(-1);
  }
  return t.leave(0);
}

}  // namespace

namespace vx {

namespace seam {
void setUsbDriveSource(UsbDriveReadFn fn) noexcept { gReader.store(fn); }
}  // namespace seam

int readUsbDriveOfFile(const char* path, UsbDriveInfo* info) noexcept {
  if (path == nullptr || info == nullptr) return -1;
  std::memset(info, 0, sizeof *info);
  seam::UsbDriveReadFn fn = gReader.load();
  int rv = fn != nullptr ? fn(path, info) : sysfsReader(path, info);
  if (rv != 0) std::memset(info, 0, sizeof *info);
  return rv;
}

}  // namespace vx
