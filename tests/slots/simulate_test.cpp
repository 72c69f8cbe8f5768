// The simulate slot engine: its one slot by the "Simulate" properties, the
// slot operations over the simulated card, the in-memory marker and the card
// image written when the engine ends.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/pkcs.h"
#include "TOOL/sysfile.h"
#include "support/doubles/card_fault.h"
#include "varnex/vxprop.h"

namespace {

using Bytes = std::vector<unsigned char>;

// VARNEX_ROOT has to be in the environment before a test calls this, because a std::string cannot
// be built from the null that getenv gives for an unset variable. The tmp directory below it must
// exist too, since the tests create files there but not the directory.
std::string rootPath(const char* name) { return std::string(std::getenv("VARNEX_ROOT")) + "/tmp/" + name; }

// A file that cannot be opened and an empty file both give an empty vector, so a caller that needs
// the difference has to check it another way.
Bytes readAll(const std::string& path) {
  Bytes b;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return b;
  unsigned char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) b.insert(b.end(), buf, buf + n);
  close(fd);
  return b;
}

// The tests call the engine through the simSlots function table, without the PKCS #11 front end. A
// test sets the properties with configure, asks for the slot count, calls Init and then works on
// the shared slot_. Engine and properties outlive a single test, so TearDown undoes both.
class SimEngine : public ::testing::Test {
 protected:
  // For a test that already called Final this is a second call, which the engine accepts with
  // CKR_OK.
  void TearDown() override {
    (void)simSlots.Final();
    for (const char* p : {"SimVersion", "SimEPROM", "SimVXJ", "SimFile"}) (void)vxPropReset(p);
  }
  // A failed ASSERT leaves configure but not the test that called it. Each call writes all four
  // properties, so a second configure in one test keeps nothing from the first.
  static void configure(int version, int eprom, int vxj = 0, const std::string& file = "") {
    ASSERT_EQ(vxPropSetInt("SimVersion", version), 0u);
    ASSERT_EQ(vxPropSetInt("SimEPROM", eprom), 0u);
    ASSERT_EQ(vxPropSetInt("SimVXJ", vxj), 0u);
    ASSERT_EQ(vxPropSetStr("SimFile", file.c_str()), 0u);
  }
  // The count starts at 99, so an engine that does not write it cannot pass for one that reports 0
  // or 1.
  static uint32_t slotCount() {
    uint32_t n = 99;
    EXPECT_EQ(simSlots.GetSlotCount(&n), CKR_OK);
    return n;
  }
  // Sends one APDU; the status word, the data in *data.
  static uint16_t send(const Bytes& cmd, Bytes* data = nullptr, CK_ULONG capacity = 258) {
    // The default capacity of 258 holds 256 data bytes and the two bytes of the status word.
    std::vector<unsigned char> out(capacity + 8, 0);
    CK_ULONG len = capacity;
    EXPECT_EQ(simSlots.APDU(&slot_, cmd.data(), cmd.size(), out.data(), &len), CKR_OK);
    // An answer too short for a status word is reported as 0, which no test takes for success.
    if (len < 2) return 0;
    // With len = 4 the data are out[0] and out[1], and the status word is made of out[2] and
    // out[3].
    if (data != nullptr) data->assign(out.begin(), out.begin() + long(len) - 2);
    return uint16_t((out[len - 2] << 8) | out[len - 1]);
  }
  // Static, so that the static send can reach it. Its contents carry over from one test to the
  // next.
  static PkcsSlot slot_;
};
PkcsSlot SimEngine::slot_{};

// A slot needs a nonzero SimVersion and a nonzero SimEPROM together; SimVXJ does not stand in for
// a missing version. The cases change the properties without Init or Final in between, so the
// count has to follow their current values.
TEST_F(SimEngine, SlotCountByProperties) {
  struct {
    int version, eprom, vxj;
    uint32_t slots;
  } const cases[] = {
      {0, 0, 0, 0},       {0x09C8, 0, 0, 0},     {0, 32768, 0, 0},      {0, 32768, 1, 0},
      {0x09C8, 32768, 0, 1}, {0x09C8, 32768, 1, 1}, {0x04C8, 32768, 0, 1},  // refused later by the simulator
      {0x09C8, 64512, 0, 1}, {0x09C8, 64513, 0, 0},  // would wrap the 16-bit memory size
  };
  // 64512 is 63 * 1024. One byte more, rounded up to the next 1024, is 65536, which would be 0 in
  // 16 bits, so that size gets no slot.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << " " << c.eprom << " " << c.vxj);
    configure(c.version, c.eprom, c.vxj);
    EXPECT_EQ(slotCount(), c.slots);
  }
}

