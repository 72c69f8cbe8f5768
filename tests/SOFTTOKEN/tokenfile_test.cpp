// Token file: checksum, load and verify, version rules, serial, write-back
// layout, the durable write through the journal with a failure or a crash at
// every step, and the wrapped digest. Also holds the token file builder the
// other software token tests use (an encoder written from the file format
// alone, with OpenSSL for every key and cipher).
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/pkcs.h"
#include "SOFTTOKEN/softslot.h"
#include "SOFTTOKEN/softtoken.h"
#include "varnex/vxck.h"
#include "varnex/vxprop.h"
#include "softtoken_fixture.h"

namespace sttest {

// Appends the low n bytes of v, most significant first: put(b, 0x0102, 4) adds 00 00 01 02. n must
// be 4 or less, because a shift of 32 or more on a 32-bit value is undefined.
void put(Bytes& b, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
Bytes be(uint32_t v, int n) {
  Bytes b;
  put(b, v, n);
  return b;
}

Node leaf(uint32_t type, Bytes data) { return Node{type, true, std::move(data), {}}; }
Node node(uint32_t type, std::vector<Node> kids) { return Node{type, false, {}, std::move(kids)}; }

// Works from the bottom up: the children are encoded first, because the length in front of a node
// counts all the bytes below it, child headers included.
Bytes encode(const Node& n) {
  Bytes value;
  if (n.isLeaf) {
    value = n.data;
  } else {
    for (const Node& k : n.kids) {
      Bytes e = encode(k);
      value.insert(value.end(), e.begin(), e.end());
    }
  }
  Bytes out;
  put(out, n.type, 4);
  int32_t len = int32_t(value.size());
  // The sign of the length tells leaf from container. A leaf of 4 bytes stores -4 (FF FF FF FC), a
  // container stores its positive size. An empty leaf stores 0 and so looks just like an empty
  // container.
  put(out, uint32_t(n.isLeaf && len > 0 ? -len : len), 4);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Adds the bytes as 16-bit words, low byte first, and folds the carries back into the low 16 bits.
// The length is part of the sum, so appended zero bytes change the result as well.
uint16_t checksum(const uint8_t* p, size_t len) {
  // A length above 65535 goes in as the sum of its two halves: 70000 is 0x11170 and starts the sum
  // at 0x1171.
  uint32_t s = uint32_t((len & 0xFFFF) + (len >> 16));
  size_t i = 0;
  for (; i + 1 < len; i += 2) {
    s += uint32_t(p[i]) | (uint32_t(p[i + 1]) << 8);
    // Folding as soon as the top bit is set leaves room for the next word, so the 32-bit sum
    // cannot overflow and lose a carry.
    if (s & 0x80000000u) s = (s & 0xFFFF) + (s >> 16);
  }
  // The last byte of an odd length counts as the low byte of a word whose high byte is zero.
  if (len & 1) s += p[len - 1];
  while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(s);
}

// Must run after the last edit of a file. The sum covers everything from byte 6 on and is stored
// low byte first in bytes 4 and 5. The file needs at least 6 bytes, or the size passed on wraps
// around.
void fixChecksum(Bytes& file) {
  uint16_t c = checksum(file.data() + 6, file.size() - 6);
  file[4] = uint8_t(c);
  file[5] = uint8_t(c >> 8);
}

Bytes fileOf(const Node& root) {
  // Four fixed bytes, then two places for the checksum. Those two lie outside the summed range, so
  // their zeros do not affect the result.
  Bytes f = {0x99, 0x54, 0x76, 0x98, 0, 0};
  Bytes img = encode(root);
  f.insert(f.end(), img.begin(), img.end());
  fixChecksum(f);
  return f;
}

Bytes random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), int(n));
  return b;
}

// Derives 16 bytes with the PKCS#12 function. The string is built by hand because OpenSSL's own
// conversion from ASCII puts the high byte first, and here the low byte comes first: "12" becomes
// 31 00 32 00 00 00.
Bytes pkcs12Key(const std::string& pin, const Bytes& salt, int iter, int id) {
  Bytes uni;
  for (unsigned char c : pin) {  // ASCII PINs: UTF-16 low byte first
    uni.push_back(c);
    uni.push_back(0);
  }
  // The two-byte terminator is part of the hashed password and counts in the size passed on;
  // without it the keys come out different.
  uni.push_back(0);
  uni.push_back(0);
  Bytes key(16);
  // An EXPECT is needed here, since a gtest ASSERT can only be used in a function that returns
  // void.
  EXPECT_EQ(PKCS12_key_gen_uni(uni.data(), int(uni.size()), const_cast<uint8_t*>(salt.data()), int(salt.size()), id,
                               iter, 16, key.data(), EVP_sha1()),
            1);
  return key;
}

