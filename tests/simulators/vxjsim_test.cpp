// The simulated Java Card token applet driven by raw command APDUs. MACs,
// cryptograms and RSA results are checked against OpenSSL, computed here
// independently of the module's own cryptography.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "card/vxjkeys.h"
#include "simulators/vxjsim.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Characters that are not hex digits are skipped, so expected answers can be spaced for reading. A
// single digit left over at the end is dropped without a sign: "0A 1" gives the one byte 0A.
Bytes hex(const std::string& h) {
  Bytes b;
  int hi = -1;
  for (char ch : h) {
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else continue;
    if (hi < 0) hi = v;
    else {
      b.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// Lengths up to 254 take one byte. From 255 on the length is FF followed by two bytes, high byte
// first, because FF itself marks the long form: 255 becomes FF 00 FF and 300 becomes FF 01 2C.
Bytes tlv(uint8_t tag, const Bytes& v) {
  Bytes r{tag};
  if (v.size() < 255) {
    r.push_back(uint8_t(v.size()));
  } else {
    r.push_back(0xFF);
    r.push_back(uint8_t(v.size() >> 8));
    r.push_back(uint8_t(v.size()));
  }
  r.insert(r.end(), v.begin(), v.end());
  return r;
}
Bytes word(uint16_t w) { return {uint8_t(w >> 8), uint8_t(w)}; }

// Used for comparing whole images as text, so that a failed comparison prints readable hex.
std::string toHexText(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : b) {
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

// ---- OpenSSL references --------------------------------------------------------

Bytes des3(const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, EVP_des_ede3_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  // With padding off, the output is as long as the input, and the input must be a multiple of 8
  // bytes. OpenSSL's default padding would add a block on encryption and strip bytes on
  // decryption, which would upset both the MACs and the cryptograms.
  EVP_CIPHER_CTX_set_padding(c, 0);
  Bytes out(in.size() + 8);
  int n = 0, m = 0;
  EVP_CipherUpdate(c, out.data(), &n, in.data(), int(in.size()));
  EVP_CipherFinal_ex(c, out.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(size_t(n + m));
  return out;
}

// The 80 marker is added even when the data is already aligned, so the end of the data can be
// found again: 5 bytes become 8, and 8 bytes become 16. Secure messaging uses this padding for
// MACs and for encryption.
Bytes pad2(Bytes d) {
  d.push_back(0x80);
  while (d.size() % 8) d.push_back(0);
  return d;
}
// Zeros only, and nothing at all for aligned or empty input. The administrative MAC uses this
// form, while secure messaging uses pad2; swapping them gives a different MAC.
Bytes pad1(Bytes d) {
  while (d.size() % 8) d.push_back(0);
  return d;
}

// ISO/IEC 9797-1 MAC algorithm 1 over 3DES: the last block of a CBC
// encryption from a zero IV.
Bytes cbcMac(const Bytes& key, const Bytes& padded) {
  // The input must hold at least one whole block, since the last 8 bytes of the result are taken
  // as the MAC.
  Bytes c = des3(key, Bytes(8, 0), padded, true);
  return Bytes(c.end() - 8, c.end());
}

// Only the first 24 of the 48 key bytes, the half that computes administrative MACs. The second
// half encrypts a new key, as ChangeAppletKey shows.
Bytes adminKey() { return Bytes(vxj_defaultAppletKey, vxj_defaultAppletKey + 24); }

// ---- the card ----------------------------------------------------------------------

struct Resp {
  Bytes data;
  uint16_t sw = 0;
};

// Owns one simulator context for the length of a test. The helpers below build commands in the
// card's TLV format and mostly return just the status word, so a test can chain steps and check
// each one. The card keeps state between calls: selected applet, current file, pending challenge
// and granted proofs.
class Card {
 public:
  // EXPECT is used because the ASSERT macros return from the function with a value-less return,
  // which a constructor does not permit.
  explicit Card(uint32_t memory = 8192) { EXPECT_EQ(vxjSimulateInit(memory, &s), 0UL); }
  ~Card() { vxjSimulateFree(s); }
  // A copy would free the same context twice.
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  Resp raw(const Bytes& cmd, unsigned long capacity = 320) {
    Bytes out(capacity);
    // The length goes in as the room in the buffer and comes back as the bytes written, status
    // word included. The default of 320 leaves 318 bytes for data.
    unsigned long len = capacity;
    EXPECT_EQ(vxjSimulateApdu(s, cmd.data(), cmd.size(), out.data(), &len), 0UL);
    Resp r;
    // An answer too short for a status word leaves sw at 0, a value that no test here expects, so
    // the caller's comparison fails.
    if (len < 2) return r;
    r.sw = uint16_t(out[len - 2] << 8 | out[len - 1]);
    r.data.assign(out.begin(), out.begin() + long(len - 2));
    return r;
  }
  // A short command; le < 0: no Le field.
  Resp send(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data = {}, int le = -1) {
    return raw(build(cla, ins, p1, p2, data, le));
  }
  // Without data there is no Lc at all. Negative le leaves Le out; otherwise one byte is added,
  // even after an extended Lc. A caller that needs a two-byte Le passes -1 and appends it, as
  // GeneratedKeys does.
  static Bytes build(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, int le) {
    Bytes c{cla, ins, p1, p2};
    if (!data.empty()) {
      // Data over 255 bytes gets a three-byte Lc: 260 bytes are announced as 00 01 04.
      if (data.size() <= 255 && le <= 256) {
        c.push_back(uint8_t(data.size()));
      } else {
        c.push_back(0);
        c.push_back(uint8_t(data.size() >> 8));
        c.push_back(uint8_t(data.size()));
      }
      c.insert(c.end(), data.begin(), data.end());
    }
    // Both 0 and 256 come out as the byte 00, which a short command reads as 256.
    if (le >= 0) c.push_back(uint8_t(le));
    return c;
  }

  uint16_t select() { return send(0x00, 0xA4, 0x04, 0x00, hex("A0 00 00 0B 7C 02 02"), 0).sw; }
  // P1 0 fetches the challenge for administrative MACs and external authentication. The one for
  // secure messaging is fetched with P1 1, in the VxjSimSm fixture.
  Bytes challenge(int n = 8) {
    Resp r = send(0x80, 0x17, 0x00, 0x00, {}, n);
    EXPECT_EQ(r.sw, 0x9000);
    return r.data;
  }
  // An administrative command: data, then 0D 08 and the MAC over header,
  // Lc, data and a fresh challenge.
  uint16_t admin(uint8_t ins, const Bytes& data, const Bytes& key, bool fetchChallenge = true, bool spoil = false) {
    // With fetchChallenge false, the MAC is computed over eight zero bytes and the card has been
    // asked for no challenge, which tests the refusal of a command without one.
    Bytes ch = fetchChallenge ? challenge() : Bytes(8, 0);
    // Lc is part of the MAC input, so it must already count the ten bytes of tag, length and MAC
    // that are appended afterwards.
    const uint8_t lc = uint8_t(data.size() + 10);
    // The challenge stands where the MAC will be in the command sent. For format with five AC
    // bytes, data is 7 bytes and Lc is 17, so the input is 5 + 7 + 2 + 8 = 22 bytes, padded to 24.
    Bytes input = cat({Bytes{0x80, ins, 0, 0, lc}, data, Bytes{0x0D, 0x08}, ch});
    Bytes m = cbcMac(key, pad1(input));
    if (spoil) m[0] ^= 1;
    return send(0x80, ins, 0, 0, cat({data, Bytes{0x0D, 0x08}, m})).sw;
  }
  uint16_t format(const Bytes& rootAc = hex("00 00 00 00 00")) {
    return admin(0x02, tlv(0x04, rootAc), adminKey());
  }
  // Selected and formatted with an open master file.
  void ready() {
    // Selection must come first, as the card answers 6D00 to its commands until the applet is
    // selected. A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(select(), 0x9000);
    ASSERT_EQ(format(), 0x9000);
  }
  // P1 1 makes the new file current, and a new directory becomes the place where later files are
  // created. P1 0 creates the file and leaves the selection alone, which the tests use to put
  // several files side by side.
  uint16_t createFile(uint8_t type, uint16_t id, uint16_t size, const Bytes& ac = hex("00 00 00 00 00"),
                      const Bytes& sm = {}, const Bytes& init = {}, uint8_t p1 = 1) {
    Bytes d = cat({tlv(0x01, {type}), tlv(0x02, word(id)), tlv(0x03, word(size)), tlv(0x04, ac)});
    // Empty arrays are left out of the command instead of being sent with length 0, so the card
    // fills in its own defaults.
    if (!sm.empty()) d = cat({d, tlv(0x05, sm)});
    if (!init.empty()) d = cat({d, tlv(0x10, init)});
    return send(0x80, 0x16, p1, 0x00, d).sw;
  }
  uint16_t createObject(const Bytes& tlvs) { return send(0x80, 0x06, 0, 0, tlvs).sw; }
  // Creates a test object that is proved by a 3DES answer to a challenge. The low four bits of
  // flags set the number of tries, 3 for 0x13, and 0x10 shares the object with the directories
  // below. A non-zero uses limits how often one proof can be spent.
  uint16_t mac3Test(uint8_t id, const Bytes& key, uint8_t flags = 0x10, uint16_t uses = 0) {
    Bytes d = cat({tlv(0x18, {0}), tlv(0x19, {id}), tlv(0x1A, hex("03 00 00")), tlv(0x06, {flags}),
                   tlv(0x04, hex("00 FF 00 FF FF 00")), tlv(0x10, key)});
    if (uses) d = cat({d, tlv(0x1D, word(uses))});
    return createObject(d);
  }
  // alg 3 makes a MAC key and 4 an encryption key. The second algorithm byte gives the direction:
  // 2 for commands coming in, 1 for responses going out.
  uint16_t smKey(uint8_t id, uint8_t alg, bool in, const Bytes& key) {
    return createObject(cat({tlv(0x18, {1}), tlv(0x1A, {alg, uint8_t(in ? 2 : 1), 0}), tlv(0x19, {id}),
                             tlv(0x06, {0x10}), tlv(0x04, hex("00")), tlv(0x10, key)}));
  }
  // The answer is the fresh 8-byte challenge encrypted as one block under the object's key. Each
  // call fetches its own challenge because the card accepts one only once.
  uint16_t extAuth(uint8_t id, const Bytes& key, bool right = true) {
    Bytes ch = challenge();
    Bytes ans = des3(key, Bytes(8, 0), ch, true);
    // Changes one byte of the answer and leaves its length valid, so the card counts a failed try
    // instead of rejecting the format.
    if (!right) ans[7] ^= 0x55;
    return send(0x80, 0x11, 0x00, id, tlv(0x10, ans)).sw;
  }
  // The path starts below the master file wherever the current directory is, and does not include
  // 3F00 itself. P2 0C asks for no file information in return.
  uint16_t selectPath(const Bytes& path) { return send(0x00, 0xA4, 0x08, 0x0C, path).sw; }
  // le caps the bytes returned, and 0 stands for 256. The offset goes in tag 0E and not in P1 and
  // P2, which stay 0.
  Resp read(uint16_t offset, int le) { return send(0x80, 0x18, 0, 0, tlv(0x0E, word(offset)), le); }
  // The answer repeats the tag and length before the value, so expected data starts with the tag
  // asked for.
  Resp getData(uint8_t tag) { return send(0x00, 0xCA, 0x01, tag, {}, 0); }

  VxjSimContext* s = nullptr;
};

// ---- entry, selection and challenges ---------------------------------------------

TEST(VxjSimEntry, ArgumentsAndAtr) {
  EXPECT_EQ(vxjSimulateInit(1024, nullptr), 0xFFFF0004UL);
  // A made-up non-null pointer, never followed: the check after the failed call shows that it is
  // set to null.
  VxjSimContext* s = reinterpret_cast<VxjSimContext*>(1);
  EXPECT_EQ(vxjSimulateInit(65000, &s), 0xFFFF0004UL);  // 65536 once rounded
  EXPECT_EQ(s, nullptr);
  // 1000 bytes become 1024, which tag 13 reports at the end of this test as 04 00.
  Card card(1000);
  unsigned char atr[36];
  unsigned long len = 0;
  EXPECT_EQ(vxjSimulateATR(card.s, atr, &len), 0UL);
  EXPECT_EQ(Bytes(atr, atr + len), hex("3B D5 18 00 81 31 FE 7D 80 73 C8 21 10 F4"));
  EXPECT_EQ(vxjSimulateATR(card.s, nullptr, &len), 0xE1UL);
  EXPECT_EQ(vxjSimulateATR(card.s, atr, nullptr), 0xE1UL);
  EXPECT_EQ(vxjSimulateReset(nullptr), 0xFFFF0004UL);
  unsigned char out[2];
  // One byte has no room for the two status bytes. The next call has room, but its 3-byte command
  // is shorter than a header.
  unsigned long outLen = 1;
  const unsigned char cmd[4] = {0x80, 0x1C, 0, 0};
  EXPECT_EQ(vxjSimulateApdu(card.s, cmd, 4, out, &outLen), 0xFFFF0004UL);
  outLen = 2;
  EXPECT_EQ(vxjSimulateApdu(card.s, cmd, 3, out, &outLen), 0xFFFF0004UL);
  EXPECT_EQ(vxjSimulateApdu(nullptr, cmd, 4, out, &outLen), 0xFFFF0004UL);
  // The memory size is rounded up to a multiple of 1024.
  ASSERT_EQ(card.select(), 0x9000);
  EXPECT_EQ(card.getData(0x13).data, hex("13 02 04 00"));
}

TEST(VxjSimEntry, AppletSelection) {
  Card card;
  // Before selection every applet command gets 6D00. The failed selections below separate a wrong
  // AID (6A80), a wrong class byte (6E00) and a wrong P2 (6B00).
  EXPECT_EQ(card.read(0, 16).sw, 0x6D00);
  EXPECT_EQ(card.getData(0x11).sw, 0x6D00);
  EXPECT_EQ(card.send(0x00, 0xA4, 0x04, 0x00, hex("A0 00 00 0B 7C 02 03"), 0).sw, 0x6A80);
  EXPECT_EQ(card.send(0x80, 0xA4, 0x04, 0x00, hex("A0 00 00 0B 7C 02 02"), 0).sw, 0x6E00);
  EXPECT_EQ(card.send(0x00, 0xA4, 0x04, 0x0C, hex("A0 00 00 0B 7C 02 02"), 0).sw, 0x6B00);
  EXPECT_EQ(card.select(), 0x9000);
  Resp r = card.getData(0x11);
  EXPECT_EQ(r.sw, 0x9000);
  EXPECT_EQ(r.data, hex("11 04 01 01 00 00"));
  EXPECT_EQ(card.getData(0x31).data, hex("31 07 A0 00 00 0B 7C 02 02"));
  EXPECT_EQ(card.getData(0x16).data, hex("16 01 00"));
  EXPECT_EQ(card.getData(0x08).sw, 0x6701);  // no file tree yet
  EXPECT_EQ(card.getData(0x06).sw, 0x6B00);
  EXPECT_EQ(card.getData(0x32).sw, 0x6B00);
  EXPECT_EQ(card.send(0x80, 0x04, 0, 0).sw, 0x6D00);  // WIPE
  EXPECT_EQ(card.send(0x80, 0x14, 0, 0).sw, 0x6D00);
  EXPECT_EQ(card.send(0x80, 0x0E, 0, 0).sw, 0x6706);  // SET OBJECT
  EXPECT_EQ(card.send(0x80, 0x1D, 0, 0).sw, 0x9000);  // CLEAR MEMORY
  // A reset deselects the applet and keeps everything else.
  EXPECT_EQ(card.send(0x80, 0x1B, 0, 0, tlv(0x10, hex("01 02 03"))).sw, 0x9000);
  EXPECT_EQ(vxjSimulateReset(card.s), 0UL);
  EXPECT_EQ(card.getData(0x11).sw, 0x6D00);
  EXPECT_EQ(card.select(), 0x9000);
  EXPECT_EQ(card.send(0x80, 0x1C, 0, 0, {}, 0).data, hex("10 03 01 02 03"));
  // A malformed command (6 bytes, P3 0).
  EXPECT_EQ(card.raw(hex("80 1C 00 00 00 00")).sw, 0x6A80);
}

TEST(VxjSimEntry, ConfigurationBlockAndVolatileData) {
  Card card;
  ASSERT_EQ(card.select(), 0x9000);
  Resp r = card.getData(0x07);
  ASSERT_EQ(r.sw, 0x9000);
  ASSERT_EQ(r.data.size(), 2u + 0x4B);
  EXPECT_EQ(r.data[0], 0x07);
  EXPECT_EQ(r.data[1], 0x4B);
  EXPECT_EQ(Bytes(r.data.begin() + 12, r.data.begin() + 18), hex("03 04 00 00 00 01"));
  // The name's field has its tag 07 at offset 31 and its length 20 at 32, so the value begins at
  // 33. The 16 characters are followed by a zero at offset 49.
  const std::string name(r.data.begin() + 33, r.data.begin() + 33 + 16);
  EXPECT_EQ(r.data[31], 0x07);
  EXPECT_EQ(r.data[32], 0x20);
  EXPECT_EQ(r.data[33 + 16], 0);
  EXPECT_EQ(name, "jcSimulatorToken");
  EXPECT_EQ(Bytes(r.data.end() - 3, r.data.end()), hex("0B 01 01"));
  EXPECT_EQ(card.send(0x80, 0x1C, 0, 0, {}, 0).data, hex("10 00"));
  EXPECT_EQ(card.send(0x80, 0x1B, 0, 0, tlv(0x11, hex("01"))).sw, 0x6A80);
  // The TLV promises five bytes and only one follows.
  EXPECT_EQ(card.send(0x80, 0x1B, 0, 0, hex("10 05 01")).sw, 0x6A80);  // not whole TLVs
  EXPECT_EQ(card.getData(0x2F).data, hex("2F 02 01 05"));
  EXPECT_EQ(card.getData(0x17).data, hex("17 01 01"));
}

TEST(VxjSimChallenge, Lengths) {
  Card card;
  ASSERT_EQ(card.select(), 0x9000);
  // With P1 1 a length of 7 is too short and 8 is accepted. With P1 0 the upper limit is tested:
  // 32 bytes are given and 33 refused.
  EXPECT_EQ(card.send(0x80, 0x17, 0x01, 0x00, {}, 7).sw, 0x6709);
  EXPECT_EQ(card.send(0x80, 0x17, 0x00, 0x00, {}, 33).sw, 0x6706);
  EXPECT_EQ(card.send(0x80, 0x17, 0x02, 0x00, {}, 8).sw, 0x6B00);
  EXPECT_EQ(card.send(0x80, 0x17, 0x00, 0x01, {}, 8).sw, 0x6B00);
  EXPECT_EQ(card.send(0x00, 0x17, 0x00, 0x00, {}, 8).sw, 0x6E00);
  Resp a = card.send(0x80, 0x17, 0x01, 0x00, {}, 8);
  Resp b = card.send(0x80, 0x17, 0x00, 0x00, {}, 32);
  EXPECT_EQ(a.sw, 0x9000);
  EXPECT_EQ(a.data.size(), 8u);
  EXPECT_EQ(b.data.size(), 32u);
  // A response longer than Le: 6C00.
  EXPECT_EQ(card.send(0x80, 0x1C, 0, 0, {}, 1).sw, 0x6C00);
}

// ---- administrative MAC and the applet key ------------------------------------------

TEST(VxjSimAdmin, FormatNeedsChallengeAndMac) {
  Card card;
  ASSERT_EQ(card.select(), 0x9000);
  EXPECT_EQ(card.admin(0x02, tlv(0x04, hex("00")), adminKey(), false), 0x6985);
  // The MAC must be the last TLV.
  Bytes ch = card.challenge();
  // The challenge just fetched is still pending, so the refusal can only come from the order of
  // the TLVs and not from a missing challenge.
  EXPECT_EQ(card.send(0x80, 0x02, 0, 0, cat({hex("0D 08 0000000000000000"), tlv(0x04, hex("00"))})).sw, 0x6A80);
  EXPECT_EQ(card.format(), 0x9000);
  EXPECT_EQ(card.getData(0x16).data, hex("16 01 01"));
  // A card that already has a file tree cannot be formatted again; it must first be erased, as
  // RetryCounterBlocksTheKey does.
  EXPECT_EQ(card.format(), 0x6701);
  EXPECT_EQ(card.getData(0x0C).data, hex("0C 03 01 3F 00"));
}

TEST(VxjSimAdmin, RetryCounterBlocksTheKey) {
  Card card;
  ASSERT_EQ(card.select(), 0x9000);
  // The applet key starts with five tries. Each pass fetches a good challenge and flips one MAC
  // bit, so all five failures count.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(card.admin(0x02, tlv(0x04, hex("00")), adminKey(), true, true), 0x6705);
  // Even the right MAC is refused now, with 6983 instead of 6705.
  EXPECT_EQ(card.admin(0x02, tlv(0x04, hex("00")), adminKey()), 0x6983);
  // A correct MAC before the counter runs out restores it.
  Card other;
  ASSERT_EQ(other.select(), 0x9000);
  // Four failures leave one try, which the correct format below uses.
  for (int i = 0; i < 4; ++i) other.admin(0x02, tlv(0x04, hex("00")), adminKey(), true, true);
  EXPECT_EQ(other.format(), 0x9000);
  ASSERT_EQ(other.admin(0x05, {}, adminKey()), 0x9000);  // ERASE FILES
  // Four more failures make eight in all. They get 6705 and not 6983 only because the successful
  // commands between put the counter back to five.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(other.admin(0x02, {}, adminKey(), true, true), 0x6705);
  EXPECT_EQ(other.format(), 0x9000);
}

TEST(VxjSimAdmin, ChangeAppletKey) {
  Card card;
  ASSERT_EQ(card.select(), 0x9000);
  // All 48 bytes are needed here: bytes 0 to 23 for the MAC and 24 to 47 for encrypting the
  // replacement.
  Bytes oldKey(vxj_defaultAppletKey, vxj_defaultAppletKey + 48);
  Bytes newKey(48);
  for (int i = 0; i < 48; ++i) newKey[i] = uint8_t(0xA0 + i);
  Bytes iv = hex("0102030405060708");
  // The new key travels encrypted under the second half of the old one, and the command is
  // authenticated with the first half. Both halves change together, so the next call must be given
  // the complete key that is now in force.
  auto change = [&](const Bytes& from, const Bytes& to) {
    Bytes crypt = des3(Bytes(from.begin() + 24, from.end()), iv, to, true);
    return card.admin(0x10, cat({tlv(0x10, crypt), tlv(0x22, iv)}), Bytes(from.begin(), from.begin() + 24));
  };
  // The MAC is right, so 6A80 comes from the missing tag 22.
  EXPECT_EQ(card.admin(0x10, tlv(0x10, Bytes(48)), adminKey()), 0x6A80);  // no IV
  ASSERT_EQ(change(oldKey, newKey), 0x9000);
  EXPECT_EQ(card.format(), 0x6705);  // the default key no longer works
  EXPECT_EQ(card.admin(0x02, tlv(0x04, hex("00 00")), Bytes(newKey.begin(), newKey.begin() + 24)), 0x9000);
  // A further change decrypts with bytes 24 to 47 of the new key.
  Bytes third(48, 0x5A);
  ASSERT_EQ(change(newKey, third), 0x9000);
  EXPECT_EQ(card.admin(0x05, {}, Bytes(third.begin(), third.begin() + 24)), 0x9000);
}

// ---- file tree -------------------------------------------------------------------------

TEST(VxjSimFiles, CreateSelectAndList) {
  Card card;
  card.ready();
  EXPECT_EQ(card.createFile(2, 0x3F00, 10), 0x6A80);
  EXPECT_EQ(card.createFile(2, 0x0000, 10), 0x6A80);
  EXPECT_EQ(card.createFile(1, 0x1000, 0, hex("00"), {}, hex("01")), 0x6A80);  // directory with contents
  EXPECT_EQ(card.createFile(2, 0x1000, 2, hex("00"), {}, hex("010203")), 0x6A80);
  EXPECT_EQ(card.createFile(2, 0x1000, 10, hex("00 00 00 00 00 00")), 0x6A80);  // AC position 5 not FF
  // Fourteen bytes put the 01 at position 13, counted from 0, where the card accepts no key id.
  EXPECT_EQ(card.createFile(2, 0x1000, 10, hex("00"), hex("00000000 00000000 00000000 00 01")), 0x6A80);
  // P1 0 keeps the selection unchanged while twelve files are created next to each other in the
  // master file.
  for (uint16_t id = 1; id <= 12; ++id) ASSERT_EQ(card.createFile(2, id, 4, hex("00"), {}, {}, 0), 0x9000);
  EXPECT_EQ(card.createFile(2, 0x0005, 4, hex("00"), {}, {}, 0), 0x6703);
  ASSERT_EQ(card.createFile(1, 0x2000, 0, hex("00 00 00 00 00"), {}, {}, 0), 0x9000);
  // The object lies in the same directory as the files, so the listings below would show it if
  // they included objects. It also shows that a logical object can be created while the ids it
  // names, 1 and 2, do not exist.
  ASSERT_EQ(card.createObject(cat({tlv(0x18, {0}), tlv(0x19, {7}), tlv(0x1A, hex("02 00 00")), tlv(0x10, hex("01 02 00"))})),
            0x9000);
  // 13 files; Le 25 takes 10 ids.
  Resp r = card.send(0x80, 0x01, 0, 0, {}, 25);
  ASSERT_EQ(r.sw, 0x9000);
  // The id list has a 2-byte header and the trailer takes 3 bytes, so Le 25 leaves 20 bytes, or
  // ten ids. The trailer's last byte is 01 because three entries remain.
  ASSERT_EQ(r.data.size(), 2u + 20 + 3);
  EXPECT_EQ(r.data[0], 0x0A);
  EXPECT_EQ(r.data[1], 20);
  EXPECT_EQ(Bytes(r.data.end() - 3, r.data.end()), hex("0B 01 01"));
  // Tag 09 holds the index to start from. Index 10 of 13 entries leaves 000B, 000C and 2000, and
  // the trailer changes to 00 as the list is complete.
  r = card.send(0x80, 0x01, 0, 0, tlv(0x09, word(10)), 25);
  EXPECT_EQ(r.data, hex("0A 06 000B 000C 2000 0B 01 00"));
  r = card.send(0x80, 0x01, 1, 0, {}, 0);
  EXPECT_EQ(r.data, hex("0A 02 2000 0B 01 00"));
  // The start index counts entries after the filter. P1 2 lists only the twelve plain files, so
  // index 11 is the last of them, 000C.
  EXPECT_EQ(card.send(0x80, 0x01, 2, 0, tlv(0x09, word(11)), 0).data, hex("0A 02 000C 0B 01 00"));
  EXPECT_EQ(card.send(0x80, 0x01, 3, 0, {}, 0).sw, 0x6B00);
  EXPECT_EQ(card.send(0x80, 0x01, 0, 0, tlv(0x09, hex("01")), 0).sw, 0x6A80);

  // Selection by every form.
  r = card.send(0x00, 0xA4, 0x02, 0x04, word(0x0003), 0);
  // The file was created with one AC byte and no key array. The answer shows what the card filled
  // in: FF for the seven missing conditions and 00 for all sixteen key positions.
  EXPECT_EQ(r.data, hex("01 01 02 02 02 0003 03 02 0004 04 08 00FFFFFFFFFFFFFF 05 10 00000000000000000000000000000000"));
  EXPECT_EQ(card.getData(0x0C).data, hex("0C 03 02 0003"));
  // P1 1 looks for directories only, so the existing plain file 0003 is not found.
  EXPECT_EQ(card.send(0x00, 0xA4, 0x01, 0x0C, word(0x0003)).sw, 0x6A82);
  EXPECT_EQ(card.send(0x00, 0xA4, 0x01, 0x0C, word(0x2000)).sw, 0x9000);
  EXPECT_EQ(card.getData(0x08).data, hex("08 02 2000"));
  EXPECT_EQ(card.send(0x00, 0xA4, 0x03, 0x0C).sw, 0x9000);
  // The master file has no parent, so a second step up fails.
  EXPECT_EQ(card.send(0x00, 0xA4, 0x03, 0x0C).sw, 0x6A82);
  EXPECT_EQ(card.selectPath(hex("2000")), 0x9000);
  // P1 9 searches from the current directory, now 2000, and 0001 lies in the master file. P1 8 in
  // the next call starts at the top and finds it.
  EXPECT_EQ(card.send(0x00, 0xA4, 0x09, 0x0C, hex("0001")).sw, 0x6A82);
  EXPECT_EQ(card.selectPath(hex("0001")), 0x9000);
  EXPECT_EQ(card.selectPath(hex("00")), 0x6A80);
  EXPECT_EQ(card.send(0x00, 0xA4, 0x05, 0x0C).sw, 0x6B00);
  EXPECT_EQ(card.send(0x00, 0xA4, 0x00, 0x00).sw, 0x6B00);
  EXPECT_EQ(card.send(0x00, 0xA4, 0x00, 0x0C).sw, 0x9000);
  EXPECT_EQ(card.getData(0x0C).data, hex("0C 03 01 3F00"));
  // Objects are listed by LIST OBJECTS, never by DIRECTORY.
  EXPECT_EQ(card.send(0x80, 0x03, 0, 0, {}, 0).data, hex("0A 01 07"));
}

TEST(VxjSimFiles, ReadUpdateResizeDelete) {
  Card card;
  card.ready();
  Bytes init(100);
  for (int i = 0; i < 100; ++i) init[i] = uint8_t(i);
  // Only 60 of the 100 bytes are supplied; the read below shows that the card fills the remaining
  // 40 with zeros.
  ASSERT_EQ(card.createFile(2, 0x0101, 100, hex("00 00 00 00 00"), {}, Bytes(init.begin(), init.begin() + 60)), 0x9000);
  Resp r = card.read(0, 0);
  EXPECT_EQ(r.sw, 0x9000);
  EXPECT_EQ(r.data, cat({Bytes(init.begin(), init.begin() + 60), Bytes(40, 0)}));
  // An offset equal to the file size is a valid read of nothing. One further, at 101, is an error.
  r = card.read(100, 0);
  EXPECT_EQ(r.sw, 0x9000);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(card.read(101, 0).sw, 0x6704);
  EXPECT_EQ(card.read(10, 5).data, hex("0A0B0C0D0E"));  // as many as Le allows
  EXPECT_EQ(card.send(0x80, 0x18, 0, 0, tlv(0x0E, hex("01")), 0).sw, 0x6A80);
  // Offset 95 plus 10 bytes ends at 105, past the file's 100. The read that follows proves that
  // the part that would have fitted was not written either.
  EXPECT_EQ(card.send(0x80, 0x15, 0, 0, cat({tlv(0x0E, word(95)), tlv(0x10, Bytes(10, 0xEE))})).sw, 0x6704);
  EXPECT_EQ(card.read(90, 10).data, Bytes(10, 0));
  EXPECT_EQ(card.send(0x80, 0x15, 0, 0, cat({tlv(0x0E, word(60)), tlv(0x10, Bytes(init.begin() + 60, init.end()))})).sw,
            0x9000);
  EXPECT_EQ(card.read(0, 0).data, init);
  EXPECT_EQ(card.send(0x80, 0x15, 0, 0, tlv(0x0E, word(60))).sw, 0x6A80);  // no data
  // Resize keeps the prefix and moves the file to the end of the listing.
  ASSERT_EQ(card.createFile(2, 0x0102, 4, hex("00"), {}, {}, 0), 0x9000);
  EXPECT_EQ(card.send(0x80, 0x1A, 0, 0, tlv(0x03, word(0))).sw, 0x6A80);
  // The file with id 0101 is still the current one because 0102 was created with P1 0.
  EXPECT_EQ(card.send(0x80, 0x1A, 0, 0, tlv(0x03, word(50))).sw, 0x9000);
  EXPECT_EQ(card.read(0, 0).data, Bytes(init.begin(), init.begin() + 50));
  EXPECT_EQ(card.send(0x80, 0x01, 0, 0, {}, 0).data, hex("0A 04 0102 0101 0B 01 00"));
  // Free memory: every node costs its size + 16.
  EXPECT_EQ(card.getData(0x14).data, cat({hex("14 02"), word(8192 - 16 - (4 + 16) - (50 + 16))}));
  // Delete: a directory with a file is refused, one with only objects goes.
  ASSERT_EQ(card.createFile(1, 0x2000, 0, hex("00 00 00 00 00")), 0x9000);
  ASSERT_EQ(card.createFile(2, 0x2001, 4, hex("00 00"), {}, {}, 0), 0x9000);
  // This directory is created inside 2000 and becomes current, so the object below lands in 2100.
  // The step up afterwards returns to 2000, where the deletions are tried.
  ASSERT_EQ(card.createFile(1, 0x2100, 0, hex("00 00 00 00 00")), 0x9000);
  ASSERT_EQ(card.mac3Test(0x11, Bytes(24, 1)), 0x9000);
  ASSERT_EQ(card.send(0x00, 0xA4, 0x03, 0x0C).sw, 0x9000);
  EXPECT_EQ(card.send(0x00, 0xE4, 0, 0, word(0x2001)).sw, 0x9000);
  EXPECT_EQ(card.send(0x00, 0xE4, 0, 0, word(0x2001)).sw, 0x6A82);
  ASSERT_EQ(card.createFile(2, 0x2001, 4, hex("00 00"), {}, {}, 0), 0x9000);
  ASSERT_EQ(card.send(0x00, 0xA4, 0x03, 0x0C).sw, 0x9000);
  // 2001 has been created again inside 2000, which makes the directory non-empty.
  EXPECT_EQ(card.send(0x00, 0xE4, 0, 0, word(0x2000)).sw, 0x6985);
  EXPECT_EQ(card.send(0x00, 0xE4, 0, 0, hex("2000 00")).sw, 0x6700);
  ASSERT_EQ(card.selectPath(hex("2000")), 0x9000);
  EXPECT_EQ(card.send(0x00, 0xE4, 0, 0, word(0x2001)).sw, 0x9000);
  EXPECT_EQ(card.send(0x00, 0xE4, 0, 0, word(0x2100)).sw, 0x9000);  // holds only an object
  ASSERT_EQ(card.send(0x00, 0xA4, 0x03, 0x0C).sw, 0x9000);
  EXPECT_EQ(card.send(0x00, 0xE4, 0, 0, word(0x2000)).sw, 0x9000);
  // ERASE FILES only at the master file.
  ASSERT_EQ(card.createFile(1, 0x3000, 0, hex("00 00 00 00 00")), 0x9000);
  // The directory just created is current, so the correct MAC does not help: the command is tied
  // to the place as well as to the key.
  EXPECT_EQ(card.admin(0x05, {}, adminKey()), 0x6985);
  ASSERT_EQ(card.send(0x00, 0xA4, 0x00, 0x0C).sw, 0x9000);
  EXPECT_EQ(card.admin(0x05, {}, adminKey()), 0x9000);
  EXPECT_EQ(card.getData(0x16).data, hex("16 01 00"));
  EXPECT_EQ(card.read(0, 0).sw, 0x6701);
  EXPECT_EQ(card.format(), 0x9000);
}

TEST(VxjSimFiles, DirectoryDepthAndPath) {
  Card card;
  card.ready();
  Bytes path;
  // Each new directory becomes current, so the chain grows by one level per pass: 31 levels and
  // the master file make 32. The path collects two bytes per level, 62 in the end.
  for (uint16_t level = 1; level <= 31; ++level) {
    ASSERT_EQ(card.createFile(1, uint16_t(0x1000 + level), 0, hex("00 00 00 00 00")), 0x9000) << level;
    path = cat({path, word(uint16_t(0x1000 + level))});
  }
  // The tree holds at most 32 levels of directories, the master file included.
  EXPECT_EQ(card.createFile(1, 0x2000, 0, hex("00 00 00 00 00")), 0x6A80);
  // The depth limit concerns directories only; a plain file can still be created in the deepest
  // one.
  EXPECT_EQ(card.createFile(2, 0x2000, 4, hex("00 00 00 00 00")), 0x9000);
  EXPECT_EQ(card.getData(0x08).data, cat({Bytes{0x08, uint8_t(path.size())}, path}));
  ASSERT_EQ(card.send(0x00, 0xA4, 0x00, 0x0C).sw, 0x9000);
  EXPECT_EQ(card.selectPath(path), 0x9000);
  EXPECT_EQ(card.getData(0x0C).data, hex("0C 03 01 101F"));
}

TEST(VxjSimFiles, AdminFileReplacesArrays) {
  Card card;
  card.ready();
  ASSERT_EQ(card.createFile(2, 0x0101, 8, hex("00 00 00 00 00")), 0x9000);
  EXPECT_EQ(card.send(0x80, 0x0A, 0, 0, tlv(0x06, hex("00"))).sw, 0x6A80);
  // Six conditions reach position 5, which must stay FF in a file.
  EXPECT_EQ(card.send(0x80, 0x0A, 0, 0, tlv(0x04, hex("00 00 00 00 00 00"))).sw, 0x6A80);
  ASSERT_EQ(card.send(0x80, 0x0A, 0, 0, tlv(0x04, hex("FF 00 00 00 00"))).sw, 0x9000);
  EXPECT_EQ(card.read(0, 0).sw, 0x6982);
  // The information is 01 L type (3 bytes), 02 L id (4), 03 L size (4) and the header 04 08, so
  // index 13 is the first access condition.
  EXPECT_EQ(card.send(0x00, 0xA4, 0x02, 0x04, word(0x0101), 0).data[13], 0xFF);
  // A short secure-messaging array leaves the other positions without a key.
  ASSERT_EQ(card.send(0x80, 0x0A, 0, 0, cat({tlv(0x04, hex("00 00 00 00 00")), tlv(0x05, hex("00"))})).sw, 0x9000);
  EXPECT_EQ(card.read(0, 0).sw, 0x9000);
  // No further ADMIN FILE once position 4 says never.
  ASSERT_EQ(card.send(0x80, 0x0A, 0, 0, tlv(0x04, hex("00 00 00 00 FF"))).sw, 0x9000);
  // The refusal comes from the file's own condition, so this file can no longer be opened up again
  // through ADMIN FILE.
  EXPECT_EQ(card.send(0x80, 0x0A, 0, 0, tlv(0x04, hex("00"))).sw, 0x6982);
}

// ---- test objects (PINs) ------------------------------------------------------------------

TEST(VxjSimSecurity, AccessConditionWithTestObject) {
  Card card;
  card.ready();
  Bytes pin(24);
  for (int i = 0; i < 24; ++i) pin[i] = uint8_t(3 * i + 1);
  // The object is created in the master file, above the directory that uses it. The last argument
  // lets each proof pay for one protected access.
  ASSERT_EQ(card.mac3Test(0x11, pin, 0x10, 1), 0x9000);
  ASSERT_EQ(card.createFile(1, 0x2000, 0, hex("00 00 00 00 00")), 0x9000);
  ASSERT_EQ(card.createFile(2, 0x2001, 8, hex("11 00 00 00 00"), {}, hex("0102030405060708")), 0x9000);
  EXPECT_EQ(card.read(0, 0).sw, 0x6982);
  // After a refused command, tag 1B names the object whose proof was missing. Tag 20 lists the
  // objects that are proved at present.
  EXPECT_EQ(card.getData(0x1B).data, hex("1B 01 11"));
  EXPECT_EQ(card.getData(0x20).data, hex("20 00"));
  EXPECT_EQ(card.extAuth(0x11, pin), 0x9000);
  EXPECT_EQ(card.getData(0x20).data, hex("20 01 11"));
  EXPECT_EQ(card.read(0, 0).data, hex("0102030405060708"));
  EXPECT_EQ(card.read(0, 0).sw, 0x6982);  // one use per authentication
  EXPECT_EQ(card.extAuth(0x11, pin), 0x9000);
  EXPECT_EQ(card.read(0, 0).sw, 0x9000);
  // The proof survives moving down, not leaving the object's directory.
  EXPECT_EQ(card.extAuth(0x11, pin), 0x9000);
  ASSERT_EQ(card.createFile(1, 0x2100, 0, hex("00 00 00 00 00")), 0x9000);
  EXPECT_EQ(card.getData(0x20).data, hex("20 01 11"));
  // A selection that fails must leave both the current directory and the proofs as they were; the
  // step up below relies on that.
  ASSERT_EQ(card.selectPath(hex("3000")), 0x6A82);
  ASSERT_EQ(card.send(0x00, 0xA4, 0x03, 0x0C).sw, 0x9000);  // to 2000
  EXPECT_EQ(card.getData(0x20).data, hex("20 01 11"));
  ASSERT_EQ(card.createObject(cat({tlv(0x18, {0}), tlv(0x19, {0x12}), tlv(0x1A, hex("03 00 00")), tlv(0x04, hex("00")),
                                   tlv(0x10, pin)})),
            0x9000);
  EXPECT_EQ(card.extAuth(0x12, pin), 0x9000);
  EXPECT_EQ(card.getData(0x20).data, hex("20 02 11 12"));
  ASSERT_EQ(card.send(0x00, 0xA4, 0x03, 0x0C).sw, 0x9000);  // to the master file: 12 is left behind
  EXPECT_EQ(card.getData(0x20).data, hex("20 01 11"));
  // Without a pending challenge, or a second time on one challenge: 6985.
  EXPECT_EQ(card.send(0x80, 0x11, 0x00, 0x11, tlv(0x10, Bytes(8))).sw, 0x6985);
  // The missing object is reported although no challenge is pending either, so the id is looked up
  // before the challenge.
  EXPECT_EQ(card.send(0x80, 0x11, 0x00, 0x44, tlv(0x10, Bytes(8))).sw, 0x6707);
  // RESET SECURITY clears the proof.
  EXPECT_EQ(card.send(0x80, 0x09, 0x01, 0x00).sw, 0x9000);
  EXPECT_EQ(card.getData(0x20).data, hex("20 00"));
}

TEST(VxjSimSecurity, RetryCounterAndUnblock) {
  Card card;
  card.ready();
  Bytes pin(24, 0x31), other(24, 0x32);
  ASSERT_EQ(card.mac3Test(0x11, pin, 0x13), 0x9000);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(card.extAuth(0x11, pin, false), 0x6300);
  EXPECT_EQ(card.extAuth(0x11, pin), 0x6983);
  // Tag 10 in the request lists the tags wanted, and the answer gives them in the same order. One
  // unknown tag, such as 07 below, refuses the whole request.
  Resp info = card.send(0x80, 0x07, 0x00, 0x11, tlv(0x10, hex("04 20 23 06")), 0);
  // The six conditions set by mac3Test are filled up to eight with FF. Tag 20 tells whether the
  // object is proved, 23 holds the tries left, here 0 after three failures, and 06 returns the
  // flags.
  EXPECT_EQ(info.data, hex("04 08 00 FF 00 FF FF 00 FF FF  20 01 00  23 01 00  06 01 13"));
  EXPECT_EQ(card.send(0x80, 0x07, 0x00, 0x11, tlv(0x10, hex("04 07")), 0).sw, 0x6A80);
  EXPECT_EQ(card.send(0x80, 0x13, 0x00, 0x11, tlv(0x10, Bytes(23, 0))).sw, 0x6A80);
  // The new key also restores the counter to 3, so a blocked object can be used again; the old key
  // no longer proves it.
  EXPECT_EQ(card.send(0x80, 0x13, 0x00, 0x11, tlv(0x10, other)).sw, 0x9000);
  EXPECT_EQ(card.send(0x80, 0x07, 0x00, 0x11, tlv(0x10, hex("23")), 0).data, hex("23 01 03"));
  EXPECT_EQ(card.extAuth(0x11, pin), 0x6300);
  // The wrong answer before this left two tries. The query below shows the success has put the
  // counter back to 3 and set the proof.
  EXPECT_EQ(card.extAuth(0x11, other), 0x9000);
  EXPECT_EQ(card.send(0x80, 0x07, 0x00, 0x11, tlv(0x10, hex("23 20")), 0).data, hex("23 01 03 20 01 01"));
  // Logical test objects: A and B, or A or B.
  ASSERT_EQ(card.mac3Test(0x12, pin), 0x9000);
  // The list of ids ends with the operator: 00 requires all the objects named, FF in the next
  // object requires only one.
  ASSERT_EQ(card.createObject(cat({tlv(0x18, {0}), tlv(0x19, {0x21}), tlv(0x1A, hex("02 00 00")), tlv(0x10, hex("11 12 00"))})),
            0x9000);
  ASSERT_EQ(card.createObject(cat({tlv(0x18, {0}), tlv(0x19, {0x22}), tlv(0x1A, hex("02 00 00")), tlv(0x10, hex("11 12 FF"))})),
            0x9000);
  ASSERT_EQ(card.createFile(2, 0x0A01, 1, hex("21"), {}, {}, 0), 0x9000);
  ASSERT_EQ(card.createFile(2, 0x0A02, 1, hex("22"), {}, {}, 0), 0x9000);
  ASSERT_EQ(card.selectPath(hex("0A02")), 0x9000);
  EXPECT_EQ(card.read(0, 0).sw, 0x9000);  // 11 granted: enough for OR
  ASSERT_EQ(card.selectPath(hex("0A01")), 0x9000);
  EXPECT_EQ(card.read(0, 0).sw, 0x6982);  // AND needs 12 too
  EXPECT_EQ(card.extAuth(0x12, pin), 0x9000);
  EXPECT_EQ(card.read(0, 0).sw, 0x9000);
  // P1 2 clears the proof of one object named in P2. A logical object holds no proof of its own;
  // clearing 12 instead makes the AND fail again.
  EXPECT_EQ(card.send(0x80, 0x09, 0x02, 0x21).sw, 0x6707);  // a logical object
  EXPECT_EQ(card.send(0x80, 0x09, 0x02, 0x12).sw, 0x9000);
  EXPECT_EQ(card.read(0, 0).sw, 0x6982);
}

TEST(VxjSimObjects, CreateChecks) {
  Card card;
  card.ready();
  const Bytes key(24, 7);
  // No flags are sent, so an object made this way is not shared with the directories below unless
  // a test adds tag 06 itself.
  auto mac3 = [&](uint8_t id) {
    return cat({tlv(0x18, {0}), tlv(0x19, {id}), tlv(0x1A, hex("03 00 00")), tlv(0x04, hex("00 00 00 00 00")),
                tlv(0x10, key)});
  };
  EXPECT_EQ(card.createObject(mac3(0)), 0x6A80);
  EXPECT_EQ(card.createObject(mac3(0xFF)), 0x6A80);
  EXPECT_EQ(card.createObject(mac3(0xEF)), 0x6A80);
  EXPECT_EQ(card.createObject(cat({tlv(0x18, {2}), tlv(0x19, {1}), tlv(0x1A, hex("03 00 00")), tlv(0x10, key)})), 0x6A80);
  EXPECT_EQ(card.createObject(cat({tlv(0x18, {0}), tlv(0x19, {1}), tlv(0x1A, hex("03 00 01")), tlv(0x10, key)})), 0x6A80);
  EXPECT_EQ(card.createObject(cat({tlv(0x18, {0}), tlv(0x19, {1}), tlv(0x1A, hex("03 00 00")), tlv(0x10, Bytes(23))})),
            0x6A80);
  EXPECT_EQ(card.createObject(cat({mac3(1), tlv(0x06, {0x20})})), 0x6A80);  // flags below 32
  EXPECT_EQ(card.createObject(cat({tlv(0x04, Bytes(8, 0)), mac3(1)})), 0x6A80);  // position 7 must be FF
  EXPECT_EQ(card.createObject(cat({mac3(1), tlv(0x21, Bytes(7))})), 0x6A80);
  EXPECT_EQ(card.createObject(cat({tlv(0x18, {1}), tlv(0x19, {1}), tlv(0x1A, hex("03 03 00")), tlv(0x10, key)})), 0x6A80);
  // An object id flagged 0x10 in a parent blocks the id below it.
  ASSERT_EQ(card.createObject(cat({mac3(0x30), tlv(0x06, {0x10})})), 0x9000);
  ASSERT_EQ(card.createObject(mac3(0x31)), 0x9000);
  // An id can be used once per directory, whatever the flags.
  EXPECT_EQ(card.createObject(mac3(0x31)), 0x6703);
  ASSERT_EQ(card.createFile(1, 0x2000, 0, hex("00 00 00 00 00")), 0x9000);
  // 0x30 carries the flag in the master file and is refused here. 0x31 exists there too, but
  // without the flag, so the next line can create a second one.
  EXPECT_EQ(card.createObject(mac3(0x30)), 0x6703);
  EXPECT_EQ(card.createObject(mac3(0x31)), 0x9000);
  // DELETE OBJECT, ADMIN OBJECT.
  EXPECT_EQ(card.send(0x80, 0x0B, 0, 0x31, tlv(0x04, hex("00 FF 00 00 00"))).sw, 0x9000);
  EXPECT_EQ(card.send(0x80, 0x12, 0, 0x31).sw, 0x6982);
  // Two bytes reopen position 1, which decides about deletion, while the positions left out are
  // closed.
  EXPECT_EQ(card.send(0x80, 0x0B, 0, 0x31, tlv(0x04, hex("00 00"))).sw, 0x9000);
  EXPECT_EQ(card.send(0x80, 0x12, 0, 0x31).sw, 0x9000);
  EXPECT_EQ(card.send(0x80, 0x12, 0, 0x31).sw, 0x6707);
  EXPECT_EQ(card.send(0x80, 0x0B, 0, 0x30, tlv(0x04, hex("00"))).sw, 0x6707);  // not in this directory
}

// ---- secure messaging -------------------------------------------------------------------------

// The host side of one protected command, written here from the applet's
// wire format with OpenSSL.
struct SmHost {
  Bytes cmdMac, respMac, cmdEnc, respEnc;  // empty: not used
  Bytes smChallenge;                       // as fetched
  // The last byte counts commands and is raised before use, so the first command carries 01. The
  // card puts this value into the MAC of its response.
  Bytes nonce = hex("1122334455667700");
  // Together with the two status bytes this fills the 320 bytes that Card::raw offers by default.
  uint16_t expected = 318;

  // Builds the body in the order data, expected length, nonce, MAC, because the MAC covers all
  // that comes before it. Each call moves the counters on, so build exactly one command per send,
  // and unwrap its response before wrapping the next.
  Bytes wrap(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
    Bytes body;
    Bytes iv = hex("A1A2A3A4A5A6A7A8");
    if (!cmdEnc.empty()) body = cat({tlv(0x32, des3(cmdEnc, iv, pad2(data), true)), tlv(0x22, iv)});
    else body = tlv(0x32, data);
    body = cat({body, tlv(0x34, word(expected))});
    // The nonce is also sent when only the response is protected, since the host needs it to check
    // the answer.
    if (!cmdMac.empty() || !respMac.empty()) {
      nonce[7]++;
      body = cat({body, tlv(0x33, nonce)});
    }
    if (!cmdMac.empty()) {
      // The card raises its own copy with each command, so the first protected command uses the
      // fetched challenge plus one and the challenge is not sent again.
      smChallenge[7]++;
      // As in Card::admin, Lc counts the 10 bytes of the MAC element before they exist. The
      // finished body must stay within 255 bytes.
      const uint8_t lc = uint8_t(body.size() + 10);
      // The class byte goes in with the secure messaging bit set, 84 for 80, exactly as it is
      // sent. The challenge stands in for the MAC value.
      Bytes input = cat({Bytes{uint8_t(cla | 4), ins, p1, p2, lc}, body, Bytes{0x0D, 0x08}, smChallenge});
      body = cat({body, tlv(0x0D, cbcMac(cmdMac, pad2(input)))});
    }
    return cat({Bytes{uint8_t(cla | 4), ins, p1, p2, uint8_t(body.size())}, body, Bytes{0x00}});
  }
  // Checks and unwraps a protected response; empty plus ok=false on failure.
  Bytes unwrap(const Bytes& r, bool* ok) {
    *ok = false;
    size_t i = 0;
    Bytes data, iv, m;
    size_t macStart = r.size();
    while (i + 2 <= r.size()) {
      uint8_t tag = r[i];
      size_t len = r[i + 1], hdr = 2;
      if (len == 0xFF) {
        len = size_t(r[i + 2]) << 8 | r[i + 3];
        hdr = 4;
      }
      Bytes v(r.begin() + long(i + hdr), r.begin() + long(i + hdr + len));
      if (tag == 0x32) data = v;
      if (tag == 0x22) iv = v;
      if (tag == 0x0D) {
        m = v;
        // All bytes before this element are covered by the response MAC, so its start has to be
        // remembered.
        macStart = i;
      }
      i += hdr + len;
    }
    if (!respMac.empty()) {
      // The status word is covered too. It is fixed at 9000, so only an answer to a successful
      // command passes this check.
      Bytes input = cat({Bytes(r.begin(), r.begin() + long(macStart)), nonce, hex("90 00 0D 08")});
      if (m != cbcMac(respMac, pad2(input))) return {};
    }
    if (!respEnc.empty()) {
      // Zeros are removed up to the 80 marker and then the marker itself. Zeros that belong to the
      // data lie before the marker and are kept; without a marker the response is rejected.
      Bytes p = des3(respEnc, iv, data, false);
      while (!p.empty() && p.back() == 0) p.pop_back();
      if (p.empty() || p.back() != 0x80) return {};
      p.pop_back();
      data = p;
    }
    *ok = true;
    return data;
  }
};

// Gives each test a formatted card with four secure messaging keys and a selected file that
// demands them, plus a host whose counter starts from the same challenge. The keys set in host
// must match the command: a read encrypts the response, a write encrypts the command.
class VxjSimSm : public ::testing::Test {
 protected:
  void SetUp() override {
    card.ready();
    // Each key gets its own range of bytes, so using the wrong one cannot give a correct MAC or
    // plaintext by chance.
    for (int i = 0; i < 24; ++i) {
      kCmdMac[i] = uint8_t(0x10 + i);
      kRespMac[i] = uint8_t(0x40 + i);
      kCmdEnc[i] = uint8_t(0x70 + i);
      kRespEnc[i] = uint8_t(0xA0 + i);
    }
    ASSERT_EQ(card.smKey(0x13, 3, true, kCmdMac), 0x9000);
    ASSERT_EQ(card.smKey(0x14, 3, false, kRespMac), 0x9000);
    ASSERT_EQ(card.smKey(0x15, 4, true, kCmdEnc), 0x9000);
    ASSERT_EQ(card.smKey(0x16, 4, false, kRespEnc), 0x9000);
    // READ BINARY: cmd MAC 4, resp MAC 5, resp enc 7; UPDATE BINARY: cmd MAC 8,
    // resp MAC 9, cmd enc 10.
    Bytes sm = hex("00000000 13 14 00 16 13 14 15 00 00 00 00 00");
    ASSERT_EQ(card.createFile(2, 0x0101, 300, hex("00 00 00 00 00"), sm), 0x9000);
    ASSERT_EQ(card.send(0x00, 0xA4, 0x02, 0x0C, word(0x0101)).sw, 0x9000);
    // This one challenge serves all the protected commands of a test, because both sides count it
    // up. Fetching another would put host and card out of step.
    Resp ch = card.send(0x80, 0x17, 0x01, 0x00, {}, 8);
    ASSERT_EQ(ch.sw, 0x9000);
    host.smChallenge = ch.data;
    host.cmdMac = kCmdMac;
    host.respMac = kRespMac;
    host.respEnc = kRespEnc;
  }
  Card card;
  SmHost host;
  Bytes kCmdMac = Bytes(24), kRespMac = Bytes(24), kCmdEnc = Bytes(24), kRespEnc = Bytes(24);
};

TEST_F(VxjSimSm, ProtectedWriteAndRead) {
  Bytes data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  // The file asks for command encryption on writes but not for response encryption, so the host's
  // keys are switched before the write and again before the read.
  host.cmdEnc = kCmdEnc;
  host.respEnc.clear();
  // The plain data is 4 + 202 = 206 bytes, padded to 208. With the headers, IV, expected length,
  // nonce and MAC the body is 210 + 10 + 4 + 10 + 10 = 244 bytes, which still fits a one-byte Lc.
  Resp r = card.raw(host.wrap(0x80, 0x15, 0, 0, cat({tlv(0x0E, word(20)), tlv(0x10, data)})));
  ASSERT_EQ(r.sw, 0x9000);
  bool ok = false;
  EXPECT_TRUE(host.unwrap(r.data, &ok).empty());
  EXPECT_TRUE(ok);
  EXPECT_EQ(r.data.size(), 2u + 10u);  // 32 00, 0D 08 MAC
  // A protected read answers through encryption and MAC.
  host.cmdEnc.clear();
  host.respEnc = kRespEnc;
  r = card.raw(host.wrap(0x80, 0x18, 0, 0, tlv(0x0E, word(20))));
  ASSERT_EQ(r.sw, 0x9000);
  Bytes plain = host.unwrap(r.data, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 200), data);
  // The file has 300 bytes and the read starts at 20. Protected, these 280 bytes become 292 for
  // the encrypted element, 10 for the IV and 10 for the MAC, 312 in all, which fits within 318.
  EXPECT_EQ(plain.size(), 280u);
  // The expected length in tag 0x34 cuts the answer.
  host.expected = 16;
  r = card.raw(host.wrap(0x80, 0x18, 0, 0, tlv(0x0E, word(20))));
  plain = host.unwrap(r.data, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(plain, Bytes(data.begin(), data.begin() + 16));
  // A response MAC changed by one bit fails the host's check.
  host.expected = 318;
  // 300 bytes do not fit a protected answer of 318 bytes.
  EXPECT_EQ(card.raw(host.wrap(0x80, 0x18, 0, 0, tlv(0x0E, word(0)))).sw, 0x6C00);
  // The refused read before this was counted by both sides, so this one verifies without a new
  // challenge.
  r = card.raw(host.wrap(0x80, 0x18, 0, 0, tlv(0x0E, word(100))));
  ASSERT_EQ(r.sw, 0x9000);
  ASSERT_FALSE(r.data.empty());
  // The MAC is the last element, so the last byte belongs to it.
  r.data[r.data.size() - 1] ^= 1;
  host.unwrap(r.data, &ok);
  EXPECT_FALSE(ok);
}

TEST_F(VxjSimSm, RefusedProtection) {
  // Plain command on a protected file.
  EXPECT_EQ(card.read(0, 0).sw, 0x6300);
  // A wrong command MAC.
  Bytes c = host.wrap(0x80, 0x18, 0, 0, tlv(0x0E, word(200)));
  // The very last byte is Le, so the one before it is the end of the MAC.
  c[c.size() - 2] ^= 1;
  EXPECT_EQ(card.raw(c).sw, 0x6300);
  // The host's counter moved with the card's: the next command verifies.
  EXPECT_EQ(card.raw(host.wrap(0x80, 0x18, 0, 0, tlv(0x0E, word(200)))).sw, 0x9000);
  // Missing tag 0x34.
  Bytes noLen = hex("84 18 00 00 06 32 04 0E 02 00 00 00");
  EXPECT_EQ(card.raw(noLen).sw, 0x6A80);
  // Wrong padding of an encrypted command.
  host.cmdEnc = kCmdEnc;
  Bytes iv = hex("0000000000000000");
  // Decrypting this gives sixteen zeros with no 80 marker. The command is assembled by hand
  // because wrap would pad correctly.
  Bytes bad = des3(kCmdEnc, iv, Bytes(16, 0x00), true);
  Bytes body = cat({tlv(0x32, bad), tlv(0x22, iv), tlv(0x34, word(0))});
  host.nonce[7]++;
  body = cat({body, tlv(0x33, host.nonce)});
  // Both counters are raised and the MAC is computed as wrap would do, so the MAC is right and
  // 6A80 is due to the padding alone.
  host.smChallenge[7]++;
  Bytes input = cat({Bytes{0x84, 0x15, 0, 0, uint8_t(body.size() + 10)}, body, Bytes{0x0D, 0x08}, host.smChallenge});
  body = cat({body, tlv(0x0D, cbcMac(kCmdMac, pad2(input)))});
  EXPECT_EQ(card.send(0x84, 0x15, 0, 0, body).sw, 0x6A80);
  EXPECT_EQ(card.read(0, 0).sw, 0x6300);
}

TEST_F(VxjSimSm, ChallengeServes255Commands) {
  for (int i = 0; i < 255; ++i) ASSERT_EQ(card.raw(host.wrap(0x80, 0x18, 0, 0, tlv(0x0E, word(200)))).sw, 0x9000) << i;
  // The counter is one byte. A 256th step would bring it back to the value first fetched, so the
  // card demands a new challenge although the host's MAC is computed as before.
  EXPECT_EQ(card.raw(host.wrap(0x80, 0x18, 0, 0, tlv(0x0E, word(200)))).sw, 0x6985);
}

TEST_F(VxjSimSm, SecureMessagingBitWithoutKeys) {
  ASSERT_EQ(card.createFile(2, 0x0102, 4, hex("00 00 00 00 00"), {}, hex("CAFEBABE"), 1), 0x9000);
  // No keys named: tag 0x34 is still needed, and the answer is 32 L data only.
  EXPECT_EQ(card.send(0x84, 0x18, 0, 0, tlv(0x32, tlv(0x0E, word(0))), 0).sw, 0x6A80);
  // Without keys there is no nonce, IV or MAC in either direction; only the wrapping in tag 32
  // remains.
  Resp r = card.send(0x84, 0x18, 0, 0, cat({tlv(0x32, tlv(0x0E, word(0))), tlv(0x34, word(318))}), 0);
  EXPECT_EQ(r.sw, 0x9000);
  EXPECT_EQ(r.data, hex("32 04 CAFEBABE"));
}

// ---- RSA keys -------------------------------------------------------------------------------------

struct OsslKey {
  // Owns the OpenSSL key, which the destructor frees, so an object must not be copied.
  EVP_PKEY* pkey = nullptr;
  explicit OsslKey(int bits) { pkey = EVP_RSA_gen(unsigned(bits)); }
  ~OsslKey() { EVP_PKEY_free(pkey); }
  Bytes get(const char* name, int len) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &bn);
    Bytes b(static_cast<size_t>(len));
    // Pads with zeros on the left up to len. The card wants each key part at its full length, and
    // a number with a leading zero byte would otherwise come out shorter.
    BN_bn2binpad(bn, b.data(), len);
    BN_clear_free(bn);
    return b;
  }
};

// x^e mod n with OpenSSL.
Bytes modExp(const Bytes& x, const Bytes& e, const Bytes& n) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *bx = BN_bin2bn(x.data(), int(x.size()), nullptr), *be = BN_bin2bn(e.data(), int(e.size()), nullptr),
         *bm = BN_bin2bn(n.data(), int(n.size()), nullptr), *r = BN_new();
  BN_mod_exp(r, bx, be, bm, ctx);
  // The result has the length of the modulus, leading zeros included, so it can be compared byte
  // by byte with the card's answer.
  Bytes out(n.size());
  BN_bn2binpad(r, out.data(), int(out.size()));
  BN_free(bx);
  BN_free(be);
  BN_free(bm);
  BN_free(r);
  BN_CTX_free(ctx);
  return out;
}

// Returns the first element with the tag, or nothing if it is absent. It reads the same long
// length form that tlv writes.
Bytes value(const Bytes& tlvBytes, uint8_t tag) {
  size_t i = 0;
  while (i + 2 <= tlvBytes.size()) {
    size_t len = tlvBytes[i + 1], hdr = 2;
    if (len == 0xFF) {
      len = size_t(tlvBytes[i + 2]) << 8 | tlvBytes[i + 3];
      hdr = 4;
    }
    if (tlvBytes[i] == tag) return Bytes(tlvBytes.begin() + long(i + hdr), tlvBytes.begin() + long(i + hdr + len));
    i += hdr + len;
  }
  return {};
}

TEST(VxjSimRsa, ImportedKeyMatchesOpenSsl) {
  Card card;
  card.ready();
  const uint32_t freeBefore = [&] {
    Bytes v = card.getData(0x14).data;
    return uint32_t(v[2] << 8 | v[3]);
  }();
  ASSERT_EQ(card.createObject(cat({tlv(0x18, {3}), tlv(0x19, {0x31}), tlv(0x1A, hex("05 03 00")),
                                   tlv(0x04, hex("00 00 00 FF 00 FF FF FF")), tlv(0x28, hex("01 00 01"))})),
            0x9000);
  Bytes v = card.getData(0x14).data;
  // The object takes 468 bytes as soon as it is created, before the modulus or a prime has been
  // loaded.
  EXPECT_EQ(freeBefore - uint32_t(v[2] << 8 | v[3]), 452u + 16u);
  EXPECT_EQ(card.send(0x80, 0x0F, 0, 0x31, tlv(0x29, Bytes(127, 1))).sw, 0x6A80);
  EXPECT_EQ(card.send(0x80, 0x0F, 0, 0x31, tlv(0x28, hex("00 00"))).sw, 0x6A80);
  OsslKey key(1024);
  // A 1024-bit modulus has 128 bytes; the primes and the values derived from them have half as
  // many.
  const int k = 128, h = 64;
  const Bytes n = key.get(OSSL_PKEY_PARAM_RSA_N, k);
  const Bytes d = key.get(OSSL_PKEY_PARAM_RSA_D, k);
  ASSERT_EQ(card.send(0x80, 0x0F, 0, 0x31, tlv(0x29, n)).sw, 0x9000);
  // Five parts of 2 + 64 bytes make 330 bytes, so Card::build sends them with the extended Lc 00
  // 01 4A.
  ASSERT_EQ(card.send(0x80, 0x0F, 0, 0x31,
                      cat({tlv(0x2C, key.get(OSSL_PKEY_PARAM_RSA_FACTOR1, h)), tlv(0x2D, key.get(OSSL_PKEY_PARAM_RSA_FACTOR2, h)),
                           tlv(0x2A, key.get(OSSL_PKEY_PARAM_RSA_EXPONENT1, h)),
                           tlv(0x2B, key.get(OSSL_PKEY_PARAM_RSA_EXPONENT2, h)),
                           tlv(0x2E, key.get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h))}))
                .sw,
            0x9000);
  Bytes x(k);
  RAND_bytes(x.data(), k);
  // Keeps the input below the modulus, whose first byte is at least 80 in a 1024-bit key. A larger
  // number could not be used as it stands.
  x[0] = 0x01;
  Resp r = card.send(0x80, 0x0C, 0x03, 0x31, tlv(0x10, x), 0);
  ASSERT_EQ(r.sw, 0x9000);
  ASSERT_EQ(r.data.size(), 2u + 128u);
  EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 2), hex("10 80"));
  // The card applies the private key without adding padding, so the result is plain x to the power
  // d. It computes from the five prime-based parts, while d itself was never sent to it.
  EXPECT_EQ(Bytes(r.data.begin() + 2, r.data.end()), modExp(x, d, n));
  EXPECT_EQ(card.send(0x80, 0x0C, 0x02, 0x31, tlv(0x10, x), 0).sw, 0x6706);
  EXPECT_EQ(card.send(0x80, 0x0C, 0x0A, 0x31, tlv(0x10, x), 0).sw, 0x6B00);
  EXPECT_EQ(card.send(0x80, 0x0C, 0x03, 0x31, tlv(0x10, Bytes(x.begin(), x.end() - 1)), 0).sw, 0x6A80);
  EXPECT_EQ(card.send(0x80, 0x0C, 0x03, 0x32, tlv(0x10, x), 0).sw, 0x6707);
  // Export: P1 1 only the exponent, P1 2 only the modulus.
  EXPECT_EQ(card.send(0x80, 0x08, 0x01, 0x31, {}, 0).data, hex("28 03 01 00 01"));
  EXPECT_EQ(card.send(0x80, 0x08, 0x02, 0x31, {}, 0).data, cat({hex("29 80"), n}));
  EXPECT_EQ(card.send(0x80, 0x07, 0x00, 0x31, tlv(0x10, hex("1A")), 0).data, hex("1A 03 05 00 00"));
  // The use condition of the key (position 0) applies to SECURITY OPERATION.
  ASSERT_EQ(card.send(0x80, 0x0B, 0x00, 0x31, tlv(0x04, hex("FF 00 00 FF FF"))).sw, 0x9000);
  EXPECT_EQ(card.send(0x80, 0x0C, 0x03, 0x31, tlv(0x10, x), 0).sw, 0x6982);
}