TEST_F(SimEngine, SlotOperationsOverTheCardOSCard) {
  configure(0x09C8, 32768);
  ASSERT_EQ(slotCount(), 1u);
  ASSERT_EQ(simSlots.Init(), CKR_OK);
  EXPECT_STREQ(simSlots.name, "simulate");
  EXPECT_EQ(simSlots.InitSlot(&slot_), CKR_OK);
  EXPECT_EQ(simSlots.Lock(&slot_), CKR_OK);

  char text[80];
  EXPECT_EQ(simSlots.Description(0, text, sizeof text), CKR_OK);
  EXPECT_STREQ(text, "Simulation");
  // A capacity of 5 leaves room for four characters and the terminating null: a long name is cut,
  // not refused.
  EXPECT_EQ(simSlots.Description(0, text, 5), CKR_OK);
  EXPECT_STREQ(text, "Simu");
  // The comparison ignores case but wants the whole name.
  EXPECT_EQ(simSlots.CheckName(0, "SIMULATION"), CKR_OK);
  EXPECT_EQ(simSlots.CheckName(0, "Simulator"), CKR_FUNCTION_FAILED);

  unsigned char atr[36];
  // The length goes in as 0 and the call still succeeds, so it is an output and not a capacity.
  // The caller has to bring a buffer that is large enough.
  CK_ULONG atrLen = 0;
  EXPECT_EQ(simSlots.ATR(0, atr, &atrLen), CKR_OK);
  const unsigned char expectAtr[] = {0x3B, 0xF2, 0x18, 0x00, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x58, 0xC8, 0x09, 0x75};
  ASSERT_EQ(atrLen, sizeof expectAtr);
  EXPECT_EQ(0, std::memcmp(atr, expectAtr, sizeof expectAtr));

  Bytes data;
  EXPECT_EQ(send({0x00, 0xCA, 0x01, 0x82, 0x00}, &data), 0x9000);
  // The answer is the configured SimVersion 0x09C8, high byte first.
  EXPECT_EQ(data, (Bytes{0x09, 0xC8}));
  EXPECT_EQ(send({0x00, 0xCA, 0x01, 0x83, 0x00}, &data), 0x9000);
  EXPECT_EQ(data, (Bytes{0x34}));
  // A response buffer below the status word: the simulator refuses it and
  // the engine reports the general error.
  unsigned char tiny[1];
  CK_ULONG tinyLen = 1;
  const unsigned char cmd[] = {0x00, 0xCA, 0x01, 0x82, 0x00};
  EXPECT_EQ(simSlots.APDU(&slot_, cmd, sizeof cmd, tiny, &tinyLen), CK_RV(0xFFFF0002));
  EXPECT_EQ(simSlots.Reset(&slot_), CKR_OK);

  CK_ULONG outLen = 7;
  EXPECT_EQ(simSlots.Ioctl(&slot_, 0x9C41264C, nullptr, 0, nullptr, &outLen), CK_RV(0x8010001F));
  // The value is set to 9 before each query, so a 0 afterwards was written by the engine.
  uint32_t v = 9;
  EXPECT_EQ(simSlots.ReaderType(0, &v), CKR_OK);
  EXPECT_EQ(v, 0u);
  v = 9;
  EXPECT_EQ(simSlots.GetEmulate(0, &v), CKR_OK);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(simSlots.SetEmulate(0, 0), CKR_OK);
  // The engine takes back the value 0 that GetEmulate reports, and refuses 1.
  EXPECT_EQ(simSlots.SetEmulate(0, 1), CKR_SLOT_ID_INVALID);
  // -5 is neither of the states expected in these tests, 1 with a card and 0 without, so the
  // result must come from the engine.
  int32_t states[1] = {-5};
  EXPECT_EQ(simSlots.GetSlotStates(states, -1, 0), CKR_OK);
  EXPECT_EQ(states[0], 1);
  // These table entries are null, so code that goes through the table has to test them before a
  // call.
  EXPECT_EQ(simSlots.GetFileSize, nullptr);
  EXPECT_EQ(simSlots.SetFileSize, nullptr);
  EXPECT_EQ(simSlots.ReadFile, nullptr);
  EXPECT_EQ(simSlots.WriteFile, nullptr);
  EXPECT_EQ(simSlots.Unlock(&slot_), CKR_OK);
}