// Encrypts or decrypts in one go. An empty result means that the final step failed, for example on
// bad padding or on an unpadded input that is not a multiple of 16 bytes, but it is also what an
// empty plaintext decrypts to.
Bytes aes(const EVP_CIPHER* c, bool enc, const Bytes& key, const Bytes& iv, const Bytes& in, bool pad) {
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(x, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(x, pad ? 1 : 0);
  // The output can be longer than the input by up to one block of padding; 32 spare bytes cover
  // that.
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  EVP_CipherUpdate(x, out.data(), &n, in.data(), int(in.size()));
  bool ok = EVP_CipherFinal_ex(x, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(x);
  if (!ok) return {};
  out.resize(size_t(n + m));
  return out;
}

Bytes hmac(const Bytes& key, const Bytes& data) {
  Bytes out(20);
  unsigned len = 20;
  HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// The one public object of a built file, with id 1. Numbers go in as four bytes, high byte first,
// the two flags as a single byte.
Node tokenObject(const std::string& label) {
  return node(E_TLV_TYPE_OBJECT, {leaf(E_TLV_TYPE_OBJECTID, be(1, 4)),
                                  leaf(CKA_CLASS, be(CKO_HW_FEATURE, 4)),
                                  leaf(CKA_HW_FEATURE_TYPE, be(uint32_t(vxckh_TokenObject), 4)),
                                  leaf(CKA_TOKEN, {1}),
                                  leaf(CKA_PRIVATE, {0}),
                                  leaf(CKA_LABEL, Bytes(label.begin(), label.end())),
                                  leaf(VXCKA_RSA_AREA_SIZE, be(0x4000, 4)),
                                  leaf(VXCKA_PRODUCT_NAME, Bytes{'X'})});
}

// Builds the chain from PIN to private objects: the PIN gives k1 and k2, k1 wraps the data key mk,
// mk encrypts the private objects, and k2 authenticates the ciphertext. A reader has to undo it in
// the same order.
Node userSection(const TokenSpec& s, const Bytes& mk) {
  Bytes salt1 = random(16), salt2 = random(16), iv = random(16);
  Bytes k1, k2;
  // With raw keys the PIN is the key material itself: bytes 0 to 15 become k1 and bytes 16 to 31
  // become k2, so it must hold at least 32 characters.
  if (s.rawKeys) {
    k1.assign(s.pin.begin(), s.pin.begin() + 16);
    k2.assign(s.pin.begin() + 16, s.pin.begin() + 32);
  } else {
    // In PKCS#12, id 1 asks for an encryption key and id 3 for a MAC key. Each has its own salt
    // and iteration count.
    k1 = pkcs12Key(s.pin, salt1, s.iter1, 1);
    k2 = pkcs12Key(s.pin, salt2, s.iter2, 3);
  }
  // mk is exactly one block, so it is wrapped without padding and stays at 16 bytes; padding would
  // make it 32.
  Bytes dataKey = aes(EVP_aes_128_ecb(), true, k1, {}, mk, false);
  Bytes enc = aes(EVP_aes_128_cbc(), true, mk, iv, s.privatePlain, true);
  // The MAC is taken over the ciphertext, not the plaintext, and does not include the IV.
  Bytes mac = hmac(k2, enc);
  std::vector<Node> kids = {leaf(E_TLV_TYPE_DATE_PIN_CHANGED, be(s.dateChanged, 4)),
                            leaf(E_TLV_TYPE_HMAC, mac),
                            leaf(E_TLV_TYPE_ENCRYPTED, enc),
                            leaf(E_TLV_TYPE_IV, iv),
                            leaf(E_TLV_TYPE_DATA_KEY, dataKey)};
  // Raw keys need no derivation, so their file has no PBE node. The counts are stored in two bytes
  // and must stay below 65536, or the file would name another count than the one used above.
  if (!s.rawKeys)
    kids.push_back(node(E_TLV_TYPE_PBE, {leaf(E_TLV_TYPE_ITER1, be(s.iter1, 2)), leaf(E_TLV_TYPE_SALT1, salt1),
                                         leaf(E_TLV_TYPE_ITER2, be(s.iter2, 2)), leaf(E_TLV_TYPE_SALT2, salt2)}));
  if (s.withRetryCurrent) kids.push_back(leaf(E_TLV_TYPE_RETRY_CURRENT, be(s.retryCur, 2)));
  kids.push_back(leaf(E_TLV_TYPE_RETRY_MAX, be(s.retryMax, 2)));
  // The flag is the first of the four bytes, so 1 is written as 01 00 00 00 and not as be(1, 4)
  // would write it.
  kids.push_back(leaf(E_TLV_TYPE_PIN_BE_CHANGED, {s.pinBeChanged, 0, 0, 0}));
  return node(E_TLV_TYPE_USER, kids);
}

// Puts the sections under the root in the order header, public, user, admin, the last two only
// when asked for. A user section has fresh random salts, IV and data key, so two files from one
// spec differ; tests keep the built bytes to compare with.
Bytes buildTokenFile(const TokenSpec& s) {
  std::vector<Node> header;
  header.push_back(leaf(E_TLV_TYPE_VERSION, be(s.version, 4)));
  // When present, the lock fields stand between the version and the token id.
  if (s.lockFields) {
    header.push_back(leaf(E_TLV_TYPE_LOCK_REQUIRED, be(s.lockReq, 4)));
    header.push_back(leaf(E_TLV_TYPE_LOCK_STATUS, be(s.lockStatus, 4)));
  }
  header.push_back(leaf(E_TLV_TYPE_TOKENID, s.tokenId));
  header.push_back(leaf(E_TLV_TYPE_NEXT_OBJECTID, be(s.nextId, 4)));
  std::vector<Node> sections = {node(E_TLV_TYPE_HEADER, header), node(E_TLV_TYPE_PUBLIC, {tokenObject(s.label)})};
  if (s.withUser) sections.push_back(userSection(s, random(16)));
  if (s.withAdmin)
    sections.push_back(
        node(E_TLV_TYPE_ADMIN, {leaf(E_TLV_TYPE_RETRY_CURRENT, be(10, 2)), leaf(E_TLV_TYPE_RETRY_MAX, be(10, 2))}));
  return fileOf(node(E_TLV_TYPE_ROOT, sections));
}

// Overwrites the file in place, keeping the same inode, so a path that is already plugged in can
// get new contents. A failed ASSERT leaves this function only; the caller carries on.
void writeBytes(const std::string& path, const Bytes& b) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, b.data(), b.size()), ssize_t(b.size()));
  ::close(fd);
}

