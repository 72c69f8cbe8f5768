// The simulated CardOS card driven by raw APDUs: command routing by version
// and life-cycle phase, administration under system keys (protected here with
// OpenSSL, not with the module's own crypto), the file tree, records,
// objects, PIN states and secure messaging.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "simulators/os4sim.h"
#include "simulators/os4sim_internal.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

Bytes tlv(uint8_t tag, const Bytes& v) {
  // Sized once and filled in place: g++ 12 at -O3 misreads inserting into a
  // vector built from a short list (-Warray-bounds).
  Bytes r(2 + v.size());
  r[0] = tag;
  r[1] = uint8_t(v.size());
  std::copy(v.begin(), v.end(), r.begin() + 2);
  return r;
}

// ---- Independent reference cryptography (OpenSSL EVP) ----------------------------

Bytes evp(const EVP_CIPHER* c, const Bytes& key, const Bytes& in, bool enc, const Bytes& iv = Bytes(8, 0)) {
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, f = 0;
  EXPECT_EQ(EVP_CipherInit_ex(x, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0), 1);
  EVP_CIPHER_CTX_set_padding(x, 0);
  EXPECT_EQ(EVP_CipherUpdate(x, out.data(), &n, in.data(), int(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(x, out.data() + n, &f), 1);
  EVP_CIPHER_CTX_free(x);
  out.resize(size_t(n + f));
  return out;
}

// Single DES through three equal keys, so that no legacy provider is needed.
Bytes desEcb(const Bytes& k8, const Bytes& block, bool enc) {
  return evp(EVP_des_ede3_ecb(), cat({k8, k8, k8}), block, enc, {});
}

Bytes padIso(Bytes d) {
  d.push_back(0x80);
  while (d.size() % 8 != 0) d.push_back(0);
  return d;
}
Bytes padZero(Bytes d) {
  while (d.size() % 8 != 0) d.push_back(0);
  return d;
}

// ISO/IEC 9797-1 MAC algorithm 3 with a 16-byte key over already padded data.
Bytes retailMac(const Bytes& key16, const Bytes& padded) {
  const Bytes k1(key16.begin(), key16.begin() + 8), k2(key16.begin() + 8, key16.end());
  Bytes chain(8, 0);
  for (size_t i = 0; i < padded.size(); i += 8) {
    Bytes b(padded.begin() + long(i), padded.begin() + long(i) + 8);
    for (int j = 0; j < 8; ++j) b[j] ^= chain[j];
    chain = desEcb(k1, b, true);
  }
  return desEcb(k1, desEcb(k2, chain, false), true);
}

// A command protected under a 16-byte system key, as the host protects it.
Bytes x4(const Bytes& key, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
  Bytes macIn = {ins, p1, p2, uint8_t(data.size() + 8)};
  macIn.insert(macIn.end(), data.begin(), data.end());
  const Bytes mac = retailMac(key, padZero(macIn));
  const Bytes crypt = evp(EVP_des_ede_cbc(), key, padIso(cat({data, mac})), true);
  Bytes cmd(5 + crypt.size());
  cmd[0] = uint8_t(cla | 0x04);
  cmd[1] = ins;
  cmd[2] = p1;
  cmd[3] = p2;
  cmd[4] = uint8_t(crypt.size());
  std::copy(crypt.begin(), crypt.end(), cmd.begin() + 5);
  return cmd;
}

Bytes defaultKey() {
  uint8_t k[16];
  os4SimDefaultSystemKey(k);
  return Bytes(k, k + 16);
}

// ---- The card ------------------------------------------------------------------------

struct Answer {
  uint16_t sw;
  Bytes data;
};

class Card {
 public:
  explicit Card(uint16_t version, uint32_t memory = 32768) {
    EXPECT_EQ(os4simulateInit(version, memory, &ctx_), 0u);
  }
  ~Card() { os4simulateFree(ctx_); }
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  Answer send(const Bytes& cmd, unsigned long capacity = 1100) {
    std::vector<unsigned char> out(capacity + 4, 0xEE);
    unsigned long len = capacity;
    EXPECT_EQ(os4simulateApdu(ctx_, cmd.data(), cmd.size(), out.data(), &len), 0u);
    EXPECT_GE(len, 2u);
    Answer a;
    a.sw = uint16_t((out[len - 2] << 8) | out[len - 1]);
    a.data.assign(out.begin(), out.begin() + long(len) - 2);
    return a;
  }
  uint16_t sw(const Bytes& cmd) { return send(cmd).sw; }
  Bytes getData(uint8_t tag) {
    Answer a = send({0x00, 0xCA, 0x01, tag, 0x00});
    EXPECT_EQ(a.sw, 0x9000) << std::hex << int(tag);
    return a.data;
  }

  // FORMAT with an MF of the given size; every AC byte 00, no SM keys.
  uint16_t format(uint16_t mfSize = 0x4000, const Bytes& key = defaultKey()) {
    const bool nw = ctx_->osVersion >= 0x05C8;
    const Bytes size = nw ? tlv(0x81, {uint8_t(mfSize >> 8), uint8_t(mfSize)})
                          : tlv(0x85, {0x00, uint8_t(mfSize >> 8), uint8_t(mfSize)});
    const Bytes tmpl = tlv(nw ? 0x62 : 0x6F, cat({size, tlv(0x86, Bytes(9, 0x00))}));
    return sw(x4(key, 0x80, 0x40, 0x00, 0x01, tmpl));
  }
  // CREATE FILE of a DF or EF under the current DF.
  uint16_t create(uint8_t type, uint16_t fid, uint16_t size, const Bytes& extra = {}, const Bytes& ac = Bytes(9, 0)) {
    const bool nw = ctx_->osVersion >= 0x05C8;
    Bytes sz;
    if (type == 0x38)
      sz = nw ? tlv(0x81, {uint8_t(size >> 8), uint8_t(size)}) : tlv(0x85, {0x00, uint8_t(size >> 8), uint8_t(size)});
    else
      sz = tlv(nw ? 0x80 : 0x81, {uint8_t(size >> 8), uint8_t(size)});
    const Bytes body = cat({tlv(0x82, {type}), tlv(0x83, {uint8_t(fid >> 8), uint8_t(fid)}), sz, tlv(0x86, ac), extra});
    const Bytes t = tlv(nw ? 0x62 : 0x6F, body);
    Bytes cmd = {0x00, 0xE0, 0x00, 0x00, uint8_t(t.size())};
    cmd.insert(cmd.end(), t.begin(), t.end());
    return sw(cmd);
  }
  uint16_t select(uint8_t p1, const Bytes& data, uint8_t p2 = 0x0C) {
    Bytes cmd = {0x00, 0xA4, p1, p2};
    if (!data.empty()) {
      cmd.push_back(uint8_t(data.size()));
      cmd.insert(cmd.end(), data.begin(), data.end());
    }
    return sw(cmd);
  }
  // PUT DATA OCI: object type / class / id, 8-byte parameters, value.
  uint16_t putObject(uint8_t type, uint8_t cls, uint8_t id, uint8_t flags0, uint8_t kill, uint8_t alg,
                     uint8_t options, const Bytes& value, const Bytes& ac = Bytes(9, 0), const Bytes& sm = {}) {
    Bytes d = cat({tlv(0x83, {uint8_t((type << 3) | cls), id}),
                   tlv(0x85, {flags0, kill, alg, options, 0, 0, 0, 0}), tlv(0x86, ac)});
    if (!sm.empty()) d = cat({d, tlv(ctx_->osVersion >= 0x05C8 ? 0xCB : 0x8B, sm)});
    d = cat({d, tlv(0x8F, value)});
    Bytes cmd = {0x00, 0xDA, 0x01, 0x6E, uint8_t(d.size())};
    cmd.insert(cmd.end(), d.begin(), d.end());
    return sw(cmd);
  }
  uint16_t verify(uint8_t ref, const Bytes& pin) {
    Bytes cmd = {0x00, 0x20, 0x00, ref, uint8_t(pin.size())};
    cmd.insert(cmd.end(), pin.begin(), pin.end());
    return sw(cmd);
  }
  Os4SimContext* ctx() { return ctx_; }

 private:
  Os4SimContext* ctx_ = nullptr;
};

Bytes withData(Bytes head, const Bytes& data) {
  head.push_back(uint8_t(data.size()));
  head.insert(head.end(), data.begin(), data.end());
  return head;
}

// ---- Entry -------------------------------------------------------------------------------

TEST(Os4Sim, EntryArgumentsAndVersions) {
  Os4SimContext* c = reinterpret_cast<Os4SimContext*>(1);
  EXPECT_EQ(os4simulateInit(0x04C8, 8192, &c), 0xFFFF0004u);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(os4simulateInit(0x09C8, 8192, nullptr), 0xFFFF0004u);
  EXPECT_EQ(os4simulateInit(0x09C8, 64513, &c), 0xFFFF0004u);
  EXPECT_EQ(os4simulateReset(nullptr), 0xFFFF0004u);
  EXPECT_EQ(os4simulateFree(nullptr), 0u);

  struct {
    uint16_t v;
    Bytes atr;
  } const atrs[] = {
      {0x02C8, {0x3B, 0xE2, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x02, 0x9C}},
      {0x03C8, {0x3B, 0xF2, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x03, 0x15}},
      {0x05C8, {0x3B, 0xF2, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x05, 0x13}},
      {0x06C8, {0x3B, 0xF2, 0x18, 0x00, 0xFF, 0xC1, 0x0A, 0x31, 0xFE, 0x55, 0xC8, 0x06, 0x8A}},
      {0x07C8, {0x3B, 0xF2, 0x18, 0x00, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x55, 0xC8, 0x07, 0x76}},
      {0x08C8, {0x3B, 0xF2, 0x18, 0x00, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x58, 0xC8, 0x08, 0x74}},
      {0x09C8, {0x3B, 0xF2, 0x18, 0x00, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x58, 0xC8, 0x09, 0x75}},
  };
  for (const auto& a : atrs) {
    Card card(a.v, 1000);  // rounded up to 1024
    unsigned char atr[16];
    unsigned long len = 0;
    ASSERT_EQ(os4simulateATR(card.ctx(), atr, &len), 0u);
    EXPECT_EQ(Bytes(atr, atr + len), a.atr) << std::hex << a.v;
    if (a.v == 0x02C8) continue;
    EXPECT_EQ(card.getData(0x89), (Bytes{0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(card.getData(0x82), (Bytes{uint8_t(a.v >> 8), 0xC8}));
  }

  Card card(0x09C8);
  unsigned char out[4];
  unsigned long len = 1;
  const unsigned char cmd[] = {0x00, 0xCA, 0x01, 0x82};
  EXPECT_EQ(os4simulateApdu(card.ctx(), cmd, 4, out, &len), 0xFFFF0004u);
  len = 4;
  EXPECT_EQ(os4simulateApdu(card.ctx(), cmd, 3, out, &len), 0xFFFF0004u);
  EXPECT_EQ(os4simulateApdu(card.ctx(), nullptr, 4, out, &len), 0xFFFF0004u);
  EXPECT_EQ(os4simulateApdu(card.ctx(), cmd, 4, nullptr, &len), 0xFFFF0004u);
}

// ---- Routing -----------------------------------------------------------------------------

TEST(Os4Sim, RoutingByVersionPhaseAndCla) {
  {
    Card c(0x02C8);
    EXPECT_EQ(c.sw({0x00, 0xCA, 0x01, 0x82, 0x00}), 0x6D00);
    EXPECT_EQ(c.sw({0x00, 0xA4, 0x00, 0x0C}), 0x6D00);
  }
  Card c(0x09C8);
  ASSERT_EQ(c.format(), 0x9000);
  // 80 24: the 8F 24 row of the 4.1 table (not supported); 90 24 reaches
  // CHANGE KEY DATA (no such object); 84 24 is CHANGE SYSTEM KEY, which is
  // for the manufacturing phase only.
  EXPECT_EQ(c.sw({0x80, 0x24, 0x00, 0x00}), 0x6A81);
  EXPECT_EQ(c.sw(withData({0x90, 0x24, 0x10, 0x81}, {1, 2, 3})), 0x6A83);
  EXPECT_EQ(c.sw(withData({0x84, 0x24, 0x00, 0x00}, Bytes(32, 0))), 0x6D00);
  // A pattern 0F row: CLA 04 and 08 are refused, 0C reaches the handler.
  EXPECT_EQ(c.sw({0x04, 0xB0, 0x00, 0x00, 0x01}), 0x6E00);
  EXPECT_EQ(c.sw({0x08, 0xB0, 0x00, 0x00, 0x01}), 0x6E00);
  EXPECT_EQ(c.sw({0x0C, 0xB0, 0x00, 0x00, 0x01}), 0x6986);
  EXPECT_EQ(c.sw({0x00, 0xB0, 0x00, 0x00, 0x01}), 0x6986);
  // Unknown INS; known INS with a CLA that no row takes.
  EXPECT_EQ(c.sw({0x00, 0x01, 0x00, 0x00}), 0x6D00);
  EXPECT_EQ(c.sw({0x00, 0x16, 0x00, 0x00, 0x10}), 0x6E00);
  // Extended length: refused for CLA 84 whatever the INS, accepted otherwise.
  EXPECT_EQ(c.sw({0x84, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10}), 0x6A80);
  EXPECT_EQ(c.sw({0x00, 0xCA, 0x01, 0x82, 0x00, 0x00, 0x10}), 0x9000);
  // FORMAT again is refused by phase.
  EXPECT_EQ(c.format(), 0x6D00);
  // Malformed APDU.
  EXPECT_EQ(c.sw({0x00, 0xCA, 0x01, 0x82, 0x00, 0x01}), 0x6A80);

  Card old(0x03C8);
  EXPECT_EQ(old.sw({0x00, 0xCA, 0x01, 0x82, 0x00, 0x00, 0x10}), 0x6A80);
  EXPECT_EQ(old.sw({0x00, 0xCA, 0x01, 0x8D, 0x00}), 0x6A86);
  // In manufacturing, a command of the administration phase is refused.
  EXPECT_EQ(old.sw({0x00, 0xA4, 0x00, 0x0C}), 0x6D00);
}

TEST(Os4Sim, ResponseLongerThanLeAnswers6C00) {
  Card c(0x09C8);
  EXPECT_EQ(c.send({0x00, 0xCA, 0x01, 0x81, 0x10}).sw, 0x6C00);
  const Answer a = c.send({0x00, 0xCA, 0x01, 0x81, 0x20});
  EXPECT_EQ(a.sw, 0x9000);
  ASSERT_EQ(a.data.size(), 32u);
  EXPECT_EQ(Bytes(a.data.begin(), a.data.begin() + 10), Bytes(10, 0));
  EXPECT_EQ(Bytes(a.data.begin() + 16, a.data.end()), Bytes(16, 0));
}

// ---- Administration --------------------------------------------------------------------------

TEST(Os4Sim, GetDataOnANewCard) {
  Card c(0x09C8);
  EXPECT_EQ(c.getData(0x96), (Bytes{0x00, 0x0A, 0x00, 0x0A, 0x00, 0x00}));
  EXPECT_EQ(c.getData(0x83), (Bytes{0x34}));
  EXPECT_EQ(c.getData(0x86), (Bytes{0x00}));
  EXPECT_EQ(c.getData(0x88), Bytes{});
  EXPECT_EQ(c.getData(0x8D), (Bytes{0x01, 0x2C}));  // 300
  EXPECT_EQ(c.getData(0x84), Bytes{});
  EXPECT_EQ(c.getData(0x8A), (Bytes{0x80, 0x00}));
  EXPECT_EQ(c.getData(0x80).size(), 38u);  // the 37-character text and its zero
  EXPECT_EQ(c.sw({0x00, 0xCA, 0x01, 0x85, 0x00}), 0x6A81);
  EXPECT_EQ(c.sw({0x00, 0xCA, 0x01, 0x8B, 0x00}), 0x6A81);
  EXPECT_EQ(c.sw({0x00, 0xCA, 0x02, 0x82, 0x00}), 0x6A86);
  Card c5(0x05C8);
  EXPECT_EQ(c5.getData(0x80), (Bytes{0x00}));
}

TEST(Os4Sim, TransportCodeIsTakenOnceThenUnwrapped) {
  Card c(0x09C8);
  uint8_t code[32];
  os4SimTransportCode(0x09C8, code);
  const Bytes cmd = withData({0x84, 0x24, 0x00, 0x00}, Bytes(code, code + 32));
  EXPECT_EQ(c.sw(cmd), 0x9000);
  EXPECT_EQ(c.getData(0x96), (Bytes{0x00, 0x0A, 0x01, 0x0A, 0x00, 0x00}));
  // Now the same bytes go through system-key unwrapping and fail.
  EXPECT_EQ(c.sw(cmd), 0x6300);
  EXPECT_EQ(c.getData(0x96), (Bytes{0x00, 0x0A, 0x01, 0x09, 0x00, 0x00}));
  // The load key change data of 0x09C8 for key 1.
  uint8_t load[32];
  os4SimLoadKeyChange(0x09C8, load);
  EXPECT_EQ(c.sw(withData({0x84, 0x24, 0x00, 0x01}, Bytes(load, load + 32))), 0x9000);
  EXPECT_EQ(c.getData(0x96), (Bytes{0x01, 0x0A, 0x01, 0x09, 0x00, 0x00}));
  // A new key 2 under the current key 2, then with a changed flag byte.
  Bytes newKey(16);
  for (int i = 0; i < 16; ++i) newKey[i] = uint8_t(0x11 * i);
  EXPECT_EQ(c.sw(x4(defaultKey(), 0x80, 0x24, 0x00, 0x02, newKey)), 0x9000);
  EXPECT_EQ(c.sw(x4(defaultKey(), 0x80, 0x24, 0x00, 0x02, newKey)), 0x6300);
  EXPECT_EQ(c.sw(x4(newKey, 0x80, 0x24, 0x00, 0x02, Bytes(4, 0))), 0x9000);  // under 16 bytes: no change
  EXPECT_EQ(c.sw(withData({0x84, 0x24, 0x00, 0x03}, Bytes(32, 0))), 0x6A81);
  // Transport code of another version: unwrapped and refused.
  Card c6(0x06C8);
  EXPECT_EQ(c6.sw(cmd), 0x6300);
  // No load key change data on 0x06C8.
  os4SimLoadKeyChange(0x06C8, load);
  EXPECT_EQ(c6.sw(withData({0x84, 0x24, 0x00, 0x01}, Bytes(load, load + 32))), 0x6300);
}

TEST(Os4Sim, FormatEraseAndTheSystemKeyCounter) {
  Card c(0x09C8);
  Bytes wrong = defaultKey();
  wrong[0] ^= 0x80;  // not a parity bit
  EXPECT_EQ(c.format(0x4000, wrong), 0x6300);
  EXPECT_EQ(c.getData(0x96)[3], 9);
  EXPECT_EQ(c.format(), 0x9000);
  EXPECT_EQ(c.getData(0x83), (Bytes{0x20}));
  EXPECT_EQ(c.getData(0x87), Bytes{});
  EXPECT_EQ(c.getData(0x85), (Bytes{0x40, 0x00}));
  // Card free memory: 32768 - (0x4000 + 16).
  EXPECT_EQ(c.getData(0x8A), (Bytes{0x3F, 0xF0}));
  // Erase needs data that unwraps to nothing.
  EXPECT_EQ(c.sw(x4(defaultKey(), 0x80, 0x06, 0x00, 0x00, {1})), 0x6A80);
  EXPECT_EQ(c.sw(x4(defaultKey(), 0x80, 0x06, 0x00, 0x00, {})), 0x9000);
  EXPECT_EQ(c.getData(0x83), (Bytes{0x34}));
  EXPECT_EQ(c.format(), 0x9000);
  // ERASE on an unformatted card succeeds and changes nothing.
  Card fresh(0x06C8);
  EXPECT_EQ(fresh.sw(x4(defaultKey(), 0x80, 0x06, 0x00, 0x00, {})), 0x9000);
  EXPECT_EQ(fresh.getData(0x83), (Bytes{0x34}));
  // FORMAT's checks.
  EXPECT_EQ(fresh.sw(x4(defaultKey(), 0x80, 0x40, 0x00, 0x02, {0x62, 0x00})), 0x6A81);
  EXPECT_EQ(fresh.sw(x4(defaultKey(), 0x80, 0x40, 0x00, 0x01, {0x6F, 0x04, 0x81, 0x02, 0x10, 0x00})), 0x6A80);
  EXPECT_EQ(fresh.sw(x4(defaultKey(), 0x80, 0x40, 0x00, 0x01, {0x62, 0x05, 0x81, 0x02, 0x10, 0x00})), 0x6A85);
  EXPECT_EQ(fresh.sw(x4(defaultKey(), 0x80, 0x40, 0x00, 0x01, {0x62, 0x03, 0x81, 0x01, 0x10})), 0x6A80);
}

TEST(Os4Sim, TenthFailedUnwrapKillsTheCard) {
  Card c(0x07C8);
  ASSERT_EQ(c.format(), 0x9000);
  ASSERT_EQ(c.create(0x01, 0x1234, 16), 0x9000);
  Bytes wrong = defaultKey();
  wrong[15] ^= 0x80;
  for (int i = 0; i < 9; ++i) EXPECT_EQ(c.sw(x4(wrong, 0x80, 0x06, 0x00, 0x00, {})), 0x6300);
  EXPECT_EQ(c.getData(0x83), (Bytes{0x20}));
  EXPECT_EQ(c.sw(x4(wrong, 0x80, 0x06, 0x00, 0x00, {})), 0x6300);
  EXPECT_EQ(c.getData(0x83), (Bytes{0x3F}));
  EXPECT_EQ(c.getData(0x96)[3], 0);
  // Death: only GET DATA answers.
  EXPECT_EQ(c.sw({0x00, 0xA4, 0x00, 0x0C}), 0x6D00);
  EXPECT_EQ(c.sw({0x00, 0x84, 0x00, 0x00, 0x08}), 0x6D00);
  EXPECT_EQ(os4simulateReset(c.ctx()), 0u);
  EXPECT_EQ(c.getData(0x83), (Bytes{0x3F}));
}

TEST(Os4Sim, PhaseControlAndReset) {
  Card c(0x09C8);
  ASSERT_EQ(c.format(), 0x9000);
  EXPECT_EQ(c.sw({0x80, 0x10, 0x00, 0x00}), 0x9000);
  EXPECT_EQ(c.getData(0x83), (Bytes{0x10}));
  // CREATE FILE is for the administration phase.
  EXPECT_EQ(c.create(0x01, 0x1234, 16), 0x6D00);
  EXPECT_EQ(c.sw({0x80, 0x10, 0x00, 0x00}), 0x9000);  // the MF's AC byte 0 is 00
  EXPECT_EQ(c.getData(0x83), (Bytes{0x20}));
  EXPECT_EQ(c.sw({0x80, 0x10, 0x00, 0x00}), 0x9000);
  ASSERT_EQ(os4simulateReset(c.ctx()), 0u);
  EXPECT_EQ(c.getData(0x83), (Bytes{0x20}));
  // Outside the MF PHASE CONTROL is not supported.
  ASSERT_EQ(c.create(0x38, 0x5000, 0x200), 0x9000);
  EXPECT_EQ(c.sw({0x80, 0x10, 0x00, 0x00}), 0x6A81);
  // A reset goes back to the MF.
  ASSERT_EQ(os4simulateReset(c.ctx()), 0u);
  EXPECT_EQ(c.getData(0x87), Bytes{});
  // SET DATA FIELD LENGTH.
  EXPECT_EQ(c.sw({0x80, 0x18, 0x00, 0xFF}), 0x6A86);
  EXPECT_EQ(c.sw({0x80, 0x18, 0x04, 0x01}), 0x6A86);
  EXPECT_EQ(c.sw({0x80, 0x18, 0x04, 0x00}), 0x9000);
  EXPECT_EQ(c.getData(0x8D), (Bytes{0x04, 0x00}));
}

TEST(Os4Sim, PhaseControlBackNeedsTheMfAccessCondition) {
  Card c(0x09C8);
  const Bytes tmpl = tlv(0x62, cat({tlv(0x81, {0x40, 0x00}), tlv(0x86, {0x01})}));  // AC 0 = object 1
  ASSERT_EQ(c.sw(x4(defaultKey(), 0x80, 0x40, 0x00, 0x01, tmpl)), 0x9000);
  EXPECT_EQ(c.sw({0x80, 0x10, 0x00, 0x00}), 0x9000);
  EXPECT_EQ(c.sw({0x80, 0x10, 0x00, 0x00}), 0x6982);
  EXPECT_EQ(c.getData(0x83), (Bytes{0x10}));
}

TEST(Os4Sim, LoadExecutableFindsKnownPackages) {
  Card c(0x06C8);
  ASSERT_EQ(c.format(), 0x9000);
  ASSERT_EQ(c.create(0x21, 0x0100, 20), 0x9000);  // becomes the current EF
  const Bytes pkg = {0x01, 0x04, 0x1C, 0x01, 0xC8, 0x06};
  EXPECT_EQ(c.sw(withData({0x00, 0xD6, 0x00, 0x0E}, pkg)), 0x9000);  // at the very end
  EXPECT_EQ(c.sw({0x94, 0x20, 0x00, 0x00}), 0x9000);                // chaining: accepted at once
  EXPECT_EQ(c.getData(0x88), Bytes{});
  EXPECT_EQ(c.sw({0x80, 0x20, 0x00, 0x00}), 0x9000);
  EXPECT_EQ(c.getData(0x88), cat({{0xE1, 0x09}, pkg, {0x8F, 0x01, 0x01}}));
  // The executable EF is never selectable.
  EXPECT_EQ(c.select(0x00, {0x01, 0x00}), 0x6A82);
  // A transparent EF as current EF.
  ASSERT_EQ(c.create(0x01, 0x0200, 8), 0x9000);
  EXPECT_EQ(c.sw({0x80, 0x20, 0x00, 0x00}), 0x6986);
}

// ---- Files -----------------------------------------------------------------------------------

TEST(Os4Sim, SelectRulesAndTheFcp) {
  Card c(0x09C8);
  ASSERT_EQ(c.format(), 0x9000);
  ASSERT_EQ(c.create(0x38, 0x6666, 0x400, tlv(0x84, {'A', 'P', 'P'})), 0x9000);
  ASSERT_EQ(c.create(0x38, 0x5000, 0x300), 0x9000);
  EXPECT_EQ(c.getData(0x87), (Bytes{0x66, 0x66, 0x50, 0x00}));
  ASSERT_EQ(c.create(0x01, 0x5001, 25), 0x9000);
  // Back to the MF; a child DF of 6666 is not a child of the MF.
  EXPECT_EQ(c.select(0x00, {}), 0x9000);
  EXPECT_EQ(c.select(0x00, {0x50, 0x00}), 0x6A82);
  EXPECT_EQ(c.select(0x01, {0x66, 0x66}), 0x9000);
  EXPECT_EQ(c.select(0x01, {0x50, 0x00}), 0x9000);
  EXPECT_EQ(c.select(0x01, {0x50, 0x01}), 0x6A82);  // an EF, not a DF
  EXPECT_EQ(c.select(0x02, {0x50, 0x01}), 0x9000);
  EXPECT_EQ(c.getData(0x87), (Bytes{0x66, 0x66, 0x50, 0x00}));
  EXPECT_EQ(c.select(0x03, {}), 0x9000);
  EXPECT_EQ(c.getData(0x87), (Bytes{0x66, 0x66}));
  EXPECT_EQ(c.select(0x03, {}), 0x9000);
  EXPECT_EQ(c.select(0x03, {}), 0x6A82);  // the MF has no parent
  EXPECT_EQ(c.select(0x08, {0x3F, 0x00, 0x66, 0x66, 0x50, 0x00}), 0x9000);
  EXPECT_EQ(c.getData(0x87), (Bytes{0x66, 0x66, 0x50, 0x00}));
  EXPECT_EQ(c.select(0x08, {0x66, 0x66}), 0x9000);
  EXPECT_EQ(c.select(0x09, {0x50, 0x00, 0x50, 0x01}), 0x9000);
  EXPECT_EQ(c.select(0x08, {0x66}), 0x6700);
  EXPECT_EQ(c.select(0x04, {'A', 'P', 'P'}), 0x9000);
  EXPECT_EQ(c.getData(0x87), (Bytes{0x66, 0x66}));
  EXPECT_EQ(c.select(0x04, {'A', 'P'}), 0x6A82);
  EXPECT_EQ(c.select(0x05, {}), 0x6A86);
  EXPECT_EQ(c.select(0x00, {0x3F, 0x00}, 0x04), 0x6A86);
  EXPECT_EQ(c.select(0x00, {0x3F}), 0x6700);

  // FCP of the EF (newer form) and of a DF.
  Answer a = c.send({0x00, 0xA4, 0x08, 0x00, 0x06, 0x66, 0x66, 0x50, 0x00, 0x50, 0x01, 0x00});
  ASSERT_EQ(a.sw, 0x9000);
  Bytes expectEf = {0x62, 0x00, 0x80, 0x02, 0x00, 0x19, 0x82, 0x01, 0x01, 0x83, 0x02, 0x50, 0x01, 0x85, 0x01, 0x00};
  expectEf = cat({expectEf, tlv(0x86, Bytes(9, 0)), {0xCB, 0x18}, Bytes(24, 0xFF)});
  expectEf[1] = uint8_t(expectEf.size() - 2);
  EXPECT_EQ(a.data, expectEf);
  a = c.send({0x00, 0xA4, 0x04, 0x00, 0x03, 'A', 'P', 'P', 0x00});
  ASSERT_EQ(a.sw, 0x9000);
  Bytes expectDf = {0x62, 0x00, 0x81, 0x02, 0x04, 0x00, 0x82, 0x06, 0x38, 0x21, 0x00, 0xFE, 0x00, 0x00,
                    0x83, 0x02, 0x66, 0x66, 0x84, 0x03, 'A',  'P',  'P',  0x85, 0x03, 0x00, 0x04, 0x00};
  expectEf = cat({expectDf, tlv(0x86, Bytes(9, 0)), {0xCB, 0x18}, Bytes(24, 0xFF)});
  expectEf[1] = uint8_t(expectEf.size() - 2);
  EXPECT_EQ(a.data, expectEf);

  // The older FCP: 6F, 81 with the DF's free object memory, 85 with its size, 8B.
  Card o(0x03C8);
  ASSERT_EQ(o.format(0x200), 0x9000);
  a = o.send({0x00, 0xA4, 0x00, 0x00, 0x00});
  ASSERT_EQ(a.sw, 0x9000);
  Bytes expectOld = {0x6F, 0x00, 0x81, 0x02, 0x02, 0x00, 0x82, 0x06, 0x38, 0x21, 0x00, 0xFE, 0x00, 0x00,
                     0x83, 0x02, 0x3F, 0x00, 0x85, 0x03, 0x00, 0x02, 0x00};
  expectOld = cat({expectOld, tlv(0x86, Bytes(9, 0)), {0x8B, 0x18}, Bytes(24, 0xFF)});
  expectOld[1] = uint8_t(expectOld.size() - 2);
  EXPECT_EQ(a.data, expectOld);
}

TEST(Os4Sim, CreateRules) {
  Card c(0x09C8);
  ASSERT_EQ(c.format(), 0x9000);
  EXPECT_EQ(c.create(0x01, 0x3F00, 4), 0x6A80);
  EXPECT_EQ(c.create(0x01, 0x3FFF, 4), 0x6A80);
  EXPECT_EQ(c.create(0x01, 0x0000, 4), 0x6A80);
  EXPECT_EQ(c.create(0x01, 0xFFFF, 4), 0x6A80);
  EXPECT_EQ(c.create(0x02, 0x1000, 4), 0x6A80);  // unknown type
  EXPECT_EQ(c.create(0x01, 0x1000, 4), 0x9000);
  EXPECT_EQ(c.create(0x01, 0x1000, 4), 0x6A89);
  EXPECT_EQ(c.create(0x38, 0x2000, 0x100, tlv(0x84, {'N'})), 0x9000);
  EXPECT_EQ(c.select(0x03, {}), 0x9000);
  EXPECT_EQ(c.create(0x38, 0x2001, 0x100, tlv(0x84, {'N'})), 0x6A8A);
  EXPECT_EQ(c.create(0x38, 0x2001, 0x100, tlv(0x84, Bytes(17, 'x'))), 0x6A80);
  // Not one TLV filling the data; wrong template tag on this version.
  EXPECT_EQ(c.sw(withData({0x00, 0xE0, 0x00, 0x00}, {0x62, 0x02, 0x82, 0x01, 0x01})), 0x6A85);
  EXPECT_EQ(c.sw(withData({0x00, 0xE0, 0x00, 0x00}, {0x6F, 0x03, 0x82, 0x01, 0x01})), 0x6A80);
  // No size tag.
  EXPECT_EQ(c.sw(withData({0x00, 0xE0, 0x00, 0x00}, tlv(0x62, cat({tlv(0x82, {0x01}), tlv(0x83, {0x10, 0x07})})))),
            0x6A80);
  // CREATE in a DF whose AC byte 7 is not satisfied.
  Bytes ac(9, 0);
  ac[7] = 0x05;
  ASSERT_EQ(c.create(0x38, 0x3000, 0x100, {}, ac), 0x9000);
  EXPECT_EQ(c.create(0x01, 0x3001, 4), 0x6982);
}

TEST(Os4Sim, BinaryReadsAndWritesWithinTheFile) {
  Card c(0x09C8);
  ASSERT_EQ(c.format(), 0x9000);
  ASSERT_EQ(c.create(0x01, 0x1000, 25), 0x9000);
  Bytes data(25);
  for (int i = 0; i < 25; ++i) data[i] = uint8_t(i + 1);
  EXPECT_EQ(c.sw(withData({0x00, 0xD6, 0x00, 0x00}, data)), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0xD6, 0x00, 0x18}, {1, 2})), 0x6A80);
  Answer a = c.send({0x00, 0xB0, 0x00, 0x05, 0x14});
  EXPECT_EQ(a.sw, 0x9000);
  EXPECT_EQ(a.data, Bytes(data.begin() + 5, data.end()));
  EXPECT_EQ(c.sw({0x00, 0xB0, 0x00, 0x0A, 0x14}), 0x6A80);  // offset 10 + 20 > 25: no short answer
  // Short FID: an EF FE03 in the current DF.
  ASSERT_EQ(c.create(0x01, 0xFE03, 4), 0x9000);
  ASSERT_EQ(c.select(0x00, {0x10, 0x00}), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0xD6, 0x83, 0x01}, {0xAA, 0xBB})), 0x9000);
  a = c.send({0x00, 0xB0, 0x83, 0x00, 0x04});
  EXPECT_EQ(a.data, (Bytes{0x00, 0xAA, 0xBB, 0x00}));
  EXPECT_EQ(c.sw({0x00, 0xB0, 0x84, 0x00, 0x01}), 0x6986);
  // Not a transparent file.
  ASSERT_EQ(c.create(0x38, 0x2000, 0x100), 0x9000);
  EXPECT_EQ(c.sw({0x00, 0xB0, 0x00, 0x00, 0x01}), 0x6986);  // a DF has no current EF
  ASSERT_EQ(c.create(0x05, 0x2001, 20), 0x9000);
  EXPECT_EQ(c.sw({0x00, 0xB0, 0x00, 0x00, 0x01}), 0x6981);
  // Access conditions: AC byte 0 read, 1 update.
  Bytes ac(9, 0);
  ac[0] = 0x07;
  ASSERT_EQ(c.create(0x01, 0x2002, 8, {}, ac), 0x9000);
  EXPECT_EQ(c.sw({0x00, 0xB0, 0x00, 0x00, 0x01}), 0x6982);
  EXPECT_EQ(c.sw(withData({0x00, 0xD6, 0x00, 0x00}, {1})), 0x9000);
}