TEST(VxjSimRsa, GeneratedKeys) {
  // A larger card than the default, to hold both key objects at once.
  Card card(32768);
  card.ready();
  for (int bits : {1024, 2048}) {
    const uint8_t id = bits == 1024 ? 0x41 : 0x42;
    const int k = bits / 8;
    // No public exponent is given; the export below shows that the card then takes 01 00 01.
    Bytes t = cat({tlv(0x18, {3}), tlv(0x19, {id}), tlv(0x1A, {5, uint8_t(bits == 2048 ? 7 : 3), 0}),
                   tlv(0x04, hex("00 00 00 00 00 00 00 FF"))});
    ASSERT_EQ(card.send(0x80, 0x19, 0, 0, t).sw, 0x9000);
    EXPECT_EQ(card.send(0x80, 0x19, 0, 0, t).sw, 0x6703);
    // A 2048-bit export needs the extended form to come back whole.
    Resp pub = card.raw(hex(bits == 2048 ? "80 08 00 42 00 00 00" : "80 08 00 41 00"));
    ASSERT_EQ(pub.sw, 0x9000);
    // The 2048-bit answer is 5 bytes for the exponent and 260 for the modulus, 265 in all, more
    // than the 256 a short command can ask for.
    const Bytes e = value(pub.data, 0x28), n = value(pub.data, 0x29);
    EXPECT_EQ(e, hex("01 00 01"));
    ASSERT_EQ(n.size(), size_t(k));
    Bytes x(static_cast<size_t>(k));
    RAND_bytes(x.data(), k);
    x[0] = 0x00;
    // For 2048 bits the data is 260 bytes and Lc is extended, so Le must have two bytes. It is
    // therefore left out here and added in the matching form.
    Bytes cmd = Card::build(0x80, 0x0C, 0x03, id, tlv(0x10, x), -1);
    if (bits == 2048) cmd = cat({cmd, hex("00 00")});
    else cmd.push_back(0);
    Resp r = card.raw(cmd);
    ASSERT_EQ(r.sw, 0x9000);
    const Bytes y = value(r.data, 0x10);
    ASSERT_EQ(y.size(), size_t(k));
    // The private key never leaves the card, so its result is checked backwards: raising it to the
    // public exponent must return the input.
    EXPECT_EQ(modExp(y, e, n), x);
    // The card reports the second algorithm byte without its two lowest bits: 7 is read back as 4,
    // and 3 as 0.
    EXPECT_EQ(card.send(0x80, 0x07, 0x00, id, tlv(0x10, hex("1A")), 0).data,
              cat({hex("1A 03 05"), Bytes{uint8_t(bits == 2048 ? 4 : 0)}, hex("00")}));
  }
  EXPECT_EQ(card.send(0x80, 0x19, 0, 0,
                      cat({tlv(0x18, {3}), tlv(0x19, {0x43}), tlv(0x1A, hex("05 03 00")), tlv(0x28, hex("00"))}))
                .sw,
            0x6A80);
  EXPECT_EQ(card.send(0x80, 0x08, 0x03, 0x41, {}, 0).sw, 0x6B00);
  EXPECT_EQ(card.send(0x80, 0x08, 0x00, 0x77, {}, 0).sw, 0x6707);
}