// A file that cannot be opened gives the same empty result as an empty file; use fileExists to
// tell the two apart.
Bytes readBytes(const std::string& path) {
  Bytes b;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return b;
  uint8_t buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) b.insert(b.end(), buf, buf + n);
  ::close(fd);
  return b;
}

// Follows symbolic links, so a link counts as existing only while its target does.
bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Decodes one node at off inside [off, end): type, leaf flag, value range.
static bool decodeAt(const Bytes& f, size_t off, size_t end, uint32_t* type, bool* isLeaf, size_t* vOff,
                     size_t* vLen) {
  if (off + 8 > end) return false;
  *type = (uint32_t(f[off]) << 24) | (uint32_t(f[off + 1]) << 16) | (uint32_t(f[off + 2]) << 8) | f[off + 3];
  // The length is signed, and negative for a leaf. It is widened to 64 bits before it is negated,
  // because the most negative 32-bit value has no positive counterpart.
  int32_t len = int32_t((uint32_t(f[off + 4]) << 24) | (uint32_t(f[off + 5]) << 16) | (uint32_t(f[off + 6]) << 8) |
                        f[off + 7]);
  *isLeaf = len < 0;
  *vLen = size_t(len < 0 ? -int64_t(len) : len);
  *vOff = off + 8;
  // A value may end exactly at the end of its parent but not beyond it. The outputs are already
  // set when this check fails, so callers must look at the result first.
  return *vOff + *vLen <= end;
}

// Follows path down from the root, taking the first child of the wanted type at each level. An
// empty path gives the root itself. The checksum is not looked at, so damaged files can be
// searched too.
bool findNode(const Bytes& file, const std::vector<uint32_t>& path, Bytes* value, bool* isLeaf) {
  size_t off = 6, end = file.size();
  uint32_t type;
  bool lf;
  size_t vOff, vLen;
  if (!decodeAt(file, off, end, &type, &lf, &vOff, &vLen) || type != E_TLV_TYPE_ROOT) return false;
  for (uint32_t want : path) {
    size_t p = vOff, e = vOff + vLen;
    bool found = false;
    // Siblings lie back to back. Each step moves on by at least the 8 header bytes, so the loop
    // ends even on empty nodes; a broken sibling before the wanted one ends the search with false.
    while (p < e) {
      uint32_t t2;
      bool l2;
      size_t o2, n2;
      if (!decodeAt(file, p, e, &t2, &l2, &o2, &n2)) return false;
      if (t2 == want) {
        type = t2, lf = l2, vOff = o2, vLen = n2;
        found = true;
        break;
      }
      p = o2 + n2;
    }
    if (!found) return false;
  }
  if (value) value->assign(file.begin() + long(vOff), file.begin() + long(vOff + vLen));
  if (isLeaf) *isLeaf = lf;
  return true;
}

// Looks at every byte offset, not just at node starts, so true can come from bytes inside a value.
// Only false is proof: no node in the file has this type.
bool containsTag(const Bytes& file, uint32_t tag) {
  uint8_t t[4] = {uint8_t(tag >> 24), uint8_t(tag >> 16), uint8_t(tag >> 8), uint8_t(tag)};
  for (size_t i = 6; i + 4 <= file.size(); ++i)
    if (std::memcmp(file.data() + i, t, 4) == 0) return true;
  return false;
}

void SoftEngineFixture::SetUp() {
  ASSERT_EQ(vxPropSetInt("SoftwareSlots", 2), 0u);
  uint32_t n = 0;
  ASSERT_EQ(softSlots.GetSlotCount(&n), CKR_OK);
  ASSERT_EQ(softSlots.Init(), CKR_OK);
  // Waits in the slot code return at once, so no test has to sit through them.
  vx::seam::softSlotSleep = [](unsigned) {};
  (void)softSlotPlugOut(0, 0);  // a test of the whole module may leave it plugged
  path_ = std::string(std::getenv("HOME")) + "/token.vxv";
}

// Closes the token while the slot engine is still up. The hooks are global, so one left set would
// act on the next test in this process.
void SoftEngineFixture::TearDown() {
  closeToken();
  vx::seam::stWriteFault = nullptr;
  vx::seam::softFileFault = nullptr;
  (void)softSlotPlugOut(0, 0);
  vx::seam::softSlotSleep = nullptr;
  (void)softSlots.Final();
  (void)vxPropReset("SoftwareSlots");
}

// The file is written first because realpath fails on a missing one. From then on path_ is the
// resolved path, which the tests extend to find the journal.
void SoftEngineFixture::plug(const Bytes& file) {
  writeBytes(path_, file);
  ASSERT_EQ(softSlotPlugIn(0, 0, path_.c_str()), CKR_OK);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(path_.c_str(), real), nullptr);
  path_ = real;
}

CK_RV SoftEngineFixture::open() {
  // Starts from a zeroed context, so a null pBuf after a failed load means that no record was
  // kept.
  std::memset(&ctx_, 0, sizeof ctx_);
  ctx_.slotEngine = &softSlots;
  ctx_.slot.index = 0;
  EXPECT_EQ(softSlots.InitSlot(&ctx_.slot), CKR_OK);
  CK_RV rv = softSlots.Lock(&ctx_.slot);
  if (rv != CKR_OK) return rv;
  // Set before the token is loaded, so that closeToken also releases the slot when vxSoftLock
  // fails.
  locked_ = true;
  return vxSoftLock(&ctx_);
}

