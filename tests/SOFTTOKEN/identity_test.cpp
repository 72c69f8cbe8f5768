// Computer and USB drive identity: the link-layer address chosen from an
// interface list (loopback and all-zero addresses skipped), the USB device
// found through a sysfs tree laid out under the test's root, and the FlashId
// built from it for a token file (byte order, stored volume serial).
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SOFTTOKEN/bind.h"
#include "SOFTTOKEN/identity.h"
#include "SOFTTOKEN/stinternal.h"
#include "TOOL/paths.h"
#include "platform/linkaddr.h"
#include "platform/usbdrive.h"
#include "softtoken_fixture.h"

namespace {

using namespace sttest;
namespace fs = std::filesystem;

// ---- A scripted interface list ----

struct FakeIf {
  const char* name;
  int family;  // AF_PACKET or AF_INET
  unsigned flags;
  // The size of this vector becomes the reported hardware length, so a case can offer an 8-byte
  // address as well as the usual six. For AF_INET entries it is ignored.
  std::vector<uint8_t> addr;  // hardware address (AF_PACKET)
  // When set, the node is listed with a null ifa_addr, which getifaddrs permits for an interface
  // that has no address.
  bool noAddr = false;
};

std::vector<FakeIf> gIfs;
bool gIfFail = false;
// Backing store for the list that fakeGet hands out. The nodes point into gLl, gIn and each other,
// so a list stays valid only until the next fakeGet call reassigns these vectors.
std::vector<ifaddrs> gNodes;
std::vector<sockaddr_ll> gLl;
std::vector<sockaddr_in> gIn;

int fakeGet(ifaddrs** out) {
  // Fails the way getifaddrs does: -1 with errno set, and *out left untouched.
  if (gIfFail) {
    errno = EACCES;
    return -1;
  }
  // The three vectors get their full size before the loop takes element addresses. Growing them
  // inside the loop could move the elements and leave ifa_addr or ifa_next dangling.
  gNodes.assign(gIfs.size(), ifaddrs{});
  gLl.assign(gIfs.size(), sockaddr_ll{});
  gIn.assign(gIfs.size(), sockaddr_in{});
  for (size_t i = 0; i < gIfs.size(); ++i) {
    ifaddrs& n = gNodes[i];
    n.ifa_name = const_cast<char*>(gIfs[i].name);
    n.ifa_flags = gIfs[i].flags;
    if (gIfs[i].family == AF_PACKET) {
      gLl[i].sll_family = AF_PACKET;
      gLl[i].sll_halen = uint8_t(gIfs[i].addr.size());
      // sll_addr holds eight bytes, so the copy is capped there while sll_halen keeps the scripted
      // length.
      std::memcpy(gLl[i].sll_addr, gIfs[i].addr.data(), std::min<size_t>(8, gIfs[i].addr.size()));
      n.ifa_addr = reinterpret_cast<sockaddr*>(&gLl[i]);
    } else {
      gIn[i].sin_family = AF_INET;
      n.ifa_addr = reinterpret_cast<sockaddr*>(&gIn[i]);
    }
    // Comes after the family branch because it must override the address pointer set there.
    if (gIfs[i].noAddr) n.ifa_addr = nullptr;
    n.ifa_next = i + 1 < gIfs.size() ? &gNodes[i + 1] : nullptr;
  }
  *out = gNodes.empty() ? nullptr : &gNodes[0];
  return 0;
}
// Nothing to release, as the nodes belong to the global vectors and not to the heap block a real
// getifaddrs would return.
void fakeFree(ifaddrs*) {}

class LinkAddress : public ::testing::Test {
 protected:
  // The two functions are installed as a pair, so a list from fakeGet is never passed to the
  // system's freeifaddrs.
  void SetUp() override { vx::seam::setIfAddrsSource(fakeGet, fakeFree); }
  void TearDown() override {
    vx::seam::setIfAddrsSource(nullptr, nullptr);
    gIfs.clear();
    gIfFail = false;
  }
};

TEST_F(LinkAddress, FirstRealSixByteAddressInListOrder) {
  const std::vector<uint8_t> zero(6, 0), eth0{0x00, 0x1b, 0x21, 0x3a, 0x4f, 0x5e}, wlan{0x02, 1, 2, 3, 4, 5};
  // One scripted list with its expected outcome. rv is the result of readLinkAddress, 0 for found
  // and -1 for none; want is compared only when rv is 0.
  struct Case {
    const char* name;
    std::vector<FakeIf> list;
    int rv;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"loopback first, wired second",
       {{"lo", AF_PACKET, IFF_LOOPBACK | IFF_UP, zero}, {"eth0", AF_PACKET, IFF_UP, eth0}},
       0,
       eth0},
      {"other families and empty entries are passed over",
       {{"lo", AF_INET, IFF_LOOPBACK, {}}, {"x", AF_PACKET, 0, eth0, true}, {"wlan0", AF_PACKET, 0, wlan}},
       0,
       wlan},
      {"an all-zero address that is no loopback is skipped",
       {{"dummy0", AF_PACKET, IFF_UP, zero}, {"eth0", AF_PACKET, IFF_UP, eth0}},
       0,
       eth0},
      {"an address of another length is skipped",
       {{"ib0", AF_PACKET, IFF_UP, std::vector<uint8_t>(8, 7)}, {"eth0", AF_PACKET, IFF_UP, eth0}},
       0,
       eth0},
      {"a loopback with a non-zero address is still skipped",
       {{"lo", AF_PACKET, IFF_LOOPBACK, wlan}},
       -1,
       {}},
      {"no interface", {}, -1, {}},
  };
  // Each list goes through both layers: readLinkAddress directly, then linuxGetMachineID, which
  // must give the same six bytes in nodeID and turn -1 into 0xFFFFFFFF.
  for (const Case& c : cases) {
    gIfs = c.list;
    unsigned char out[6] = {0};
    EXPECT_EQ(vx::readLinkAddress(out), c.rv) << c.name;
    if (c.rv == 0) {
      EXPECT_EQ(std::vector<uint8_t>(out, out + 6), c.want) << c.name;
    }
    MachineId id;
    EXPECT_EQ(linuxGetMachineID(&id), c.rv == 0 ? 0u : 0xFFFFFFFFu) << c.name;
    if (c.rv == 0) {
      EXPECT_EQ(std::vector<uint8_t>(id.nodeID, id.nodeID + 6), c.want) << c.name;
    }
  }
  gIfFail = true;
  MachineId id;
  EXPECT_EQ(linuxGetMachineID(&id), 0xFFFFFFFFu);
}

