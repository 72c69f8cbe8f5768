// Shared helpers of the software token tests: a token file builder written
// from the file format alone (OpenSSL for the keys and ciphers), a reader of
// saved files, and a fixture that serves a file through soft slot 0 to the
// engine. Defined in tokenfile_test.cpp.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "PKCS11/pkcs.h"
#include "SOFTTOKEN/softtoken.h"

#include <gtest/gtest.h>

namespace sttest {

using Bytes = std::vector<uint8_t>;

struct Node {
  uint32_t type;
  bool isLeaf;
  Bytes data;
  std::vector<Node> kids;
};
Node leaf(uint32_t type, Bytes data);
Node node(uint32_t type, std::vector<Node> kids);
Bytes be(uint32_t v, int n);
Bytes encode(const Node& n);
// A whole file (header and image) of a root node, with its checksum.
Bytes fileOf(const Node& root);
void fixChecksum(Bytes& file);
uint16_t checksum(const uint8_t* p, size_t len);
Bytes random(size_t n);

// What a built token file holds.
inline Bytes defaultTokenId() {
  static const uint8_t id[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  return Bytes(id, id + sizeof id);
}

struct TokenSpec {
  uint32_t version = 0x00010000;
  std::string pin = "1234";
  std::string label = "Test token";
  bool withUser = true;
  bool withAdmin = true;
  bool rawKeys = false;  // USER without PBE: the PIN is K1 || K2 (32 bytes)
  bool withRetryCurrent = true;
  uint16_t retryCur = 10;
  uint16_t retryMax = 10;
  uint16_t iter1 = 2000;
  uint16_t iter2 = 2001;
  uint32_t nextId = 257;
  uint32_t dateChanged = 0;
  uint8_t pinBeChanged = 0;
  // Copied from a static table: g++ 12 at -O3 reports the initializer-list
  // temporary of a default member as maybe uninitialized.
  Bytes tokenId = defaultTokenId();
  Bytes privatePlain;  // the private node sequence sealed in ENCRYPTED
  bool lockFields = false;
  uint32_t lockReq = 0;
  uint32_t lockStatus = 0;
};
Bytes buildTokenFile(const TokenSpec& spec);
Bytes pkcs12Key(const std::string& pin, const Bytes& salt, int iter, int id);
Bytes aes(const EVP_CIPHER* cipher, bool enc, const Bytes& key, const Bytes& iv, const Bytes& in, bool pad);
Bytes hmac(const Bytes& key, const Bytes& data);

void writeBytes(const std::string& path, const Bytes& b);
Bytes readBytes(const std::string& path);
bool fileExists(const std::string& path);
// The value of the node at a tag path below the root of a saved file.
bool findNode(const Bytes& file, const std::vector<uint32_t>& path, Bytes* value, bool* isLeaf);
// Whether the tag occurs anywhere in the image bytes.
bool containsTag(const Bytes& file, uint32_t tag);

// Soft slot 0 holding path_; ctx_ a token context on it.
class SoftEngineFixture : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;
  void TestBody() override {}
  // Writes the file and plugs it into slot 0.
  void plug(const Bytes& file);
  // Slot lock and engine load.
  CK_RV open();
  // Engine unlock, slot unlock, slot lock, engine load (the record is kept).
  CK_RV relock();
  void closeToken();

  std::string path_;
  TokenContext ctx_{};
  bool locked_ = false;
};

}  // namespace sttest

namespace sttest {
// The whole module over soft slot 0 holding `file` (PC/SC slots off); the
// module itself is initialised by the caller. Defined in softengine_test.cpp.
void systemSetUp(const Bytes& file, std::string* path);
void systemTearDown();
// The slot ID of the soft slot once the module is initialised.
CK_SLOT_ID softSlotId();
}  // namespace sttest