// Gives up both locks and takes them again without clearing ctx_, so a record kept across the
// unlock is still there for vxSoftLock.
CK_RV SoftEngineFixture::relock() {
  (void)vxSoftUnlock(&ctx_);
  (void)softSlots.Unlock(&ctx_.slot);
  CK_RV rv = softSlots.Lock(&ctx_.slot);
  if (rv != CKR_OK) return rv;
  return vxSoftLock(&ctx_);
}

// Undoes open in reverse order. Does nothing when no slot lock is held, so a test may call it
// before TearDown calls it again.
void SoftEngineFixture::closeToken() {
  if (!locked_) return;
  (void)vxSoftUnlock(&ctx_);
  (void)vxSoftFinal(&ctx_);
  (void)softSlots.Unlock(&ctx_.slot);
  (void)softSlots.FinalSlot(&ctx_.slot);
  locked_ = false;
}

}  // namespace sttest

namespace {

using namespace sttest;
using vx::seam::StWriteStep;

class TokenFile : public SoftEngineFixture {
 protected:
  // In a child process: opens the token, edits its image and writes it back,
  // crashing (the child ends) at step, which must be reached.
  void crashAt(StWriteStep step, void (*edit)(TlvBuffer*));
};

TEST(TokenFileChecksum, PublishedValues) {
  const uint8_t empty[] = {0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  // By hand: 8 + 0xFFF0 + 0xFFFF = 0x1FFF7, and folding the carry gives 0xFFF7 + 1 = 0xFFF8.
  EXPECT_EQ(STFCalcChksum(empty, 8), 0xFFF8);
  // By hand: length 3 + 0x6261 ("ab", low byte first) + 0x63 ("c") = 0x62C7.
  EXPECT_EQ(STFCalcChksum("abc", 3), 0x62C7);
  // Against the independent implementation over random images of every parity.
  for (size_t n : {0u, 1u, 2u, 3u, 7u, 9u, 64u, 1001u, 70000u, 152003u}) {
    Bytes b = random(n);
    EXPECT_EQ(STFCalcChksum(b.data(), uint32_t(n)), checksum(b.data(), n)) << n;
  }
  // Large words force the 31-bit fold.
  Bytes ff(200000, 0xFF);
  // The sum passes 0x80000000 after 32769 words of 0xFFFF, and this buffer holds 100000 of them.
  EXPECT_EQ(STFCalcChksum(ff.data(), uint32_t(ff.size())), checksum(ff.data(), ff.size()));
}

// Versions 1 and 2 count in either half of the word, as long as the other half is zero: 0x00020000
// and 2 both give 2. The other values tried here give 0, which a load turns into
// CKR_FUNCTION_REJECTED.
TEST(TokenFileVersion, AcceptedValues) {
  struct Case {
    uint32_t value;
    int version;
  } cases[] = {{0x00010000, 1}, {0x00020000, 2}, {1, 1}, {2, 2}, {3, 0}, {0x00030000, 0}, {0, 0}, {0xFFFF0000, 0}};
  for (const Case& c : cases) EXPECT_EQ(vxSoftGetFileVersion(c.value), c.version) << std::hex << c.value;
}

TEST(TokenFileDigest, WrappedSha1AgainstOpenSsl) {
  for (const std::string& msg : {std::string(), std::string("abc"), std::string(1000, 'x')}) {
    uint8_t inner[20], block[84] = {0}, want[20], got[20];
    SHA1(reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), inner);
    // The outer hash runs over 84 bytes: 64 zero bytes, then the 20-byte inner digest.
    std::memcpy(block + 64, inner, 20);
    SHA1(block, sizeof block, want);
    ASSERT_EQ(stWrappedDigest(msg.data(), uint32_t(msg.size()), got), 1);
    EXPECT_EQ(0, std::memcmp(got, want, 20)) << msg.size();
  }
  // Pieces hash as their concatenation.
  StDigestPiece p[] = {{"ab", 2}, {nullptr, 0}, {"c", 1}};
  uint8_t a[20], b[20];
  ASSERT_EQ(stWrappedDigest(p, 3, a), 1);
  ASSERT_EQ(stWrappedDigest("abc", 3, b), 1);
  EXPECT_EQ(0, std::memcmp(a, b, 20));
}

// Takes the steps of open by hand, because vxSoftInit is to run on the locked slot before
// vxSoftLock. locked_ is set here so that TearDown still releases everything.
TEST_F(TokenFile, LoadsAndReportsTheSerial) {
  TokenSpec s;
  plug(buildTokenFile(s));
  std::memset(&ctx_, 0, sizeof ctx_);
  ctx_.slotEngine = &softSlots;
  ASSERT_EQ(softSlots.InitSlot(&ctx_.slot), CKR_OK);
  ASSERT_EQ(softSlots.Lock(&ctx_.slot), CKR_OK);
  locked_ = true;
  char serial[16];
  EXPECT_EQ(vxSoftInit(&ctx_, serial), CKR_OK);
  // The serial fills all 16 bytes and has no terminator, so the length must be given.
  EXPECT_EQ(std::string(serial, 16), "0123456789abcdef");
  ASSERT_NE(ctx_.softToken.pBuf, nullptr);
  EXPECT_EQ(ctx_.softToken.pBuf->pFileBuffer, nullptr);  // released again
  EXPECT_EQ(vxSoftLock(&ctx_), CKR_OK);
  HardwareCaps caps;
  // The fill pattern shows which fields the call writes and which it leaves alone.
  std::memset(&caps, 0x5A, sizeof caps);
  EXPECT_EQ(vxSoftGetHardwareCaps(&ctx_, &caps), CKR_OK);
  EXPECT_EQ(caps.rsaPrivate, 0u);
  EXPECT_EQ(caps.rsaMaxKeyBitSize, 2048u);
  EXPECT_EQ(caps.startKeyType, -1);
  EXPECT_EQ(caps.rsaMinKeyBitSize, 0x5A5A5A5Au);  // left as the caller set it
}

TEST_F(TokenFile, InitOnABadFileReportsBlanks) {
  plug(Bytes{1, 2, 3});
  std::memset(&ctx_, 0, sizeof ctx_);
  ctx_.slotEngine = &softSlots;
  ASSERT_EQ(softSlots.InitSlot(&ctx_.slot), CKR_OK);
  ASSERT_EQ(softSlots.Lock(&ctx_.slot), CKR_OK);
  locked_ = true;
  char serial[16];
  // Init answers CKR_OK for an unreadable token and shows it through the blank serial; vxSoftLock
  // is the call that reports the error.
  EXPECT_EQ(vxSoftInit(&ctx_, serial), CKR_OK);
  EXPECT_EQ(std::string(serial, 16), std::string(16, ' '));
  EXPECT_EQ(ctx_.softToken.pBuf, nullptr);
}

TEST_F(TokenFile, EveryChangedByteFailsTheLoadAndLeavesTheFile) {
  const Bytes good = buildTokenFile(TokenSpec{});
  plug(good);
  // Tries each of the first 64 bytes, then every 13th.
  for (size_t i = 0; i < good.size(); i += (i < 64 ? 1 : 13)) {
    Bytes bad = good;
    // One changed byte shifts the word sum by at most 0x41 * 256 = 16640. That is never a multiple
    // of 65535, so the folded checksum always differs.
    bad[i] ^= 0x41;
    writeBytes(path_, bad);
    CK_RV rv = open();
    EXPECT_TRUE(rv == CKR_DATA_INVALID) << "byte " << i << " rv " << rv;
    EXPECT_EQ(ctx_.softToken.pBuf, nullptr);
    closeToken();
    EXPECT_EQ(readBytes(path_), bad) << i;
  }
}

TEST_F(TokenFile, BadShapesGiveCleanErrors) {
  struct Case {
    const char* what;
    Bytes file;
    CK_RV rv;
  };
  Bytes tiny = {0x99, 0x54, 0x76, 0x98, 0, 0, 0xF0, 0xFF};
  // The checksum is made right again after each of these edits, so the load gets past it and has
  // to fail on the shape itself.
  fixChecksum(tiny);
  Bytes trailing = buildTokenFile(TokenSpec{});
  trailing.push_back(0);
  fixChecksum(trailing);
  Bytes truncated = buildTokenFile(TokenSpec{});
  truncated.resize(truncated.size() - 5);
  fixChecksum(truncated);
  TokenSpec v1;
  v1.version = 1;
  TokenSpec v3;
  v3.version = 3;
  TokenSpec v30;
  v30.version = 0x00030000;
  // Both files are well formed as trees; the version cannot be read, in one because the header is
  // absent, in the other because the version node is a container and not a leaf.
  Bytes noHeader = fileOf(node(E_TLV_TYPE_ROOT, {node(E_TLV_TYPE_PUBLIC, {})}));
  Bytes versionNode = fileOf(node(E_TLV_TYPE_ROOT, {node(E_TLV_TYPE_HEADER, {node(E_TLV_TYPE_VERSION, {})})}));
  Case cases[] = {
      {"empty", {}, CKR_DEVICE_ERROR},
      {"seven bytes", {0x99, 0x54, 0x76, 0x98, 0, 0, 0}, CKR_DEVICE_ERROR},
      {"eight bytes", tiny, CKR_DATA_INVALID},
      {"trailing byte", trailing, CKR_DATA_INVALID},
      {"truncated", truncated, CKR_DATA_INVALID},
      {"version 1", buildTokenFile(v1), CKR_OK},
      {"version 3", buildTokenFile(v3), CKR_FUNCTION_REJECTED},
      {"version 0x30000", buildTokenFile(v30), CKR_FUNCTION_REJECTED},
      {"no header", noHeader, CKR_FUNCTION_REJECTED},
      {"constructed version", versionNode, CKR_FUNCTION_REJECTED},
  };
  plug(buildTokenFile(TokenSpec{}));
  for (const Case& c : cases) {
    writeBytes(path_, c.file);
    EXPECT_EQ(open(), c.rv) << c.what;
    closeToken();
  }
}

TEST_F(TokenFile, WriteBackLayout) {
  plug(buildTokenFile(TokenSpec{}));
  ASSERT_EQ(open(), CKR_OK);
  TlvBuffer* b = ctx_.softToken.pBuf;
  TlvNode header;
  (void)TLVInit(b, &header);
  ASSERT_EQ(tlvGetSubrootLevel1(E_TLV_TYPE_HEADER, &header), 1);
  // The length follows the sign rule of the file: -4 makes a leaf of 4 bytes.
  ASSERT_EQ(TLVInsertChild(&header, 0, E_TLV_TYPE_FLASH_SERIAL, -4, "\1\2\3\4"), 1);
  b->bDirty = 1;
  ASSERT_EQ(vxSoftFlush(&ctx_), CKR_OK);
  EXPECT_EQ(b->bDirty, 0u);
  Bytes f = readBytes(path_);
  ASSERT_GE(f.size(), 14u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0x99, 0x54, 0x76, 0x98}));
  // The root's length is at bytes 10 to 13, after the 6-byte file header and the 4-byte type. The
  // root is a container, so the value is positive, and the file is 6 + 8 bytes longer.
  const uint32_t rootLen = (uint32_t(f[10]) << 24) | (uint32_t(f[11]) << 16) | (uint32_t(f[12]) << 8) | f[13];
  EXPECT_EQ(f.size(), rootLen + 14);
  EXPECT_EQ(uint16_t(f[4] | (f[5] << 8)), checksum(f.data() + 6, f.size() - 6));
  Bytes v;
  EXPECT_TRUE(findNode(f, {E_TLV_TYPE_HEADER, E_TLV_TYPE_FLASH_SERIAL}, &v, nullptr));
  EXPECT_EQ(v, (Bytes{1, 2, 3, 4}));
  EXPECT_FALSE(fileExists(path_ + ".journal"));
  // Reopened in another process: the same content.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child first lets go of its copy of the token, then loads the file afresh. It ends with
    // _exit, so it runs neither the fixture's teardown nor the rest of the test program.
    closeToken();
    SoftEngineFixture other;
    other.path_ = path_;
    int ok = other.open() == CKR_OK && tlvUsedSize(other.ctx_.softToken.pBuf) + 6 == f.size();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(TokenFile, UnlockKeepsTheRecordAndAFailedLoadDropsIt) {
  plug(buildTokenFile(TokenSpec{}));
  ASSERT_EQ(open(), CKR_OK);
  TlvBuffer* b = ctx_.softToken.pBuf;
  const uint8_t k[16] = {1};
  // Gives the record a logged-in user, so that the check after relock shows the login survived and
  // not just the pointer.
  ASSERT_EQ(tlvBufferAuthAllocate(b, 1, k, 16, k, 16), 1);
  ASSERT_EQ(relock(), CKR_OK);
  EXPECT_EQ(ctx_.softToken.pBuf, b);
  EXPECT_EQ(b->user, 1u);
  (void)vxSoftUnlock(&ctx_);
  // The file changes while nobody holds the lock. The next vxSoftLock must notice this and not
  // carry on with the old record.
  writeBytes(path_, Bytes(20, 0));
  (void)softSlots.Unlock(&ctx_.slot);
  ASSERT_EQ(softSlots.Lock(&ctx_.slot), CKR_OK);
  EXPECT_EQ(vxSoftLock(&ctx_), CKR_DATA_INVALID);
  EXPECT_EQ(ctx_.softToken.pBuf, nullptr);
}