TEST(Os4Sim, RecordsAppendAndReadModes) {
  Card c(0x09C8);
  ASSERT_EQ(c.format(), 0x9000);
  ASSERT_EQ(c.create(0x05, 0x1000, 10), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0xE2, 0x00, 0x00}, {0x10, 0x08, 1, 2, 3, 4, 5, 6, 7, 8})), 0x6700);
  EXPECT_EQ(c.sw(withData({0x00, 0xE2, 0x00, 0x00}, {0x10, 0x07, 1, 2, 3, 4, 5, 6, 7})), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0xE2, 0x00, 0x00}, {0x11})), 0x6A85);
  EXPECT_EQ(c.sw(withData({0x00, 0xE2, 0x00, 0x00}, {0x11, 0x05, 1})), 0x6A85);

  ASSERT_EQ(c.create(0x05, 0x1001, 60), 0x9000);
  EXPECT_EQ(c.sw({0x00, 0xB2, 0x00, 0x00, 0x10}), 0x6A83);  // no records yet
  const Bytes r1 = {0x10, 0x02, 0xA1, 0xA2}, r2 = {0x11, 0x01, 0xB1}, r3 = {0x10, 0x01, 0xC1};
  for (const Bytes& r : {r1, r2, r3}) ASSERT_EQ(c.sw(withData({0x00, 0xE2, 0x00, 0x00}, r)), 0x9000);
  ASSERT_EQ(c.select(0x00, {0x10, 0x00}), 0x9000);
  ASSERT_EQ(c.select(0x00, {0x10, 0x01}), 0x9000);
  EXPECT_EQ(c.sw({0x00, 0xB2, 0x00, 0x04, 0x10}), 0x6A83);  // mode 4, P1 0: no current record
  EXPECT_EQ(c.send({0x00, 0xB2, 0x00, 0x02, 0x10}).data, r1);  // next from the start
  EXPECT_EQ(c.send({0x00, 0xB2, 0x00, 0x02, 0x10}).data, r2);
  EXPECT_EQ(c.send({0x00, 0xB2, 0x00, 0x04, 0x10}).data, r2);  // the current one
  EXPECT_EQ(c.send({0x00, 0xB2, 0x10, 0x02, 0x10}).data, r3);  // next with tag 10
  EXPECT_EQ(c.sw({0x00, 0xB2, 0x10, 0x02, 0x10}), 0x6A83);
  EXPECT_EQ(c.send({0x00, 0xB2, 0x10, 0x03, 0x10}).data, r1);  // previous with tag 10
  EXPECT_EQ(c.send({0x00, 0xB2, 0x10, 0x01, 0x10}).data, r3);  // last with tag 10
  EXPECT_EQ(c.send({0x00, 0xB2, 0x11, 0x00, 0x10}).data, r2);  // first with tag 11
  EXPECT_EQ(c.send({0x00, 0xB2, 0x03, 0x04, 0x10}).data, r3);  // record 3
  EXPECT_EQ(c.sw({0x00, 0xB2, 0x04, 0x04, 0x10}), 0x6A83);
  EXPECT_EQ(c.sw({0x00, 0xB2, 0x00, 0x05, 0x10}), 0x6A80);
  EXPECT_EQ(c.sw({0x00, 0xB2, 0x01, 0x04, 0x01}), 0x6C00);
  EXPECT_EQ(c.sw({0x00, 0xB2, 0x01, 0x04, 0x03}), 0x6C00);  // the record does not fit Le
  // By short FID: FE02 through P2 bits 3 to 7.
  ASSERT_EQ(c.create(0x05, 0xFE02, 20), 0x9000);
  ASSERT_EQ(c.select(0x00, {0x10, 0x01}), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0xE2, 0x00, 0x10}, r2)), 0x9000);
  EXPECT_EQ(c.send({0x00, 0xB2, 0x01, 0x14, 0x10}).data, r2);
  // A transparent EF is not a record file.
  ASSERT_EQ(c.create(0x01, 0x1002, 20), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0xE2, 0x00, 0x00}, r2)), 0x6981);
}