// ---- A sysfs tree under the test's root ----

const uint8_t kDescriptor[18] = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x81,
                                 0x07, 0x81, 0x55, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};

// Creates missing parent directories and replaces an existing file. Callers supply the trailing
// newline themselves where a text attribute should have one.
void writeText(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// sys/dev/block/<dev of file> -> a partition below a USB mass-storage device
// (usb: false leaves the USB device out, as for an internal disk).
void layOutSysfs(const std::string& file, bool usb, uint8_t iSerial = 3) {
  // The tree is keyed by the device number of the file, so the file must exist before this helper
  // is called. The ASSERT returns from the helper only, not from the calling test.
  struct stat s;
  ASSERT_EQ(::stat(file.c_str(), &s), 0);
  const fs::path sys = vx::fixedPath("/sys");
  // Starting from nothing lets one test lay out several variants in turn without USB files of an
  // earlier variant remaining.
  fs::remove_all(sys);
  const fs::path dev = sys / "devices/pci0000:00/0000:00:14.0/usb1/1-2";
  // The partition lies several levels below the USB device directory, so a reader has to climb
  // from the block device through its parents to reach the descriptors.
  const fs::path part = dev / "1-2:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1";
  fs::create_directories(part);
  writeText(part / "dev", "8:17\n");
  writeText(dev / "1-2:1.0/bInterfaceClass", "08\n");
  if (usb) {
    std::string d(reinterpret_cast<const char*>(kDescriptor), sizeof kDescriptor);
    // Byte 16 of a USB device descriptor is the index of the serial-number string, and 0 means
    // there is none. The default of 3 equals the value already in kDescriptor.
    d[16] = char(iSerial);
    // The explicit length of 9 keeps the zero bytes inside the literal. With these the file is 27
    // bytes long, so a reader must take just the first 18 as the device descriptor.
    d += std::string("\x09\x02\x20\x00\x01\x01\x00\x80\x32", 9);  // configuration follows
    writeText(dev / "descriptors", d);
    writeText(dev / "idVendor", "0781\n");
    writeText(dev / "manufacturer", "SanDisk\n");
    writeText(dev / "product", "Cruzer Blade\xC3\xA9\n");  // ends in U+00E9
    writeText(dev / "serial", "4C530001230515117173\n");
  }
  // The link is named after the real device of the file, for example "8:1" for major 8 and minor
  // 1, whatever number the partition's own dev file states.
  const fs::path link =
      sys / "dev/block" / (std::to_string(major(s.st_dev)) + ":" + std::to_string(minor(s.st_dev)));
  fs::create_directories(link.parent_path());
  // A relative target, as in the real sysfs, keeps the link inside the tree under the test's root.
  fs::create_symlink(fs::relative(part, link.parent_path()), link);
}

// Widens ASCII to UTF-16 little-endian, low byte first: "AB" becomes 41 00 42 00. Characters from
// 0x80 up would need real decoding and are added by hand in the tests.
std::vector<uint8_t> utf16(const std::string& ascii) {
  std::vector<uint8_t> v;
  for (char c : ascii) {
    v.push_back(uint8_t(c));
    v.push_back(0);
  }
  return v;
}

class UsbDrive : public SoftEngineFixture {
 protected:
  // The drive source and the sysfs tree are cleared while the base fixture is still set up, and
  // its own teardown comes last.
  void TearDown() override {
    vx::seam::setUsbDriveSource(nullptr);
    fs::remove_all(vx::fixedPath("/sys"));
    SoftEngineFixture::TearDown();
  }
};

TEST_F(UsbDrive, SysfsTreeGivesDescriptorAndStrings) {
  const std::string file = std::string(std::getenv("HOME")) + "/stick.vxv";
  writeBytes(file, Bytes{1});
  layOutSysfs(file, true);
  vx::UsbDriveInfo a, b;
  ASSERT_EQ(vx::readUsbDriveOfFile(file.c_str(), &a), 0);
  EXPECT_EQ(0, std::memcmp(a.descriptor, kDescriptor, 18));
  EXPECT_EQ(std::vector<uint8_t>(a.manufacturer, a.manufacturer + a.manufacturerLen), utf16("SanDisk"));
  std::vector<uint8_t> product = utf16("Cruzer Blade");
  // The two UTF-8 bytes C3 A9 in the product file must come out as the single UTF-16 unit E9 00.
  product.push_back(0xE9);
  product.push_back(0x00);
  EXPECT_EQ(std::vector<uint8_t>(a.product, a.product + a.productLen), product);
  EXPECT_EQ(std::vector<uint8_t>(a.serial, a.serial + a.serialLen), utf16("4C530001230515117173"));
  // The same file read twice gives the same identity.
  ASSERT_EQ(vx::readUsbDriveOfFile(file.c_str(), &b), 0);
  // Compares the whole structures, so the bytes beyond the stated string lengths have to agree
  // too.
  EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
}

TEST_F(UsbDrive, NoUsbDeviceOrUnreadableData) {
  const std::string file = std::string(std::getenv("HOME")) + "/disk.vxv";
  writeBytes(file, Bytes{1});
  vx::UsbDriveInfo info;
  // No sysfs entry for the file's device at all.
  fs::remove_all(vx::fixedPath("/sys"));
  // -1 stands for a drive that cannot be identified, unlike the positive errno value expected
  // further down for a file that does not exist.
  EXPECT_EQ(vx::readUsbDriveOfFile(file.c_str(), &info), -1);
  // A disk without a USB device above it.
  layOutSysfs(file, false);
  EXPECT_EQ(vx::readUsbDriveOfFile(file.c_str(), &info), -1);
  // A device without a serial-number string cannot be keyed from sysfs.
  layOutSysfs(file, true, 0);
  // The serial file is still in the tree here; the zero index in the descriptor alone makes the
  // read fail.
  EXPECT_EQ(vx::readUsbDriveOfFile(file.c_str(), &info), -1);
  // A file that does not exist: the system error.
  EXPECT_EQ(vx::readUsbDriveOfFile((file + ".none").c_str(), &info), ENOENT);
  // A string that is no UTF-8.
  layOutSysfs(file, true);
  // Overwrites just the serial file of the full tree. The byte 0xFF never occurs in UTF-8, so the
  // conversion has to fail.
  std::ofstream(vx::fixedPath("/sys") + "/devices/pci0000:00/0000:00:14.0/usb1/1-2/serial") << "\xff\xfe\n";
  EXPECT_EQ(vx::readUsbDriveOfFile(file.c_str(), &info), -1);
}

TEST_F(UsbDrive, FlashIdOfTheTokenFile) {
  TokenSpec s;
  s.version = 0x00020000;
  s.lockFields = true;
  s.lockReq = 2;
  s.lockStatus = 2;
  plug(buildTokenFile(s));
  ASSERT_EQ(open(), CKR_OK);
  layOutSysfs(path_, true);
  FlashId id;
  ASSERT_EQ(vxv2BuildFlashUniqueNumber(&ctx_, &id, 0), CKR_OK);
  // Descriptor length and type, then bcdUSB, idVendor, idProduct, bcdDevice big-endian.
  const uint8_t want[18] = {0x12, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x40, 0x07,
                            0x81, 0x55, 0x81, 0x01, 0x00, 0x01, 0x02, 0x03, 0x01};
  // Each 16-bit field is swapped against kDescriptor: the idVendor bytes 81 07 become 07 81, and
  // the idProduct bytes 81 55 become 55 81. Single-byte fields keep their places.
  EXPECT_EQ(0, std::memcmp(id.usbDesc, want, 18));
  EXPECT_EQ(std::vector<uint8_t>(id.vendor, id.vendor + id.vendorLen), utf16("SanDisk"));
  // The serial has 20 characters at two bytes each, hence 40.
  EXPECT_EQ(id.serialLen, 40u);
  EXPECT_EQ(std::vector<uint8_t>(id.volumeSerialNumber, id.volumeSerialNumber + 4),
            (std::vector<uint8_t>(4, 0)));
  FlashId again;
  ASSERT_EQ(vxv2BuildFlashUniqueNumber(&ctx_, &again, 0), CKR_OK);
  EXPECT_EQ(0, std::memcmp(&id, &again, sizeof id));
  // A stored FLASH_SERIAL enters in its stored order.
  TlvNode header = st::section(ctx_.softToken.pBuf, E_TLV_TYPE_HEADER);
  const unsigned char serial[4] = {0x12, 0x34, 0x56, 0x78};
  // The node goes straight into the header of the opened image in memory, so the calls below see
  // it without a flush or a reopen.
  ASSERT_EQ(TLVInsertChild(&header, 0, E_TLV_TYPE_FLASH_SERIAL, -4, serial), 1);
  int need = 0;
  uint32_t value = 0;
  ASSERT_EQ(vxvIsLock2FlashNeedVolumeSerial(&ctx_, &need, &value), CKR_OK);
  EXPECT_EQ(need, 1);
  // The stored bytes 12 34 56 78 are read as a big-endian number, and the FlashId below carries
  // the same four bytes in the same order.
  EXPECT_EQ(value, 0x12345678u);
  ASSERT_EQ(vxv2BuildFlashUniqueNumber(&ctx_, &id, 0), CKR_OK);
  EXPECT_EQ(std::vector<uint8_t>(id.volumeSerialNumber, id.volumeSerialNumber + 4),
            (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
  // A file on a disk without a USB device has no drive identity.
  layOutSysfs(path_, false);
  EXPECT_EQ(vxv2BuildFlashUniqueNumber(&ctx_, &id, 0), CK_RV(0xFFFFFFFFu));
}

TEST_F(UsbDrive, StoredVolumeSerialOnlyForDriveBoundFiles) {
  TokenSpec s;
  s.version = 0x00020000;
  s.lockFields = true;
  s.lockReq = 2;
  // The lock status is the one field that differs from the previous test, where 2 let the serial
  // lookup succeed.
  s.lockStatus = 1;
  plug(buildTokenFile(s));
  ASSERT_EQ(open(), CKR_OK);
  // Both outputs start at 7, so the zeros expected afterwards show that the call writes them even
  // when it returns an error.
  int need = 7;
  uint32_t value = 7;
  EXPECT_EQ(vxvIsLock2FlashNeedVolumeSerial(&ctx_, &need, &value), CKR_GENERAL_ERROR);
  EXPECT_EQ(need, 0);
  EXPECT_EQ(value, 0u);
  // While a binding is made the serial is zero and not asked for.
  vx::seam::setUsbDriveSource([](const char*, vx::UsbDriveInfo* info) {
    std::memcpy(info->descriptor, kDescriptor, 18);
    return 0;
  });
  FlashId id;
  EXPECT_EQ(vxv2BuildFlashUniqueNumber(&ctx_, &id, 1), CKR_OK);
  // With 0 as the last argument the stored serial is needed, and the result is the same error as
  // the direct lookup above gave.
  EXPECT_EQ(vxv2BuildFlashUniqueNumber(&ctx_, &id, 0), CKR_GENERAL_ERROR);
}

}  // namespace