// ---- Durable write-back ------------------------------------------------------------

StWriteStep gFailAt;
int gFailErrno = 0;
bool gCrash = false;
// Installed as the write hook and asked at each step. 0 lets the step go on and an errno value
// makes it fail. In crash mode the process ends with status 0, which crashAt takes as proof that
// the step was reached.
int stepFault(StWriteStep step) {
  if (step != gFailAt) return 0;
  if (gCrash) ::_exit(0);
  return gFailErrno;
}

// The tests compare steps with < and >=, so the enumerators must be declared in the order in which
// a write-back goes through them.
constexpr StWriteStep kSteps[] = {StWriteStep::JournalOpen, StWriteStep::JournalWrite,
                                  StWriteStep::JournalSync, StWriteStep::Clean,
                                  StWriteStep::Write,       StWriteStep::Truncate,
                                  StWriteStep::Sync,        StWriteStep::JournalRemove};

// Changes the image in a way the reader can see: a new FLASH_SERIAL node.
void changeImage(TlvBuffer* b) {
  TlvNode header;
  (void)TLVInit(b, &header);
  ASSERT_EQ(tlvGetSubrootLevel1(E_TLV_TYPE_HEADER, &header), 1);
  ASSERT_EQ(TLVInsertChild(&header, 0, E_TLV_TYPE_FLASH_SERIAL, -4, "\7\7\7\7"), 1);
  b->bDirty = 1;
}