TEST(Os4Sim, DirectoryPagesByLe) {
  Card c(0x09C8);
  ASSERT_EQ(c.format(), 0x9000);
  ASSERT_EQ(c.create(0x01, 0x1000, 4), 0x9000);
  ASSERT_EQ(c.create(0x21, 0x1001, 4), 0x9000);  // executable: never listed
  ASSERT_EQ(c.create(0x38, 0x2000, 0x100), 0x9000);
  ASSERT_EQ(c.select(0x03, {}), 0x9000);
  ASSERT_EQ(c.create(0x05, 0x1002, 4), 0x9000);
  const Bytes e1 = {0x6F, 0x07, 0x82, 0x01, 0x01, 0x86, 0x02, 0x10, 0x00};
  const Bytes e2 = {0x6F, 0x07, 0x82, 0x01, 0x38, 0x86, 0x02, 0x20, 0x00};
  const Bytes e3 = {0x6F, 0x07, 0x82, 0x01, 0x05, 0x86, 0x02, 0x10, 0x02};
  EXPECT_EQ(c.send({0x80, 0x16, 0x02, 0x00, 0x12}).data, cat({e1, {0x6F, 0x03, 0x8A, 0x01, 0x01}}));
  EXPECT_EQ(c.send({0x80, 0x16, 0x02, 0x01, 0x12}).data, cat({e2, {0x6F, 0x03, 0x8A, 0x01, 0x02}}));
  EXPECT_EQ(c.send({0x80, 0x16, 0x02, 0x00, 0x40}).data, cat({e1, e2, e3}));
  EXPECT_EQ(c.send({0x80, 0x16, 0x00, 0x00, 0x40}).data, e2);
  EXPECT_EQ(c.send({0x80, 0x16, 0x01, 0x00, 0x40}).data, cat({e1, e3}));
  EXPECT_EQ(c.sw({0x80, 0x16, 0x03, 0x00, 0x40}), 0x6A86);
  EXPECT_EQ(c.sw({0x80, 0x16, 0x02, 0x00, 0x04}), 0x6C00);
}