// ---- card image -------------------------------------------------------------------------------------

std::string tempPath(const char* name) {
  // The tmp directory under the root must already exist, since opening with O_CREAT creates only
  // the file.
  const char* root = getenv("VARNEX_ROOT");
  return std::string(root != nullptr ? root : "/tmp") + "/tmp/" + name;
}

Bytes readFile(const std::string& path) {
  Bytes b;
  // A file that cannot be opened gives an empty result, which then fails the caller's comparison
  // of size or contents.
  int fd = open(path.c_str(), O_RDONLY);
  uint8_t buf[4096];
  long n;
  while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) b.insert(b.end(), buf, buf + n);
  if (fd >= 0) close(fd);
  return b;
}

TEST(VxjSimImage, FreshCard) {
  Card card(4096);
  const std::string path = tempPath("vxj_fresh.img");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(vxjSimulateSave(card.s, fd), 0UL);
  close(fd);
  Bytes img = readFile(path);
  // The terms are the header, memory size, six-byte element with its header, an empty element, the
  // 48-byte key with its header, the retry counter, and the empty tree: 74 bytes.
  ASSERT_EQ(img.size(), 3u + 4 + 8 + 2 + 50 + 3 + 4);
  EXPECT_EQ(Bytes(img.begin(), img.begin() + 7), hex("7F 01 01 01 02 10 00"));
  // The six value bytes after this header, at offsets 9 to 14, are not compared.
  EXPECT_EQ(Bytes(img.begin() + 7, img.begin() + 9), hex("03 06"));
  EXPECT_EQ(Bytes(img.begin() + 15, img.begin() + 19), hex("06 00 10 30"));
  EXPECT_EQ(Bytes(img.begin() + 19, img.begin() + 67), Bytes(vxj_defaultAppletKey, vxj_defaultAppletKey + 48));
  EXPECT_EQ(Bytes(img.begin() + 67, img.end()), hex("12 01 05 80 00 81 00"));
}