bool hasChange(const Bytes& f) { return findNode(f, {E_TLV_TYPE_HEADER, E_TLV_TYPE_FLASH_SERIAL}, nullptr, nullptr); }

// Takes the node of changeImage out again: the image gets shorter.
void unchangeImage(TlvBuffer* b) {
  TlvNode header;
  (void)TLVInit(b, &header);
  ASSERT_EQ(tlvGetSubrootLevel1(E_TLV_TYPE_HEADER, &header), 1);
  TlvNode n = TLVGetSonByType(header, E_TLV_TYPE_FLASH_SERIAL, nullptr);
  ASSERT_EQ(TLVRemove(n), 1);
  b->bDirty = 1;
}

// The image in memory as a file.
Bytes imageOf(TlvBuffer* b) {
  // pFileBuffer points past the file header; stepping back takes the fixed bytes and the checksum
  // into the copy, so it can be compared with a whole file.
  const uint8_t* p = b->pFileBuffer - TLV_FILE_HEADER_SIZE;
  return Bytes(p, p + tlvUsedSize(b) + TLV_FILE_HEADER_SIZE);
}

TEST_F(TokenFile, AFailedStepIsReportedAndMemoryAgreesWithTheFile) {
  const Bytes old = buildTokenFile(TokenSpec{});
  plug(old);
  for (StWriteStep step : kSteps) {
    SCOPED_TRACE(int(step));
    writeBytes(path_, old);
    ASSERT_EQ(open(), CKR_OK);
    changeImage(ctx_.softToken.pBuf);
    gFailAt = step;
    // A full disk on the write is the one failure with its own code, CKR_DEVICE_MEMORY; the other
    // steps that report a failure give CKR_DEVICE_ERROR.
    gFailErrno = step == StWriteStep::Write ? ENOSPC : EIO;
    gCrash = false;
    vx::seam::stWriteFault = stepFault;
    CK_RV rv = vxSoftFlush(&ctx_);
    // Cleared at once, so that the second flush and the reload below run undisturbed.
    vx::seam::stWriteFault = nullptr;
    // Before the journal is whole the change is taken back in memory too; from
    // then on it is the file's (the journal replays it), in memory as well.
    const bool expectNew = step >= StWriteStep::Clean;
    if (step == StWriteStep::JournalRemove) {
      // The new image is in place; a journal left behind replays it again.
      EXPECT_EQ(rv, CKR_OK);
    } else {
      EXPECT_EQ(rv, step == StWriteStep::Write ? CKR_DEVICE_MEMORY : CKR_DEVICE_ERROR);
    }
    ASSERT_NE(ctx_.softToken.pBuf, nullptr);
    EXPECT_EQ(ctx_.softToken.pBuf->bDirty, 0u);
    EXPECT_EQ(hasChange(imageOf(ctx_.softToken.pBuf)), expectNew);
    // A later flush writes nothing of a change taken back.
    ctx_.softToken.pBuf->bDirty = 1;
    // The dirty mark set by hand makes this flush write the image in memory, so a change that had
    // only seemed to be taken back would reach the file now.
    EXPECT_EQ(vxSoftFlush(&ctx_), CKR_OK);
    closeToken();
    ASSERT_EQ(open(), CKR_OK);
    Bytes now = readBytes(path_);
    EXPECT_EQ(hasChange(now), expectNew);
    if (!expectNew) {
      EXPECT_EQ(findNode(now, {E_TLV_TYPE_HEADER}, nullptr, nullptr), true);
      EXPECT_EQ(Bytes(now.begin() + 6, now.end()), Bytes(old.begin() + 6, old.end()));
    }
    EXPECT_FALSE(fileExists(path_ + ".journal"));
    closeToken();
  }
}