TEST(Os4Sim, DeleteFile) {
  Card c(0x09C8);
  ASSERT_EQ(c.format(), 0x9000);
  ASSERT_EQ(c.create(0x38, 0x2000, 0x100), 0x9000);
  ASSERT_EQ(c.putObject(0, 0, 0x01, 0, 0, 0x87, 3, {'1', '2', '3', '4'}), 0x9000);
  ASSERT_EQ(c.create(0x38, 0x2100, 0x100), 0x9000);
  ASSERT_EQ(c.create(0x01, 0x2101, 4), 0x9000);
  ASSERT_EQ(c.select(0x08, {0x20, 0x00}), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0xE4, 0x00, 0x00}, {0x21, 0x00})), 0x6A80);  // holds an EF
  EXPECT_EQ(c.sw(withData({0x00, 0xE4, 0x00, 0x00}, {0x21})), 0x6A80);
  EXPECT_EQ(c.sw(withData({0x00, 0xE4, 0x00, 0x00}, {0x21, 0x02})), 0x6A82);
  ASSERT_EQ(c.select(0x08, {0x20, 0x00, 0x21, 0x00}), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0xE4, 0x00, 0x00}, {0x21, 0x01})), 0x9000);
  EXPECT_EQ(c.select(0x02, {0x21, 0x01}), 0x6A82);
  ASSERT_EQ(c.select(0x00, {}), 0x9000);
  // 2000 still holds the DF 2100.
  EXPECT_EQ(c.sw(withData({0x00, 0xE4, 0x00, 0x00}, {0x20, 0x00})), 0x6A80);
}