// A marker is 16 bytes and absent until SetMarker stores one. A null pointer removes it, and so
// does FinalSlot. GetMarker reports an absent marker as an error, not as zeros.
TEST_F(SimEngine, MarkerLivesFromSetMarkerToFinalSlot) {
  configure(0x06C8, 16384);
  ASSERT_EQ(slotCount(), 1u);
  ASSERT_EQ(simSlots.Init(), CKR_OK);
  unsigned char m[16];
  EXPECT_EQ(simSlots.GetMarker(&slot_, m), CKR_FUNCTION_FAILED);
  unsigned char set[16];
  // Sixteen different values, 0xC0 to 0xCF, make a shortened or shifted copy fail the comparison.
  for (int i = 0; i < 16; ++i) set[i] = uint8_t(0xC0 + i);
  EXPECT_EQ(simSlots.SetMarker(&slot_, set), CKR_OK);
  EXPECT_EQ(simSlots.GetMarker(&slot_, m), CKR_OK);
  EXPECT_EQ(0, std::memcmp(m, set, 16));
  EXPECT_EQ(simSlots.SetMarker(&slot_, nullptr), CKR_OK);
  EXPECT_EQ(simSlots.GetMarker(&slot_, m), CKR_FUNCTION_FAILED);
  // The null call above removed the marker, so it is set again; otherwise the check after
  // FinalSlot would pass even if FinalSlot did nothing.
  EXPECT_EQ(simSlots.SetMarker(&slot_, set), CKR_OK);
  EXPECT_EQ(simSlots.FinalSlot(&slot_), CKR_OK);
  EXPECT_EQ(simSlots.GetMarker(&slot_, m), CKR_FUNCTION_FAILED);
}

// The slot count follows the properties, so the slot exists although there is no card behind it,
// and Init still succeeds. After that ATR and APDU fail and clear their lengths, while Reset and
// Final return CKR_OK.
TEST_F(SimEngine, ACardTheSimulatorRefusedLeavesTheSlotEmpty) {
  configure(0x04C8, 16384);  // no such CardOS version
  ASSERT_EQ(slotCount(), 1u);
  ASSERT_EQ(simSlots.Init(), CKR_OK);
  int32_t states[1] = {-5};
  EXPECT_EQ(simSlots.GetSlotStates(states, -1, 0), CKR_OK);
  EXPECT_EQ(states[0], 0);
  unsigned char atr[36];
  // A nonzero start shows that the engine clears the length on failure.
  CK_ULONG atrLen = 5;
  EXPECT_NE(simSlots.ATR(0, atr, &atrLen), CKR_OK);
  EXPECT_EQ(atrLen, 0u);
  unsigned char out[16];
  CK_ULONG len = sizeof out;
  const unsigned char cmd[] = {0x00, 0xCA, 0x01, 0x82, 0x00};
  EXPECT_NE(simSlots.APDU(&slot_, cmd, sizeof cmd, out, &len), CKR_OK);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(simSlots.Reset(&slot_), CKR_OK);
  EXPECT_EQ(simSlots.Final(), CKR_OK);
}

// The card image of a new, unformatted CardOS card: kind, header, empty tree.
Bytes unformattedImagePrefix() { return Bytes{0x7F, 0x01, 0x00, 0x01, 0x02, 0x40, 0x00, 0x02, 0x02, 0x06, 0xC8}; }

// The old file has 5000 bytes and is created with mode 0644. The result must have the length of
// the image and mode 0600, so neither carries over.
TEST_F(SimEngine, FinalWritesTheCardImageWhole) {
  const std::string path = rootPath("card.img");
  // An existing longer file ends up holding exactly the new image.
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> junk(5000, 0xAB);
    ASSERT_EQ(write(fd, junk.data(), junk.size()), ssize_t(junk.size()));
    close(fd);
  }
  // The rounded size can be seen in the image: 16384 is 0x4000, the 40 00 of the prefix, and the
  // version follows as 06 C8.
  configure(0x06C8, 16000, 0, path);  // rounded up to 16384
  ASSERT_EQ(slotCount(), 1u);
  ASSERT_EQ(simSlots.Init(), CKR_OK);
  EXPECT_EQ(simSlots.Final(), CKR_OK);
  const Bytes img = readAll(path);
  const Bytes prefix = unformattedImagePrefix();
  // Fatal, because comparing the prefix and taking the last four bytes would run outside a shorter
  // image.
  ASSERT_GT(img.size(), prefix.size() + 4);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), img.begin()));
  // 7F 01 00 | 01 02 mem | 02 02 ver | 03 06 serial | 04 01 lc | 05 04 pkgs |
  // three keys (10 10 key, 11 01 changed, 12 01 retries) | 80 00 81 00
  EXPECT_EQ(img.size(), size_t(3 + 4 + 4 + 8 + 3 + 6 + 3 * (18 + 3 + 3) + 4));
  // The offsets add up from the layout above: 3 + 4 + 4 = 11 for tag 03, 11 + 8 = 19 for tag 04,
  // whose value is at 21. The whole image has 104 bytes.
  EXPECT_EQ(img[11], 0x03);
  EXPECT_EQ(img[19], 0x04);
  EXPECT_EQ(img[21], 0x34);
  const Bytes tail(img.end() - 4, img.end());
  EXPECT_EQ(tail, (Bytes{0x80, 0x00, 0x81, 0x00}));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing is left beside it.
  int others = 0;
  const std::string dir = rootPath("");
  if (DIR* d = opendir(dir.c_str())) {
    // The nine characters compared include the second dot, so card.img itself is not counted.
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, "card.img.", 9) == 0) ++others;
    closedir(d);
  }
  EXPECT_EQ(others, 0);
}