TEST(VxjSimImage, SaveAndReload) {
  const std::string path = tempPath("vxj_card.img");
  Bytes pin(24, 0x42), contents = hex("0102030405");
  Bytes modulus;
  {
    Card card;
    card.ready();
    ASSERT_EQ(card.mac3Test(0x11, pin, 0x13, 2), 0x9000);
    ASSERT_EQ(card.extAuth(0x11, pin, false), 0x6300);
    ASSERT_EQ(card.createFile(1, 0x2000, 0, hex("00 00 00 00 00")), 0x9000);
    // Key id 07 in the last position names an object that does not exist. The plain read after
    // reloading succeeds, so that position does not affect reading.
    ASSERT_EQ(card.createFile(2, 0x2001, 300, hex("11 00 00 00 00"), hex("00 00 00 00 00 00 00 00 00 00 00 07"),
                              contents),
              0x9000);
    ASSERT_EQ(card.send(0x80, 0x19, 0, 0,
                        cat({tlv(0x18, {3}), tlv(0x19, {0x31}), tlv(0x1A, hex("05 03 00")), tlv(0x04, hex("00"))}))
                  .sw,
              0x9000);
    modulus = value(card.send(0x80, 0x08, 0x02, 0x31, {}, 0).data, 0x29);
    ASSERT_EQ(card.send(0x80, 0x1B, 0, 0, tlv(0x10, Bytes(16, 0xAB))).sw, 0x9000);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(vxjSimulateSave(card.s, fd), 0UL);
    close(fd);
  }
  Bytes img = readFile(path);
  Card again;
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(vxjSimulateLoad(again.s, fd), 0UL);
  close(fd);
  ASSERT_EQ(again.select(), 0x9000);
  EXPECT_EQ(again.getData(0x13).data, hex("13 02 20 00"));
  EXPECT_EQ(again.send(0x80, 0x1C, 0, 0, {}, 0).data, cat({hex("10 10"), Bytes(16, 0xAB)}));
  EXPECT_EQ(again.getData(0x20).data, hex("20 00"));  // proofs are not kept
  // The failed try was saved: tag 23 holds 2 of 3. Tags 1D and 25 both hold the limit of 2 uses
  // set at creation.
  EXPECT_EQ(again.send(0x80, 0x07, 0x00, 0x11, tlv(0x10, hex("23 06 1D 25")), 0).data,
            hex("23 01 02 06 01 13 1D 02 00 02 25 02 00 02"));
  ASSERT_EQ(again.selectPath(hex("2000")), 0x9000);
  EXPECT_EQ(again.send(0x80, 0x08, 0x02, 0x31, {}, 0).data, cat({hex("29 80"), modulus}));
  ASSERT_EQ(again.selectPath(hex("2000 2001")), 0x9000);
  // The condition still names object 11, and no proof came with the image, so the read fails until
  // the authentication below.
  EXPECT_EQ(again.read(0, 5).sw, 0x6982);
  ASSERT_EQ(again.send(0x00, 0xA4, 0x03, 0x0C).sw, 0x9000);  // to the master file
  ASSERT_EQ(again.extAuth(0x11, pin), 0x9000);
  ASSERT_EQ(again.selectPath(hex("2000 2001")), 0x9000);
  Resp r = again.read(0, 5);
  EXPECT_EQ(r.data, contents);
  // The default administration key still formats the reloaded card after an erase.
  ASSERT_EQ(again.send(0x00, 0xA4, 0x00, 0x0C).sw, 0x9000);
  EXPECT_EQ(again.admin(0x05, {}, adminKey()), 0x9000);
  // Saved again, the image is the same as the first one up to the erased tree.
  const std::string path2 = tempPath("vxj_card2.img");
  fd = open(path2.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_EQ(vxjSimulateSave(again.s, fd), 0UL);
  close(fd);
  Bytes img2 = readFile(path2);
  // The card's own state is 70 bytes on a fresh card, plus the 16 bytes stored with command 1B, 86
  // in all. Byte 87 opens the tree and is the same in both images; what follows differs.
  EXPECT_EQ(Bytes(img.begin(), img.begin() + 87), Bytes(img2.begin(), img2.begin() + 87));
  EXPECT_EQ(Bytes(img2.end() - 4, img2.end()), hex("80 00 81 00"));

  // Truncated, altered and foreign images are refused; the card stays as it was.
  for (size_t cut : {size_t(1), size_t(20), img.size() / 2, img.size() - 1}) {
    Bytes part(img.begin(), img.begin() + long(cut));
    const std::string p3 = tempPath("vxj_cut.img");
    int f = open(p3.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(write(f, part.data(), part.size()), long(part.size()));
    // Writing left the position at the end of the file, and the loader reads from the current
    // position.
    lseek(f, 0, SEEK_SET);
    EXPECT_EQ(vxjSimulateLoad(again.s, f), 0xFFFF0005UL) << cut;
    close(f);
  }
  Bytes foreign = img;
  foreign[2] = 0;  // a CardOS image
  const std::string p4 = tempPath("vxj_foreign.img");
  int f = open(p4.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_EQ(write(f, foreign.data(), foreign.size()), long(foreign.size()));
  lseek(f, 0, SEEK_SET);
  EXPECT_EQ(vxjSimulateLoad(again.s, f), 0xFFFF0005UL);
  close(f);
  // The card was erased before these attempts. It still has no tree and formats with the default
  // key, so no refused image left a trace.
  EXPECT_EQ(again.getData(0x16).data, hex("16 01 00"));
  EXPECT_EQ(again.format(), 0x9000);
}


// An image written from its documented layout, not by the simulator.
TEST(VxjSimImage, ReadsTheDocumentedLayout) {
  Bytes key(vxj_defaultAppletKey, vxj_defaultAppletKey + 48);
  // The function is called at once with the values of the master file. The conditions are written
  // at their full eight bytes and the keys at sixteen, unlike in a create command, where the card
  // fills them up.
  Bytes node = [](uint8_t object, uint16_t id, const Bytes& ac) {
    return cat({hex("40 01"), Bytes{object}, hex("31 02"), word(id), tlv(0x32, ac), tlv(0x33, Bytes(16, 0))});
  }(0, 0x3F00, hex("00 00 00 00 00 FF FF FF"));
  Bytes file = cat({hex("40 01 00 31 02 0001"), tlv(0x32, hex("00 FF FF FF FF FF FF FF")), tlv(0x33, Bytes(16, 0)),
                    tlv(0x82, hex("01020304"))});
  Bytes pin(24, 0x77);
  // The 01 after tag 40 marks an object where a file has 00. The elements between the conditions
  // and the key carry its settings and counters, among them 3C with two tries left.
  Bytes object = cat({hex("40 01 01 31 02 0011"), tlv(0x32, hex("00 FF FF FF FF FF FF FF")), tlv(0x33, Bytes(16, 0)),
                      hex("38 01 00 3B 01 03 3C 01 02 3D 01 03 41 01 01 42 01 00 43 02 0000 44 02 0000 45 02 0000 46 02 0000 47 02 0000"),
                      tlv(0x82, pin)});
  // The file and the object stand between 80 00 and 81 00, which open and close the master file's
  // contents. The final 81 00 closes the outer list that the first 80 00 opened.
  Bytes img = cat({hex("7F 01 01 01 02 2000 03 06 010203040506 06 00"), tlv(0x10, key), hex("12 01 05 80 00"), node,
                   hex("80 00"), file, object, hex("81 00 81 00")});
  const std::string path = tempPath("vxj_hand.img");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_EQ(write(fd, img.data(), img.size()), long(img.size()));
  lseek(fd, 0, SEEK_SET);
  Card card;
  ASSERT_EQ(vxjSimulateLoad(card.s, fd), 0UL);
  close(fd);
  ASSERT_EQ(card.select(), 0x9000);
  EXPECT_EQ(card.getData(0x07).data[2 + 2], 0x01);  // serial bytes 0 to 3
  EXPECT_EQ(card.send(0x80, 0x01, 0, 0, {}, 0).data, hex("0A 02 0001 0B 01 00"));
  EXPECT_EQ(card.send(0x80, 0x07, 0x00, 0x11, tlv(0x10, hex("23 06")), 0).data, hex("23 01 02 06 01 13"));
  EXPECT_EQ(card.extAuth(0x11, pin), 0x9000);
  ASSERT_EQ(card.selectPath(hex("0001")), 0x9000);
  EXPECT_EQ(card.read(0, 0).data, hex("01020304"));
  // Saved again, it is the same image.
  const std::string path2 = tempPath("vxj_hand2.img");
  fd = open(path2.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_EQ(vxjSimulateSave(card.s, fd), 0UL);
  close(fd);
  Bytes again = readFile(path2);
  // The retry counter came back to its maximum with the proof.
  const Bytes counter = hex("3C 01 02");
  auto at = std::search(img.begin(), img.end(), counter.begin(), counter.end());
  ASSERT_NE(at, img.end());
  // Updates the expected image instead of the saved one. This is the only byte allowed to differ,
  // so the proof granted above is not written to the image either.
  at[2] = 3;
  EXPECT_EQ(toHexText(again), toHexText(img));
}

}  // namespace

// The card refuses a file, or a larger file, that does not fit into what is
// left of its memory, and never reports more free memory than it has.
TEST(VxjSimTree, FilesBeyondTheMemoryAreRefused) {
  Card card(8192);
  card.ready();
  // Any answer other than a tag, a length and two value bytes gives -1, which no comparison below
  // accepts.
  auto freeMemory = [&] {
    const Bytes d = card.getData(0x14).data;
    return d.size() == 4 ? (d[2] << 8 | d[3]) : -1;
  };
  const int before = freeMemory();
  ASSERT_GT(before, 1000);
  // Each file costs 16 bytes beyond its size, so a file as large as the free memory is 16 bytes
  // too big. The refused attempt must use nothing.
  EXPECT_EQ(card.createFile(2, 0x1001, uint16_t(before), hex("00 00 00 00 00"), {}, {}, 0), 0x6A84);
  EXPECT_EQ(freeMemory(), before);
  // On this card 8192 - 16 = 8176 bytes are free. A file of 8060 bytes costs 8076 and leaves 100.
  ASSERT_EQ(card.createFile(2, 0x1001, uint16_t(before - 16 - 100)), 0x9000);
  EXPECT_EQ(freeMemory(), 100);
  // Growing the file past the memory is refused, within it is taken.
  EXPECT_EQ(card.send(0x80, 0x1A, 0x00, 0x00, tlv(0x03, word(uint16_t(before - 16 - 100 + 101)))).sw, 0x6A84);
  // 8160 bytes and the 16 extra use exactly the 8176 available. The attempt above asked for one
  // byte more.
  EXPECT_EQ(card.send(0x80, 0x1A, 0x00, 0x00, tlv(0x03, word(uint16_t(before - 16)))).sw, 0x9000);
  EXPECT_EQ(freeMemory(), 0);
  // Even a one-byte file needs 17 bytes, and none are left.
  EXPECT_EQ(card.createFile(2, 0x1002, 1, hex("00 00 00 00 00"), {}, {}, 0), 0x6A84);
}