TEST(Os4Sim, DeleteADfWithObjects) {
  Card c(0x09C8);
  ASSERT_EQ(c.format(), 0x9000);
  const Bytes before = c.getData(0x8A);
  ASSERT_EQ(c.create(0x38, 0x2000, 0x100), 0x9000);
  ASSERT_EQ(c.putObject(0, 0, 0x01, 0, 0, 0x87, 3, {'1', '2', '3', '4'}), 0x9000);
  ASSERT_EQ(c.verify(0x81, {'1', '2', '3', '4'}), 0x9000);
  ASSERT_EQ(c.select(0x00, {}), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0xE4, 0x00, 0x00}, {0x20, 0x00})), 0x9000);
  EXPECT_EQ(c.getData(0x8A), before);
  EXPECT_EQ(c.getData(0x84), Bytes{});
  // An open logical channel blocks deletion.
  ASSERT_EQ(c.create(0x01, 0x3000, 4), 0x9000);
  EXPECT_EQ(c.sw({0x00, 0x70, 0x00, 0x01}), 0x9000);
  EXPECT_EQ(c.sw({0x00, 0x70, 0x00, 0x01}), 0x6981);
  EXPECT_EQ(c.sw(withData({0x00, 0xE4, 0x00, 0x00}, {0x30, 0x00})), 0x6981);
  EXPECT_EQ(c.sw({0x00, 0x70, 0x80, 0x01}), 0x9000);
  EXPECT_EQ(c.sw({0x00, 0x70, 0x80, 0x01}), 0x6981);
  EXPECT_EQ(c.sw({0x00, 0x70, 0x00, 0x04}), 0x6A86);
  EXPECT_EQ(c.sw({0x00, 0x70, 0x01, 0x01}), 0x6A86);
  EXPECT_EQ(c.sw(withData({0x00, 0xE4, 0x00, 0x00}, {0x30, 0x00})), 0x9000);
}

// ---- Objects and PINs ---------------------------------------------------------------------

TEST(Os4Sim, PinRetriesAndStates) {
  Card c(0x09C8);
  ASSERT_EQ(c.format(), 0x9000);
  const Bytes pin = {'1', '2', '3', '4', '5', '6'};
  ASSERT_EQ(c.putObject(0, 0, 0x01, 0, 0, 0x87, 3, pin), 0x9000);
  ASSERT_EQ(c.putObject(0, 0, 0x02, 0, 0, 0x87, 3, pin, Bytes(9, 0)), 0x9000);
  // Global rule: reference 01 (bit 7 clear) finds the MF's PIN.
  EXPECT_EQ(c.verify(0x01, pin), 0x9000);
  EXPECT_EQ(c.getData(0x84), (Bytes{0x01}));
  EXPECT_EQ(c.verify(0x01, {'0'}), 0x6300);
  EXPECT_EQ(c.getData(0x84), Bytes{});
  EXPECT_EQ(c.verify(0x01, {'0'}), 0x6300);
  EXPECT_EQ(c.verify(0x01, {'0'}), 0x6300);
  EXPECT_EQ(c.verify(0x01, pin), 0x6983);  // blocked
  EXPECT_EQ(c.verify(0x03, pin), 0x6A83);
  // Growing PIN 2 keeps its verified state and the tree stays walkable.
  EXPECT_EQ(c.verify(0x02, pin), 0x9000);
  ASSERT_EQ(c.putObject(0, 0, 0x02, 0, 0, 0x87, 3, Bytes(40, 'x')), 0x9000);
  EXPECT_EQ(c.getData(0x84), (Bytes{0x02}));
  ASSERT_EQ(c.create(0x01, 0x1000, 4), 0x9000);
  EXPECT_EQ(c.select(0x00, {0x10, 0x00}), 0x9000);
  EXPECT_EQ(c.verify(0x02, Bytes(40, 'x')), 0x9000);
  // Reset and RESET SECURITY STATUS clear states.
  ASSERT_EQ(os4simulateReset(c.ctx()), 0u);
  EXPECT_EQ(c.getData(0x84), Bytes{});
  EXPECT_EQ(c.verify(0x02, Bytes(40, 'x')), 0x9000);
  EXPECT_EQ(c.sw({0x80, 0xEA, 0x00, 0x01}), 0x6A80);
  EXPECT_EQ(c.sw({0x80, 0xEA, 0x00, 0x00}), 0x9000);
  EXPECT_EQ(c.getData(0x84), Bytes{});
}

TEST(Os4Sim, KillFlagAndNoRestoreFlag) {
  {
    Card c(0x09C8);
    ASSERT_EQ(c.format(), 0x9000);
    ASSERT_EQ(c.putObject(0, 0, 0x01, 0, 0x80, 0x87, 3, {'9'}), 0x9000);
    EXPECT_EQ(c.verify(0x01, {'0'}), 0x6300);
    EXPECT_EQ(c.verify(0x01, {'0'}), 0x6300);
    EXPECT_EQ(c.verify(0x01, {'0'}), 0x6300);
    EXPECT_EQ(c.getData(0x83), (Bytes{0x3F}));
    EXPECT_EQ(c.sw({0x00, 0xA4, 0x00, 0x0C}), 0x6D00);
  }
  Card c(0x09C8);
  ASSERT_EQ(c.format(), 0x9000);
  // Options 0x23: bit 5 (no restore) and three retries.
  ASSERT_EQ(c.putObject(0, 0, 0x01, 0, 0, 0x87, 0x23, {'9'}), 0x9000);
  ASSERT_EQ(c.ctx()->root->child->retryMax, 3);  // the low nibble counts, the high nibble is flags
  ASSERT_EQ(c.ctx()->root->child->flags & 0x20, 0x20);
  EXPECT_EQ(c.verify(0x01, {'0'}), 0x6300);
  EXPECT_EQ(c.verify(0x01, {'0'}), 0x6300);
  EXPECT_EQ(c.verify(0x01, {'9'}), 0x9000);
  EXPECT_EQ(c.ctx()->root->child->retryLeft, 1);
}

TEST(Os4Sim, LogicalObjects) {
  Card c(0x09C8);
  ASSERT_EQ(c.format(), 0x9000);
  ASSERT_EQ(c.putObject(0, 0, 0x01, 0, 0, 0x87, 0, {'a'}), 0x9000);
  ASSERT_EQ(c.putObject(0, 0, 0x02, 0, 0, 0x87, 0, {'b'}), 0x9000);
  ASSERT_EQ(c.putObject(0, 0, 0x10, 0, 0, 0x7F, 0, {0x01, 0x02, 0x00}), 0x9000);
  ASSERT_EQ(c.putObject(0, 0, 0x11, 0, 0, 0x7F, 0, {0x01, 0x02, 0xFF}), 0x9000);
  ASSERT_EQ(c.putObject(0, 0, 0x12, 0, 0, 0x7F, 0, {0x01, 0x00}), 0x9000);
  EXPECT_EQ(c.verify(0x01, {'a'}), 0x9000);
  EXPECT_EQ(c.getData(0x84), (Bytes{0x01, 0x11}));
  EXPECT_EQ(c.verify(0x02, {'b'}), 0x9000);
  EXPECT_EQ(c.getData(0x84), (Bytes{0x01, 0x02, 0x10, 0x11}));
  EXPECT_EQ(c.verify(0x01, {'x'}), 0x6300);
  EXPECT_EQ(c.getData(0x84), (Bytes{0x02, 0x11}));
}