TEST_F(SimEngine, ASymbolicLinkIsReplacedNotFollowed) {
  const std::string target = rootPath("elsewhere");
  const std::string path = rootPath("link.img");
  {
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);
  }
  // symlink fails when link.img already exists, so the test needs a tmp directory without one.
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  configure(0x05C8, 8192, 0, path);
  ASSERT_EQ(slotCount(), 1u);
  ASSERT_EQ(simSlots.Init(), CKR_OK);
  EXPECT_EQ(simSlots.Final(), CKR_OK);
  EXPECT_EQ(readAll(target), (Bytes{'k', 'e', 'e', 'p'}));
  struct stat st{};
  // lstat looks at the path itself; stat would follow a remaining link and report a regular file
  // as well.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readAll(path)[0], 0x7F);
}

TEST_F(SimEngine, UnopenableOrEmptyImageNameWritesNothing) {
  // The directories do not exist, so no image can be created. Final returns CKR_OK all the same,
  // so its result does not tell whether an image was written.
  const std::string path = rootPath("no/such/dir/card.img");
  configure(0x09C8, 8192, 0, path);
  ASSERT_EQ(slotCount(), 1u);
  ASSERT_EQ(simSlots.Init(), CKR_OK);
  EXPECT_EQ(simSlots.Final(), CKR_OK);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  // The simulator was freed: a second Final has nothing to do.
  EXPECT_EQ(simSlots.Final(), CKR_OK);
  int32_t states[1] = {-5};
  EXPECT_EQ(simSlots.GetSlotStates(states, -1, 0), CKR_OK);
  EXPECT_EQ(states[0], 0);

  // The engine can be configured and started again after Final.
  configure(0x09C8, 8192, 0, "");
  ASSERT_EQ(slotCount(), 1u);
  ASSERT_EQ(simSlots.Init(), CKR_OK);
  EXPECT_EQ(simSlots.Final(), CKR_OK);
}

// SimVXJ selects another simulator kind for the same version and memory size. Its ATR has 14 bytes
// where the CardOS card has 13, and the third image byte is 1 instead of 0.
TEST_F(SimEngine, TheAppletCardWhenSimVXJIsSet) {
  const std::string path = rootPath("applet.img");
  configure(0x09C8, 32768, 1, path);
  ASSERT_EQ(slotCount(), 1u);
  ASSERT_EQ(simSlots.Init(), CKR_OK);
  unsigned char atr[36];
  CK_ULONG atrLen = 0;
  EXPECT_EQ(simSlots.ATR(0, atr, &atrLen), CKR_OK);
  EXPECT_EQ(atrLen, 14u);
  int32_t states[1] = {-5};
  EXPECT_EQ(simSlots.GetSlotStates(states, -1, 0), CKR_OK);
  EXPECT_EQ(states[0], 1);
  Bytes data;
  const uint16_t sw = send({0x00, 0xCA, 0x01, 0x82, 0x00}, &data);
  EXPECT_NE(sw, 0);  // answered with a status word, whatever the applet says
  EXPECT_EQ(simSlots.Final(), CKR_OK);
  const Bytes img = readAll(path);
  ASSERT_GE(img.size(), 3u);
  EXPECT_EQ(img[0], 0x7F);
  EXPECT_EQ(img[1], 0x01);
  EXPECT_EQ(img[2], 0x01);  // simulator kind 1
}

}  // namespace