// The child does the damage, so its hook and globals never reach the parent, which can then load
// the file as a new process would. Child status 0 means the step was reached, 2 that the flush
// ended without it, 3 that the token did not open.
void TokenFile::crashAt(StWriteStep step, void (*edit)(TlvBuffer*)) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (open() != CKR_OK) ::_exit(3);
    edit(ctx_.softToken.pBuf);
    gFailAt = step;
    gCrash = true;
    vx::seam::stWriteFault = stepFault;
    (void)vxSoftFlush(&ctx_);
    ::_exit(2);  // the step was never reached
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TokenFile, ACrashAtAnyStepLeavesTheOldOrTheNewImage) {
  const Bytes old = buildTokenFile(TokenSpec{});
  plug(old);
  for (StWriteStep step : kSteps) {
    SCOPED_TRACE(int(step));
    writeBytes(path_, old);
    crashAt(step, changeImage);
    // An ASSERT that fails in crashAt returns from crashAt only, so the loop has to stop itself.
    if (HasFatalFailure()) return;
    // This load does the recovery, so the file is read after it.
    ASSERT_EQ(open(), CKR_OK);
    Bytes now = readBytes(path_);
    // From the moment the journal is whole (its sync only makes it survive a
    // power loss too) the write completes at the next load.
    EXPECT_EQ(hasChange(now), step >= StWriteStep::JournalSync);
    if (step < StWriteStep::JournalSync) {
      EXPECT_EQ(now, old);
    }
    EXPECT_FALSE(fileExists(path_ + ".journal"));
    closeToken();
  }
}

// A change that makes the file shorter: the new image is written over the
// old bytes before the file is cut to its length, so a crash between the two
// leaves the new image followed by old bytes; the journal completes it.
TEST_F(TokenFile, ACrashWhileAFileShrinksLeavesTheOldOrTheNewImage) {
  plug(buildTokenFile(TokenSpec{}));
  ASSERT_EQ(open(), CKR_OK);
  // The starting file already holds the extra node, so taking it out makes the image 12 bytes
  // shorter.
  changeImage(ctx_.softToken.pBuf);
  ASSERT_EQ(vxSoftFlush(&ctx_), CKR_OK);
  closeToken();
  const Bytes old = readBytes(path_);
  ASSERT_TRUE(hasChange(old));
  for (StWriteStep step : kSteps) {
    SCOPED_TRACE(int(step));
    writeBytes(path_, old);
    crashAt(step, unchangeImage);
    if (HasFatalFailure()) return;
    if (step == StWriteStep::Truncate) {
      // The new image is in place, the old file's last bytes behind it.
      EXPECT_EQ(readBytes(path_).size(), old.size());
    }
    ASSERT_EQ(open(), CKR_OK);
    Bytes now = readBytes(path_);
    // The other way round from the growing case: here the old image is the one with the node.
    EXPECT_EQ(hasChange(now), step < StWriteStep::JournalSync);
    if (step < StWriteStep::JournalSync) {
      EXPECT_EQ(now, old);
    } else {
      EXPECT_EQ(now.size(), old.size() - 12);  // the 4-byte leaf and its header
      EXPECT_EQ(now, imageOf(ctx_.softToken.pBuf));
    }
    EXPECT_FALSE(fileExists(path_ + ".journal"));
    closeToken();
  }
}