TEST(Os4Sim, PutDataObjectRules) {
  Card c(0x09C8);
  ASSERT_EQ(c.format(0x40), 0x9000);
  // The MF holds 0x40 bytes of objects, each with 16 bytes of its own.
  EXPECT_EQ(c.putObject(0, 0, 0x01, 0, 0, 0x87, 3, Bytes(0x31, 'x')), 0x6A84);
  EXPECT_EQ(c.putObject(0, 0, 0x01, 0, 0, 0x87, 3, Bytes(0x30, 'x')), 0x9000);
  EXPECT_EQ(c.getData(0x85), (Bytes{0x00, 0x00}));
  EXPECT_EQ(c.putObject(0, 0, 0x00, 0, 0, 0x87, 3, {'1'}), 0x6A80);  // id 0
  // Access rules only (no 8F): the object must exist with that type.
  Bytes d = cat({tlv(0x83, {0x00, 0x01}), tlv(0x86, {0x00, 0x00})});
  EXPECT_EQ(c.sw(withData({0x00, 0xDA, 0x01, 0x6E}, d)), 0x9000);
  d = cat({tlv(0x83, {0x10, 0x01}), tlv(0x86, {0x00})});
  EXPECT_EQ(c.sw(withData({0x00, 0xDA, 0x01, 0x6E}, d)), 0x6A80);  // id 1 class 0 is a PIN, not type 2
  d = cat({tlv(0x83, {0x01, 0x01}), tlv(0x86, {0x00})});
  EXPECT_EQ(c.sw(withData({0x00, 0xDA, 0x01, 0x6E}, d)), 0x6A83);  // no class-1 object 1
  d = cat({tlv(0x83, {0x00, 0x01}), tlv(0x8F, {0x01})});
  EXPECT_EQ(c.sw(withData({0x00, 0xDA, 0x01, 0x6E}, d)), 0x6A80);  // value without 85
  d = tlv(0x83, {0x00});
  EXPECT_EQ(c.sw(withData({0x00, 0xDA, 0x01, 0x6E}, d)), 0x6A85);
  // 9-byte parameters are refused below 0x05C8.
  Card o(0x03C8);
  ASSERT_EQ(o.format(0x200), 0x9000);
  d = cat({tlv(0x83, {0x00, 0x01}), tlv(0x85, Bytes(9, 0)), tlv(0x8F, {0x01})});
  EXPECT_EQ(o.sw(withData({0x00, 0xDA, 0x01, 0x6E}, d)), 0x6A80);
  // SECI.
  d = cat({tlv(0x83, {0x20}), tlv(0x86, {0x00}), tlv(0x8F, {1, 2, 3, 4, 5, 6})});
  EXPECT_EQ(o.sw(withData({0x00, 0xDA, 0x01, 0x6D}, d)), 0x9000);
  d = cat({tlv(0x83, {0x20}), tlv(0x86, {0x00}), tlv(0x8F, {1, 2, 3})});
  EXPECT_EQ(o.sw(withData({0x00, 0xDA, 0x01, 0x6D}, d)), 0x6A85);
  d = cat({tlv(0x83, {0x20}), tlv(0x8F, {1, 2, 3, 4, 5, 6})});
  EXPECT_EQ(o.sw(withData({0x00, 0xDA, 0x01, 0x6D}, d)), 0x6A85);
  EXPECT_EQ(o.sw({0x00, 0x22, 0xF3, 0x20}), 0x9000);  // MSE RESTORE from it
  EXPECT_EQ(o.sw({0x00, 0x22, 0xF3, 0x21}), 0x6A83);
  // PUT DATA with other P1 P2.
  EXPECT_EQ(c.sw(withData({0x00, 0xDA, 0x02, 0xC0}, {1})), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0xDA, 0x02, 0xCB}, {1})), 0x9000);
  EXPECT_EQ(o.sw(withData({0x00, 0xDA, 0x02, 0xCB}, {1})), 0x6A86);
  EXPECT_EQ(c.sw(withData({0x00, 0xDA, 0x01, 0x70}, {1})), 0x6A86);
}

TEST(Os4Sim, PutDataFciChangesNameAndTables) {
  Card c(0x09C8);
  ASSERT_EQ(c.format(), 0x9000);
  ASSERT_EQ(c.create(0x38, 0x2000, 0x100, tlv(0x84, {'O', 'L', 'D'})), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0xDA, 0x01, 0x62}, tlv(0x84, {'O', 'L', 'D'}))), 0x6A8A);
  EXPECT_EQ(c.sw(withData({0x00, 0xDA, 0x01, 0x62}, tlv(0x84, {'N', 'E', 'W'}))), 0x9000);
  EXPECT_EQ(c.select(0x04, {'N', 'E', 'W'}), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0xDA, 0x01, 0x62}, tlv(0x86, Bytes(9, 0x00)))), 0x9000);
  EXPECT_EQ(c.select(0x04, {'N', 'E', 'W'}), 0x6A82);  // no 84: the name is removed
  ASSERT_EQ(c.create(0x01, 0x2001, 4), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0xDA, 0x01, 0x62}, tlv(0x84, {'E', 'F'}))), 0x6A80);
}

// The host leaves trailing FF bytes out of the tables it sends: positions a
// shortened table does not reach are closed, so a file whose update is meant
// to be "never" cannot be updated afterwards.
TEST(Os4Sim, PutDataFciClosesWhatAShortenedTableLeavesOut) {
  Card c(0x09C8);
  ASSERT_EQ(c.format(), 0x9000);
  ASSERT_EQ(c.create(0x01, 0x1000, 4), 0x9000);  // every AC byte 00: reads, updates, FCI changes open
  EXPECT_EQ(c.sw(withData({0x00, 0xD6, 0x00, 0x00}, {1, 2})), 0x9000);
  // Only position 0 (READ BINARY) stays open; UPDATE BINARY (position 1) is left out.
  EXPECT_EQ(c.sw(withData({0x00, 0xDA, 0x01, 0x62}, tlv(0x86, {0x00}))), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0xD6, 0x00, 0x00}, {3, 4})), 0x6982);
  const Answer a = c.send({0x00, 0xB0, 0x00, 0x00, 0x02});
  EXPECT_EQ(a.sw, 0x9000);
  EXPECT_EQ(a.data, (Bytes{1, 2}));
  // Position 6 (PUT DATA FCI itself) was closed too.
  EXPECT_EQ(c.sw(withData({0x00, 0xDA, 0x01, 0x62}, tlv(0x86, Bytes(9, 0x00)))), 0x6982);
}

// ---- Challenges and secure messaging ---------------------------------------------------------

TEST(Os4Sim, ChallengeAndExternalAuthenticate) {
  Card c(0x09C8);
  ASSERT_EQ(c.format(), 0x9000);
  const Bytes key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(c.putObject(0, 0, 0x05, 0, 0, 0x82, 0, key), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0x82, 0x00, 0x05}, Bytes(8, 0))), 0x6985);
  EXPECT_EQ(c.sw({0x00, 0x84, 0x00, 0x00}), 0x6C00);
  const Answer ch = c.send({0x00, 0x84, 0x00, 0x00, 0x08});
  ASSERT_EQ(ch.sw, 0x9000);
  ASSERT_EQ(ch.data.size(), 8u);
  const Bytes mac = retailMac(key, ch.data);  // aligned: zero padding adds nothing
  Bytes bad = mac;
  bad[0] ^= 1;
  // A challenge is good for one authentication: the wrong answer used it up.
  EXPECT_EQ(c.sw(withData({0x00, 0x82, 0x00, 0x05}, bad)), 0x6300);
  EXPECT_EQ(c.sw(withData({0x00, 0x82, 0x00, 0x05}, mac)), 0x6985);
  const Answer again = c.send({0x00, 0x84, 0x00, 0x00, 0x08});
  ASSERT_EQ(again.sw, 0x9000);
  const Bytes proof = retailMac(key, again.data);
  EXPECT_EQ(c.sw(withData({0x00, 0x82, 0x00, 0x05}, proof)), 0x9000);
  EXPECT_EQ(c.getData(0x84), (Bytes{0x05}));
  // The same proof sent again is refused.
  EXPECT_EQ(c.sw(withData({0x00, 0x82, 0x00, 0x05}, proof)), 0x6985);
  // GIVE RANDOM sets the challenge.
  const Bytes given = {9, 8, 7, 6, 5, 4, 3, 2};
  EXPECT_EQ(c.sw(withData({0x80, 0x86, 0x00, 0x00}, given)), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0x82, 0x00, 0x05}, retailMac(key, given))), 0x9000);
  EXPECT_EQ(c.sw({0x80, 0x86, 0x00, 0x00}), 0x6700);
  ASSERT_EQ(os4simulateReset(c.ctx()), 0u);
  EXPECT_EQ(c.sw(withData({0x00, 0x82, 0x00, 0x05}, mac)), 0x6985);
}

TEST(Os4Sim, ChangeReferenceDataInBothHostForms) {
  Card c(0x09C8);
  ASSERT_EQ(c.format(), 0x9000);
  ASSERT_EQ(c.putObject(0, 0, 0x01, 0, 0, 0x87, 3, {'1', '1'}), 0x9000);
  ASSERT_EQ(c.verify(0x01, {'1', '1'}), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0x24, 0x01, 0x01}, {'2', '2', '2', '2'})), 0x9000);
  EXPECT_EQ(c.getData(0x84), (Bytes{0x01}));  // kept across the resize
  EXPECT_EQ(c.verify(0x01, {'2', '2', '2', '2'}), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0x24, 0x00, 0x01}, {'3'})), 0x9000);
  EXPECT_EQ(c.verify(0x01, {'3'}), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0x24, 0x02, 0x01}, {'3'})), 0x6A81);
  EXPECT_EQ(c.sw(withData({0x00, 0x24, 0x00, 0x09}, {'3'})), 0x6A83);
  // An SM key changed through CHANGE KEY DATA with P1 = type << 3 | class.
  ASSERT_EQ(c.putObject(2, 0, 0x07, 0x03, 0, 0x82, 0, Bytes(16, 1)), 0x9000);
  EXPECT_EQ(c.sw(withData({0x90, 0x24, 0x10, 0x07}, Bytes(16, 2))), 0x9000);
  EXPECT_EQ(c.sw(withData({0x90, 0x24, 0x11, 0x07}, Bytes(16, 2))), 0x6A81);
  // Below 0x05C8 the host's P1 (type << 4 | 1) is taken as well as the card's own.
  Card o(0x03C8);
  ASSERT_EQ(o.format(0x200), 0x9000);
  ASSERT_EQ(o.putObject(0, 0, 0x01, 0, 0, 0x87, 3, {'1'}), 0x9000);
  EXPECT_EQ(o.sw(withData({0x00, 0x24, 0x01, 0x01}, {'2'})), 0x9000);
  EXPECT_EQ(o.sw(withData({0x00, 0x24, 0x00, 0x01}, {'3'})), 0x9000);
  EXPECT_EQ(o.verify(0x01, {'3'}), 0x9000);
}