namespace {

// Through the front end: with the PC/SC and software slots off, the module
// offers the one simulated slot, and no slot without "SimEPROM".
class SimThroughModule : public ::testing::Test {
 protected:
  void TearDown() override {
    // Repeating until the call fails undoes each C_Initialize that a test stopped by an ASSERT
    // left open.
    while (C_Finalize(nullptr) == CKR_OK) {
    }
    for (const char* p : {"SimVersion", "SimEPROM", "SimVXJ", "SimFile", "PcscSlots", "SoftwareSlots"})
      (void)vxPropReset(p);
  }
};

TEST_F(SimThroughModule, OneSlotNamedSimulationWithATokenPresent) {
  ASSERT_EQ(vxPropSetInt("PcscSlots", 0), 0u);
  ASSERT_EQ(vxPropSetInt("SoftwareSlots", 0), 0u);
  ASSERT_EQ(vxPropSetInt("SimVersion", 0x09C8), 0u);
  ASSERT_EQ(vxPropSetInt("SimEPROM", 32768), 0u);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_ULONG n = 0;
  ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  CK_SLOT_ID id = 99;
  // n is still 1 from the length query and now serves as the capacity, which matches the single
  // id.
  ASSERT_EQ(C_GetSlotList(CK_FALSE, &id, &n), CKR_OK);
  CK_SLOT_INFO info;
  ASSERT_EQ(C_GetSlotInfo(id, &info), CKR_OK);
  // The field has a fixed size, is padded with blanks and has no terminating null, so the length
  // is given explicitly.
  const std::string desc(reinterpret_cast<const char*>(info.slotDescription), sizeof info.slotDescription);
  EXPECT_EQ(desc.substr(0, 10), "Simulation");
  EXPECT_EQ(desc.find_first_not_of(' ', 10), std::string::npos);
  EXPECT_NE(info.flags & CKF_TOKEN_PRESENT, 0u);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);

  // The other properties keep their values, so the slot disappears because of SimEPROM alone.
  ASSERT_EQ(vxPropSetInt("SimEPROM", 0), 0u);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
}

}  // namespace

// The card fault harness on the simulate slot engine's transmit hook: each
// mode fails the k-th command as it says, and the card answers normally
// again once the hook is removed.
TEST(SimulateFaultHook, ModesFailTheKthCommand) {
  using vxtest::fault::Mode;
  // GET CHALLENGE for eight bytes changes no file on the card, so it can be repeated and should
  // answer 9000 each time.
  const unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  // Gives the status word, or -1 if the call failed or the answer was too short, so a transport
  // failure differs from a status word of the card.
  auto send = [&](CK_RV* rv) {
    unsigned char r[64];
    CK_ULONG len = sizeof r;
    *rv = simSlots.APDU(nullptr, challenge, sizeof challenge, r, &len);
    return *rv == CKR_OK && len >= 2 ? (r[len - 2] << 8 | r[len - 1]) : -1;
  };
  for (Mode m : {Mode::NotSent, Mode::AnswerLost, Mode::Sw6581, Mode::Sw6A84}) {
    SCOPED_TRACE(vxtest::fault::modeName(m));
    vxtest::fault::Token t;
    ASSERT_TRUE(vxtest::fault::startToken(vxtest::fault::kCardosF5, &t));
    CK_RV rv = 0;
    // Armed after startToken, whose formatting commands would otherwise be counted. With k = 2 the
    // first command passes untouched.
    vxtest::fault::arm(m, 2);
    EXPECT_EQ(send(&rv), 0x9000);
    const int second = send(&rv);
    const int third = send(&rv);
    switch (m) {
      // NotSent stays in force from the k-th command on, while the other modes hit the k-th alone.
      case Mode::NotSent:
        EXPECT_EQ(second, -1);
        EXPECT_EQ(third, -1);
        break;
      case Mode::AnswerLost:
        EXPECT_EQ(second, -1);
        EXPECT_EQ(third, 0x9000);
        break;
      case Mode::Sw6581:
        EXPECT_EQ(second, 0x6581);
        EXPECT_EQ(third, 0x9000);
        break;
      case Mode::Sw6A84:
        EXPECT_EQ(second, 0x6A84);
        EXPECT_EQ(third, 0x9000);
        break;
    }
    // The count includes commands that never reached the card, because the hook counts before it
    // decides.
    EXPECT_EQ(vxtest::fault::disarm(), 3);
    EXPECT_EQ(vxtest::fault::sentCommands().size(), 3u);
    EXPECT_EQ(send(&rv), 0x9000);
    vxtest::fault::stopToken();
  }
}