// A wipe of a token file also wipes and removes a journal a crashed
// write-back left beside it: the next load must not bring the image back.
TEST_F(TokenFile, AWipedTokenIsNotRestoredFromAJournal) {
  const Bytes old = buildTokenFile(TokenSpec{});
  plug(old);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (open() != CKR_OK) ::_exit(3);
    changeImage(ctx_.softToken.pBuf);
    // The last step is where both exist: the new image is in the file and a whole journal lies
    // beside it.
    gFailAt = StWriteStep::JournalRemove;
    gCrash = true;
    vx::seam::stWriteFault = stepFault;
    (void)vxSoftFlush(&ctx_);
    ::_exit(2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(fileExists(path_ + ".journal"));
  ASSERT_EQ(softTokenCleanFile(path_.c_str()), CKR_OK);
  EXPECT_FALSE(fileExists(path_ + ".journal"));
  // The wipe overwrites the contents but keeps the length, which is the old file plus the added
  // node: 8 header bytes and 4 of data.
  EXPECT_EQ(readBytes(path_).size(), old.size() + 12);
  EXPECT_NE(open(), CKR_OK);
  EXPECT_FALSE(hasChange(readBytes(path_)));
  EXPECT_FALSE(fileExists(path_ + ".journal"));
}

TEST_F(TokenFile, AForeignOrTornJournalIsDiscarded) {
  const Bytes old = buildTokenFile(TokenSpec{});
  plug(old);
  // One journal of a few equal bytes and one of random bytes; neither may touch the token file or
  // stop the load.
  for (const Bytes& junk : {Bytes(10, 1), random(300)}) {
    writeBytes(path_ + ".journal", junk);
    ASSERT_EQ(open(), CKR_OK);
    EXPECT_EQ(readBytes(path_), old);
    EXPECT_FALSE(fileExists(path_ + ".journal"));
    closeToken();
  }
}

TEST_F(TokenFile, AJournalLinkNeverWritesItsTarget) {
  const Bytes old = buildTokenFile(TokenSpec{});
  plug(old);
  const std::string victim = path_ + ".victim";
  writeBytes(victim, Bytes{'k', 'e', 'e', 'p'});
  ASSERT_EQ(::symlink(victim.c_str(), (path_ + ".journal").c_str()), 0);
  // A load removes the link and leaves its target alone.
  ASSERT_EQ(open(), CKR_OK);
  // The target still exists and fileExists follows links, so false here means that the link itself
  // is gone.
  EXPECT_FALSE(fileExists(path_ + ".journal"));
  // A link planted between load and write-back is removed, never followed:
  // the journal is a new file of the write-back.
  ASSERT_EQ(::symlink(victim.c_str(), (path_ + ".journal").c_str()), 0);
  changeImage(ctx_.softToken.pBuf);
  EXPECT_EQ(vxSoftFlush(&ctx_), CKR_OK);
  EXPECT_EQ(readBytes(victim), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_TRUE(hasChange(readBytes(path_)));
  EXPECT_FALSE(fileExists(path_ + ".journal"));
}

// open returns the lowest free descriptor, so with 0 closed the token file gets 0. Code that took
// 0 for "not open" would fail here. This runs in a child so that the test program keeps its
// standard input.
TEST_F(TokenFile, DescriptorZeroIsAValidOpenFile) {
  plug(buildTokenFile(TokenSpec{}));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(0);  // the token file gets descriptor 0
    int ok = open() == CKR_OK && softSlotDescriptor(&ctx_.slot) == 0;
    if (ok) {
      changeImage(ctx_.softToken.pBuf);
      ok = vxSoftFlush(&ctx_) == CKR_OK && hasChange(readBytes(path_));
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

namespace {

using namespace sttest;

// Writes the seed corpus of the token file fuzz target from files built here
// (run with --gtest_also_run_disabled_tests).
TEST(TokenFileSeeds, DISABLED_WriteFuzzCorpus) {
  const std::string dir = std::string(VX_TEST_SOURCE_DIR) + "/fuzz/corpus/tokenfile_fuzz/";
  // A seed is one mode byte followed by the token file; what the file format calls byte 0 is
  // therefore byte 1 of the seed.
  auto seed = [&](const char* name, uint8_t mode, const Bytes& file) {
    Bytes b = {mode};
    b.insert(b.end(), file.begin(), file.end());
    writeBytes(dir + name, b);
  };
  TokenSpec quick;
  // Small iteration counts keep the key derivation cheap for a target that runs many times.
  quick.iter1 = 2;
  quick.iter2 = 3;
  quick.privatePlain = encode(node(E_TLV_TYPE_OBJECT, {leaf(E_TLV_TYPE_OBJECTID, be(300, 4)),
                                                       leaf(CKA_VALUE, {1, 2, 3})}));
  Bytes v1 = buildTokenFile(quick);
  seed("vxv1", 0, v1);
  seed("vxv1_login", 2, v1);
  TokenSpec v2 = quick;
  v2.version = 0x00020000;
  v2.lockFields = true;
  v2.lockReq = 1;
  seed("vxv2_login", 3, buildTokenFile(v2));
  TokenSpec prepared;
  prepared.withUser = false;
  prepared.withAdmin = false;
  seed("prepared", 0, buildTokenFile(prepared));
  TokenSpec raw = quick;
  raw.rawKeys = true;
  // Exactly 32 characters, as raw keys need. Both halves are the same, so k1 and k2 are equal in
  // this seed.
  raw.pin = "0123456789abcdef0123456789abcdef";
  seed("rawkeys", 1, buildTokenFile(raw));
  Bytes cut = v1;
  // The checksum is not corrected after the cut, so this seed still carries that of the full file.
  cut.resize(cut.size() / 2);
  seed("truncated", 1, cut);
  seed("tiny", 1, Bytes{0x99, 0x54, 0x76, 0x98, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
}

}  // namespace