TEST(Os4Sim, SecureMessagingChecks) {
  Card c(0x09C8);
  ASSERT_EQ(c.format(), 0x9000);
  const Bytes macKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                        0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
  // SM key 0x0A for commands and responses (flags 01 and 02), retail MAC.
  ASSERT_EQ(c.putObject(2, 0, 0x0A, 0x03, 0, 0x82, 0, macKey), 0x9000);
  // An EF whose pair 2 (UPDATE) names MAC key 0A; pairs 22 and 0 are free.
  Bytes sm(24, 0xFF);
  sm[3] = 0x0A;
  ASSERT_EQ(c.create(0x01, 0x1000, 16, tlv(0xCB, sm)), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0xD6, 0x00, 0x00}, {1, 2})), 0x6300);
  EXPECT_EQ(c.sw({0x00, 0xB0, 0x00, 0x00, 0x02}), 0x9000);
  // Protected UPDATE: header, 81 data, 8E MAC.
  const Bytes header = {0x0C, 0xD6, 0x00, 0x00};
  const Bytes obj = {0x81, 0x02, 0xAB, 0xCD};
  const Bytes mac = retailMac(macKey, cat({padZero(header), padZero(obj)}));
  EXPECT_EQ(c.sw(withData({0x0C, 0xD6, 0x00, 0x00}, cat({obj, {0x8E, 0x08}, mac}))), 0x9000);
  EXPECT_EQ(c.send({0x00, 0xB0, 0x00, 0x00, 0x02}).data, (Bytes{0xAB, 0xCD}));
  Bytes badMac = mac;
  badMac[7] ^= 1;
  EXPECT_EQ(c.sw(withData({0x0C, 0xD6, 0x00, 0x00}, cat({obj, {0x8E, 0x08}, badMac}))), 0x6300);
  // 80 (even) under a MAC key is refused; bytes after the MAC are left over.
  EXPECT_EQ(c.sw(withData({0x0C, 0xD6, 0x00, 0x00}, cat({{0x80, 0x02, 0xAB, 0xCD}, {0x8E, 0x08}, mac}))), 0x6A80);
  EXPECT_EQ(c.sw(withData({0x0C, 0xD6, 0x00, 0x00}, cat({obj, {0x8E, 0x08}, mac, {0x00}}))), 0x6A85);
  EXPECT_EQ(c.sw(withData({0x0C, 0xD6, 0x00, 0x00}, obj)), 0x6A80);  // no MAC object
  // A protected command on a file naming no keys: no data passes, data objects are left over.
  ASSERT_EQ(c.create(0x01, 0x1001, 16), 0x9000);
  EXPECT_EQ(c.sw({0x0C, 0xD6, 0x00, 0x00}), 0x9000);
  EXPECT_EQ(c.sw(withData({0x0C, 0xD6, 0x00, 0x00}, {0x81, 0x01, 0x01})), 0x6A85);
}

TEST(Os4Sim, ProtectedReadWithAResponseMac) {
  Card c(0x09C8);
  ASSERT_EQ(c.format(), 0x9000);
  const Bytes macKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                        0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  ASSERT_EQ(c.putObject(2, 0, 0x0B, 0x02, 0, 0x82, 0, macKey), 0x9000);
  Bytes sm(24, 0xFF);
  sm[1] = 0x0B;  // pair 0: response MAC key 0B
  ASSERT_EQ(c.create(0x01, 0x1000, 16, tlv(0xCB, sm)), 0x9000);
  Bytes data(16);
  for (int i = 0; i < 16; ++i) data[i] = uint8_t(0xF0 + i);
  ASSERT_EQ(c.sw(withData({0x00, 0xD6, 0x00, 0x00}, data)), 0x9000);
  // The plain READ is refused: pair 0 names a key.
  EXPECT_EQ(c.sw({0x00, 0xB0, 0x00, 0x00, 0x10}), 0x6300);
  // Protected READ of 16: 96 01 10, APDU Le = 16 + 12 as the host asks.
  const Answer a = c.send({0x0C, 0xB0, 0x00, 0x00, 0x03, 0x96, 0x01, 0x10, 0x1C});
  ASSERT_EQ(a.sw, 0x9000);
  ASSERT_EQ(a.data.size(), 28u);
  const Bytes obj(a.data.begin(), a.data.begin() + 18);
  EXPECT_EQ(obj, cat({{0x81, 0x10}, data}));
  EXPECT_EQ(Bytes(a.data.begin() + 18, a.data.begin() + 20), (Bytes{0x8E, 0x08}));
  const Bytes mac = retailMac(macKey, cat({padZero({0x0C, 0xB0, 0x00, 0x00}), padZero(obj)}));
  EXPECT_EQ(Bytes(a.data.begin() + 20, a.data.end()), mac);
  // One byte short of the wrapped answer: 6C00.
  EXPECT_EQ(c.sw({0x0C, 0xB0, 0x00, 0x00, 0x03, 0x96, 0x01, 0x10, 0x1B}), 0x6C00);
  // 96 01 00: the inner Le is the response capacity, more than the file holds.
  EXPECT_EQ(c.sw({0x0C, 0xB0, 0x00, 0x00, 0x03, 0x96, 0x01, 0x00, 0x00}), 0x6A80);
}

// ---- Key operations ---------------------------------------------------------------------------

