// A format5 CardOS card for layout tests: the in-process CardOS simulator
// behind the scripted card slot (every command is logged and counted), a
// card context on the CardOS file-system engine with both token data caches
// in a transaction, and builders that lay the format5 tree and PIN key sets
// onto the card with plain CardOS commands, independent of the layout code
// under test. Expected PIN keys are computed with OpenSSL's PKCS#12 key
// derivation.
//
//   vxtest::F5Os4Card card;              // SetUp() in the fixture
//   card.setUp();
//   card.format();                       // 6666, 6666/5000, version and label files
//   card.addPin(false, "1234", 5);       // user key file and key objects 0x11..0x1B
//   ... format5LoginUser(&card.ctx, ...)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PKCS11/pkcs.h"
#include "support/doubles/card_slot.h"

struct Os4SimContext;

namespace vxtest {

// PKCS#12 key derivation (SHA-1, the PIN's bytes as BMPString), 24 bytes.
Bytes f5Pbe(const std::string& pin, const Bytes& salt, int iterations, int id);
// The two keys of a first-set CardOS PIN: key0 (user: PBE id 1; SO: the
// legacy derivation) and key1 (PBE id 3).
void f5CardosKeys(bool so, const std::string& pin, const Bytes& salt, int iterations, Bytes* key0,
                  Bytes* key1);

class F5Os4Card {
 public:
  explicit F5Os4Card(uint16_t osVersion = 0x05C8) : osVersion_(osVersion) {}
  ~F5Os4Card();
  F5Os4Card(const F5Os4Card&) = delete;
  F5Os4Card& operator=(const F5Os4Card&) = delete;

  CardSlot slot;
  CardContext ctx{};
  Os4SimContext* sim = nullptr;

  // Makes the card and the context; false when something failed (the text
  // says what).
  bool setUp(std::string* why = nullptr);
  // The same context on another slot engine's slot (the simulate engine the
  // front end uses) instead of the builder's own simulator and scripted slot.
  bool setUpOn(SlotEngine* engine, uint32_t index, std::string* why = nullptr);
  // Formats the card and creates 6666, 6666/5000, the version file (the six
  // bytes given) and the label file (label bytes, or none).
  bool format(const Bytes& version = {5, 0, 0, 0, 5, 0}, const Bytes* label = nullptr);
  // The card marker file 6666/5000/0001 (16 bytes) that tells CardOS engines
  // the card carries the format5 layout.
  bool addMarkerFile(const Bytes& marker = Bytes(16, 0x5A));
  // Creates the role's key file (salt 1, salt 2, changing flag 0, retries
  // left, retry maximum) and the six key objects of the two sets, the first
  // set from the PIN. iterations != 999 also writes the iteration file.
  bool addPin(bool so, const std::string& pin, uint8_t retries, int iterations = 999);
  // Replaces the key values of one set on the card (first or second) with the
  // keys of another PIN and salt, as a change made elsewhere would; the key
  // file is not touched unless writeSalt.
  bool rekey(bool so, bool secondSet, const std::string& pin, const Bytes& salt, bool writeSalt);
  // Creates a file of the user DF (or of another DF path) with contents.
  bool createFile(const std::vector<uint16_t>& path, const Bytes& data);
  // Creates an empty DF (every condition 0x00).
  bool createDir(const std::vector<uint16_t>& path, uint16_t size = 256);

  // A file's bytes read with plain commands past the caches (the context's
  // selection is forgotten afterwards).
  Bytes readRaw(const std::vector<uint16_t>& path, uint16_t length);
  bool writeRaw(const std::vector<uint16_t>& path, uint16_t offset, const Bytes& data);
  // Drops what the caches and the context know of the card (a new card
  // transaction of another process would see the card as it is).
  void forgetCaches();

  // The salts the builders wrote (first and second set) per role.
  Bytes salt1[2];
  Bytes salt2[2];
  // Number of commands sent so far.
  int commands() const { return slot.apduCalls; }
  // The commands whose INS byte is ins.
  int countIns(uint8_t ins) const;

 private:
  bool initContext(std::string* why);
  uint16_t osVersion_;
  int serial_ = 0;
};

}  // namespace vxtest