Bytes modExpRef(const Bytes& base, const Bytes& exp, const Bytes& mod) {
  BN_CTX* bc = BN_CTX_new();
  BIGNUM* b = BN_bin2bn(base.data(), int(base.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exp.data(), int(exp.size()), nullptr);
  BIGNUM* m = BN_bin2bn(mod.data(), int(mod.size()), nullptr);
  BIGNUM* r = BN_new();
  EXPECT_EQ(BN_mod_exp(r, b, e, m, bc), 1);
  Bytes out(mod.size());
  BN_bn2binpad(r, out.data(), int(out.size()));
  BN_free(b);
  BN_free(e);
  BN_free(m);
  BN_free(r);
  BN_CTX_free(bc);
  return out;
}

uint16_t mseSet(Card& c, uint8_t crt, uint8_t id) { return c.sw({0x00, 0x22, 0x41, crt, 0x03, 0x83, 0x01, id}); }

TEST(Os4Sim, PsoSymmetricAndHash) {
  Card c(0x09C8);
  ASSERT_EQ(c.format(), 0x9000);
  const Bytes k8 = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  ASSERT_EQ(c.putObject(4, 0, 0x21, 0x03, 0, 0x00, 0, k8), 0x9000);
  ASSERT_EQ(mseSet(c, 0xB8, 0x21), 0x9000);
  Bytes plain(16);
  for (int i = 0; i < 16; ++i) plain[i] = uint8_t(i * 7);
  Answer a = c.send(cat({{0x00, 0x2A, 0x86, 0x80, 0x10}, plain, {0x11}}));
  ASSERT_EQ(a.sw, 0x9000);
  EXPECT_EQ(a.data, cat({{0x00}, desEcb(k8, plain, true)}));
  EXPECT_EQ(c.sw(cat({{0x00, 0x2A, 0x86, 0x80, 0x10}, plain, {0x10}})), 0x6C00);
  EXPECT_EQ(c.sw(cat({{0x00, 0x2A, 0x86, 0x80, 0x0F}, Bytes(15, 1), {0x20}})), 0x6700);
  a = c.send(cat({{0x00, 0x2A, 0x80, 0x86, 0x10}, desEcb(k8, plain, true), {0x11}}));
  EXPECT_EQ(a.data, plain);

  // 3DES-CBC with a 24-byte key: decipher removes the padding.
  Bytes k24(24);
  for (int i = 0; i < 24; ++i) k24[i] = uint8_t(0xA1 + 5 * i);
  ASSERT_EQ(c.putObject(4, 0, 0x22, 0x03, 0, 0x03, 0, k24), 0x9000);
  ASSERT_EQ(mseSet(c, 0xB8, 0x22), 0x9000);
  const Bytes msg = {'s', 'e', 'c', 'r', 'e', 't', '!', '!', '!', '!', 'x'};
  const Bytes crypt = evp(EVP_des_ede3_cbc(), k24, padIso(msg), true);
  a = c.send(cat({{0x00, 0x2A, 0x80, 0x86, uint8_t(crypt.size())}, crypt, {0x00}}));
  ASSERT_EQ(a.sw, 0x9000);
  EXPECT_EQ(a.data, msg);
  a = c.send(cat({{0x00, 0x2A, 0x86, 0x80, uint8_t(msg.size())}, msg, {0x00}}));
  EXPECT_EQ(a.data, cat({{0x00}, crypt}));
  // A key without the decipher flag.
  ASSERT_EQ(c.putObject(4, 0, 0x23, 0x01, 0, 0x03, 0, k24), 0x9000);
  ASSERT_EQ(mseSet(c, 0xB8, 0x23), 0x9000);
  EXPECT_EQ(c.sw(cat({{0x00, 0x2A, 0x80, 0x86, uint8_t(crypt.size())}, crypt, {0x00}})), 0x6984);
  ASSERT_EQ(mseSet(c, 0xB8, 0x30), 0x9000);
  EXPECT_EQ(c.sw(cat({{0x00, 0x2A, 0x80, 0x86, uint8_t(crypt.size())}, crypt, {0x00}})), 0x6A83);
  EXPECT_EQ(c.sw({0x00, 0x22, 0x41, 0xB9, 0x03, 0x83, 0x01, 0x22}), 0x6A86);
  EXPECT_EQ(c.sw({0x00, 0x22, 0x41, 0xB8, 0x02, 0x83, 0x01}), 0x6700);
  EXPECT_EQ(c.sw({0x00, 0x2A, 0x9E, 0x9A, 0x00}), 0x6A81);
  EXPECT_EQ(c.sw({0x00, 0x2A, 0x12, 0x34, 0x00}), 0x6A86);

  // Chained SHA-1 over two commands equals the digest of both parts.
  ASSERT_EQ(c.putObject(4, 0, 0x24, 0x00, 0, 0xCF, 0, {0}), 0x9000);
  ASSERT_EQ(mseSet(c, 0xAA, 0x24), 0x9000);
  const Bytes p1 = {'a', 'b', 'c'}, p2 = {'d', 'e', 'f', 'g'};
  EXPECT_EQ(c.sw(cat({{0x10, 0x2A, 0x90, 0x80, 0x03}, p1})), 0x9000);
  a = c.send(cat({{0x00, 0x2A, 0x90, 0x80, 0x04}, p2, {0x14}}));
  ASSERT_EQ(a.sw, 0x9000);
  unsigned char md[20];
  unsigned int mdLen = 0;
  const Bytes all = cat({p1, p2});
  ASSERT_EQ(EVP_Digest(all.data(), all.size(), md, &mdLen, EVP_sha1(), nullptr), 1);
  EXPECT_EQ(a.data, Bytes(md, md + 20));

  // Checksums with a retail-MAC key.
  const Bytes mk = {1, 2, 3, 4, 5, 6, 7, 8, 8, 7, 6, 5, 4, 3, 2, 1};
  ASSERT_EQ(c.putObject(4, 0, 0x25, 0x03, 0, 0x82, 0, mk), 0x9000);
  ASSERT_EQ(mseSet(c, 0xB4, 0x25), 0x9000);
  const Bytes text = {'m', 'a', 'c', ' ', 'm', 'e'};
  a = c.send(cat({{0x00, 0x2A, 0x8E, 0x80, uint8_t(text.size())}, text, {0x08}}));
  ASSERT_EQ(a.sw, 0x9000);
  EXPECT_EQ(a.data, retailMac(mk, padZero(text)));
  const Bytes v = cat({tlv(0x80, text), tlv(0x8E, a.data)});
  EXPECT_EQ(c.sw(withData({0x00, 0x2A, 0x00, 0xA2}, v)), 0x9000);
  Bytes bad = v;
  bad.back() ^= 1;
  EXPECT_EQ(c.sw(withData({0x00, 0x2A, 0x00, 0xA2}, bad)), 0x6300);
  EXPECT_EQ(c.sw(withData({0x00, 0x2A, 0x00, 0xA2}, cat({v, {0x00}}))), 0x6A85);
}

TEST(Os4Sim, GenerateKeyPairModulusAndPrivateExponent) {
  Card c(0x06C8);
  ASSERT_EQ(c.format(0x1000), 0x9000);
  // Objects of 130 bytes: 2 bytes, then a 1024-bit modulus or exponent.
  ASSERT_EQ(c.putObject(4, 0, 0x31, 0x03, 0, 12, 0, Bytes(130, 0)), 0x9000);
  ASSERT_EQ(c.putObject(4, 1, 0x31, 0x03, 0, 12, 0, Bytes(130, 0)), 0x9000);
  ASSERT_EQ(c.create(0x05, 0x4E31, 2 * 128 + 8), 0x9000);
  ASSERT_EQ(c.select(0x00, {}), 0x9000);
  // The host's form: 20 id fid 00 10, exponent bits, then (len + 1) 00 e.
  const Bytes gen = {0x20, 0x31, 0x4E, 0x31, 0x00, 0x10, 0x00, 0x18, 0x04, 0x00, 0x01, 0x00, 0x01};
  Answer a = c.send(cat({{0x00, 0x46, 0x80, 0x00, uint8_t(gen.size())}, gen, {0x00}}));
  ASSERT_EQ(a.sw, 0x9000);
  ASSERT_GE(a.data.size(), 3u);
  EXPECT_EQ(a.data[0], 0x7F);
  EXPECT_EQ(a.data[1], 0x49);
  EXPECT_EQ(size_t(a.data[2]), a.data.size() - 3);
  EXPECT_EQ(Bytes(a.data.begin() + 3, a.data.begin() + 7), (Bytes{0x10, 130, 129, 0x00}));
  const Bytes n(a.data.begin() + 7, a.data.begin() + 7 + 128);
  EXPECT_EQ(Bytes(a.data.begin() + 135, a.data.end()), (Bytes{0x11, 0x05, 0x04, 0x00, 0x01, 0x00, 0x01}));
  EXPECT_GE(n[0], 0x80);
  // The records of the public key file.
  ASSERT_EQ(c.select(0x02, {0x4E, 0x31}), 0x9000);
  a = c.send({0x00, 0xB2, 0x02, 0x04, 0x00});
  ASSERT_EQ(a.sw, 0x9000);
  ASSERT_EQ(a.data.size(), 132u);
  EXPECT_EQ(Bytes(a.data.end() - 4, a.data.end()), (Bytes{0x00, 0x01, 0x00, 0x01}));
  // The private key deciphers what the public key enciphered (OpenSSL).
  Bytes m(128, 0x42);
  m[0] = 0x00;
  const Bytes cgram = modExpRef(m, {0x01, 0x00, 0x01}, n);
  ASSERT_EQ(mseSet(c, 0xB8, 0x31), 0x9000);
  a = c.send(cat({{0x00, 0x2A, 0x80, 0x86, 0x00, 0x00, 0x81, 0x00}, cgram, {0x00, 0x00}}));
  ASSERT_EQ(a.sw, 0x9000);
  EXPECT_EQ(a.data, m);
  // The short form with one Le byte cannot take 129 data bytes: the same in
  // short APDUs is refused as too long for Le.
  EXPECT_EQ(c.sw(cat({{0x00, 0x2A, 0x80, 0x86, 0x81, 0x00}, cgram, {0x10}})), 0x6C00);
  // Below 0x05C8 an exponent length of 32 bits is refused.
  Card o(0x03C8);
  ASSERT_EQ(o.format(0x1000), 0x9000);
  EXPECT_EQ(o.sw(withData({0x00, 0x46, 0x00, 0x00}, {0x20, 0x31, 0x4E, 0x31, 0x00, 0x10, 0x00, 0x20})), 0x6A81);
  EXPECT_EQ(c.sw(withData({0x00, 0x46, 0x00, 0x00}, {0x21, 0x31, 0x4E, 0x31, 0x00, 0x10, 0x00, 0x18})), 0x6A80);
  EXPECT_EQ(c.sw(withData({0x00, 0x46, 0x00, 0x00}, {0x20, 0x31})), 0x6700);
}

TEST(Os4Sim, GenerateKeyPairCrtTemplate) {
  Card c(0x09C8);
  ASSERT_EQ(c.format(0x1000), 0x9000);
  for (uint8_t cls = 0; cls < 5; ++cls) ASSERT_EQ(c.putObject(4, cls, 0x41, 0x03, 0, 10, 0, Bytes(128, 0)), 0x9000);
  ASSERT_EQ(c.create(0x01, 0x4E41, 300), 0x9000);
  ASSERT_EQ(c.select(0x00, {}), 0x9000);
  const Bytes gen = {0x20, 0x41, 0x4E, 0x41, 0x00, 0x10, 0x00, 0x18, 0x01, 0x00, 0x01};
  Answer a = c.send(cat({{0x00, 0x46, 0x80, 0x00, 0x00, 0x00, uint8_t(gen.size())}, gen, {0x00, 0x00}}));
  ASSERT_EQ(a.sw, 0x9000);
  // 7F 49 82 010A | 81 82 0100 modulus | 82 04 00010001
  ASSERT_EQ(a.data.size(), 5u + 266u);
  EXPECT_EQ(Bytes(a.data.begin(), a.data.begin() + 9), (Bytes{0x7F, 0x49, 0x82, 0x01, 0x0A, 0x81, 0x82, 0x01, 0x00}));
  const Bytes n(a.data.begin() + 9, a.data.begin() + 9 + 256);
  EXPECT_EQ(Bytes(a.data.end() - 6, a.data.end()), (Bytes{0x82, 0x04, 0x00, 0x01, 0x00, 0x01}));
  Bytes m(256, 0x24);
  m[0] = 0x01;
  const Bytes cgram = modExpRef(m, {0x01, 0x00, 0x01}, n);
  ASSERT_EQ(mseSet(c, 0xB8, 0x41), 0x9000);
  a = c.send(cat({{0x00, 0x2A, 0x80, 0x86, 0x00, 0x01, 0x01, 0x00}, cgram, {0x01, 0x00}}));
  ASSERT_EQ(a.sw, 0x9000);
  EXPECT_EQ(a.data, m);
  // A file too small for the template.
  ASSERT_EQ(c.create(0x01, 0x4E42, 200), 0x9000);
  ASSERT_EQ(c.select(0x00, {}), 0x9000);
  EXPECT_EQ(c.sw(withData({0x00, 0x46, 0x00, 0x00}, {0x20, 0x41, 0x4E, 0x42, 0x00, 0x10, 0x00, 0x18})), 0x6A80);
}

// ---- Card image ---------------------------------------------------------------------------

TEST(Os4Sim, CardImageOfAFormattedCard) {
  Card c(0x05C8, 4096);
  ASSERT_EQ(c.format(0x100), 0x9000);
  ASSERT_EQ(c.create(0x01, 0x1000, 3), 0x9000);
  ASSERT_EQ(c.sw(withData({0x00, 0xD6, 0x00, 0x00}, {7, 8, 9})), 0x9000);
  const std::string path = std::string(std::getenv("VARNEX_ROOT")) + "/tmp/os4.img";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(os4simulateSave(c.ctx(), fd), 0u);
  Bytes img;
  lseek(fd, 0, SEEK_SET);
  unsigned char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) img.insert(img.end(), buf, buf + n);
  close(fd);
  ASSERT_GT(img.size(), 100u);
  EXPECT_EQ(Bytes(img.begin(), img.begin() + 11), (Bytes{0x7F, 0x01, 0x00, 0x01, 0x02, 0x10, 0x00, 0x02, 0x02, 0x05, 0xC8}));
  // The MF node: type, FID, tables, name, its child EF with body, brackets.
  const Bytes mf = cat({{0x80, 0x00, 0x30, 0x01, 0x38, 0x31, 0x02, 0x3F, 0x00, 0x32, 0x18}, Bytes(9, 0x00),
                        Bytes(15, 0xFF), {0x33, 0x18}, Bytes(24, 0xFF), {0x35, 0x00, 0x80, 0x00}});
  const auto at = std::search(img.begin(), img.end(), mf.begin(), mf.end());
  ASSERT_NE(at, img.end());
  const Bytes ef = cat({{0x30, 0x01, 0x01, 0x31, 0x02, 0x10, 0x00, 0x32, 0x18}, Bytes(9, 0x00), Bytes(15, 0xFF),
                        {0x33, 0x18}, Bytes(24, 0xFF), {0x82, 0x03, 7, 8, 9, 0x81, 0x00, 0x81, 0x00}});
  EXPECT_TRUE(std::equal(ef.begin(), ef.end(), img.end() - long(ef.size())));
  EXPECT_EQ(os4simulateLoad(c.ctx(), fd), 0u);
}

}  // namespace

// A file that does not fit into what is left of the card's memory is
// refused with 6A84, and the free-memory figure never passes what the card
// has (an 8 KiB card full of files reports 0, not a wrapped 16-bit number).
TEST(Os4Sim, FilesBeyondTheMemoryAreRefused) {
  Card c(0x09C8, 8192);
  ASSERT_EQ(c.format(0x0400), 0x9000);
  auto freeMemory = [&] {
    const Bytes d = c.getData(0x8A);
    return d.size() == 2 ? (d[0] << 8 | d[1]) : -1;
  };
  const int before = freeMemory();
  EXPECT_EQ(before, 8192 - (0x0400 + 16));
  EXPECT_EQ(c.create(0x01, 0x1001, uint16_t(before)), 0x6A84);
  EXPECT_EQ(freeMemory(), before);
  ASSERT_EQ(c.create(0x01, 0x1001, uint16_t(before - 16 - 100)), 0x9000);
  EXPECT_EQ(freeMemory(), 100);
  EXPECT_EQ(c.create(0x01, 0x1002, 85), 0x6A84);
  ASSERT_EQ(c.create(0x01, 0x1002, 84), 0x9000);
  EXPECT_EQ(freeMemory(), 0);
}
