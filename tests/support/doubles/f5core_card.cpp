/*
 * Builds a CardOS card for tests, with its directories, PIN salt files and key objects, and the
 * card context that drives it. Commands run either through the object's own scripted slot, whose
 * fallback hands them to a simulator, or through a slot engine given by the caller. Set up the
 * context first, then format, then add PINs, because each step writes into directories made by the
 * one before. Some helpers send card commands directly instead of using the cardfs functions;
 * these reset the recorded current path or drop the caches afterwards, so that later cardfs calls
 * do not rely on stale state.
 */
#include "support/doubles/f5core_card.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <cstdio>
#include <cstring>

#include "TOOL/cardPath.h"
#include "card/apdu.h"
#include "card/fsengine.h"
#include "card/os4.h"
#include "cardfs/cache.h"
#include "cardfs/cardfs.h"
#include "legacy/legacyPinToKey.h"
#include "simulators/os4sim.h"
#include "simulators/os4sim_internal.h"
#include "varnex/vxprotect.h"

namespace vxtest {

namespace {

CardPath toCardPath(const std::vector<uint16_t>& ids) {
  CardPath p{};
  for (uint16_t id : ids) sc_pushPath(&p, id);
  return p;
}

// One marker serves the context and both cache transactions, so the three agree from the start.
const unsigned char kMarker[16] = {0x55, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

Bytes pattern(uint8_t seed, size_t n) {
  Bytes b(n);
  // The sum wraps at 256: seed 0x90 gives 0x90, 0x97 and so on, and 0x00 at index 16. The bytes
  // are the same in every run, which keeps salts and keys reproducible.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

}  // namespace

// PKCS #12 key derivation with SHA-1, giving 24 bytes. The password must be big-endian two-byte
// characters with a two-byte zero end, so "12" becomes 00 31 00 32 00 00. Each PIN byte is taken
// as one character. `id` is the PKCS #12 purpose: 1 for an encryption key, 3 for a MAC key.
Bytes f5Pbe(const std::string& pin, const Bytes& salt, int iterations, int id) {
  std::vector<unsigned char> bmp;
  for (unsigned char c : pin) {
    bmp.push_back(0);
    bmp.push_back(c);
  }
  bmp.push_back(0);
  bmp.push_back(0);
  Bytes out(24);
  PKCS12_key_gen_uni(bmp.data(), int(bmp.size()), const_cast<unsigned char*>(salt.data()), int(salt.size()),
                     id, iterations, 24, out.data(), EVP_sha1());
  return out;
}

// For the user both keys come from the salted derivation and differ only in the purpose id. For
// the SO, key0 comes from the PIN alone, so a new salt changes only key1, and the iteration count
// is 999 whatever the caller passes.
void f5CardosKeys(bool so, const std::string& pin, const Bytes& salt, int iterations, Bytes* key0,
                  Bytes* key1) {
  if (so) {
    key0->assign(24, 0);
    legacyPinToKeyNormal(pin.data(), int(pin.size()), key0->data());
    iterations = 999;
  } else {
    *key0 = f5Pbe(pin, salt, iterations, 1);
  }
  *key1 = f5Pbe(pin, salt, iterations, 3);
}

F5Os4Card::~F5Os4Card() {
  vxCacheFree(&ctx.pubCache);
  vxCacheFree(&ctx.prvCache);
  vxProtectMemFree(ctx.userKey);
  vxProtectMemFree(ctx.soKey);
  vxProtectMemFree(ctx.secondAuthKey);
  vxProtectMemFree(ctx.legacyFipsChange);
  os4simulateFree(sim);
}

bool F5Os4Card::setUp(std::string* why) {
  auto fail = [why](const char* m) {
    if (why) *why = m;
    return false;
  };
  if (os4simulateInit(osVersion_, 32768, &sim) != 0) return fail("simulator");
  unsigned char atr[16];
  unsigned long n = 0;
  if (os4simulateATR(sim, atr, &n) != 0) return fail("ATR");
  slot.atr.assign(atr, atr + n);
  // Runs only when the slot's script is empty, so a test can queue an entry to replace the
  // simulator's answer to the next command. A simulator failure becomes status 6F00, not a
  // transport error. The lambda holds `this`, so the object must stay where it is.
  slot.fallback = [this](const Bytes& cmd) {
    unsigned char resp[APDU_MAX_RESPONSE];
    unsigned long len = sizeof resp;
    if (os4simulateApdu(sim, cmd.data(), cmd.size(), resp, &len) != 0) return Bytes{0x6F, 0x00};
    return Bytes(resp, resp + len);
  };
  slot.attach(&ctx);
  return initContext(why);
}

// Uses the given engine and creates no simulator; the engine must outlive the context.
bool F5Os4Card::setUpOn(SlotEngine* engine, uint32_t index, std::string* why) {
  ctx.slotEngine = engine;
  ctx.slot.index = index;
  return initContext(why);
}

bool F5Os4Card::initContext(std::string* why) {
  auto fail = [why](const char* m) {
    if (why) *why = m;
    return false;
  };
  ctx.fsEngine = &os4_FileSystemEngine;
  ctx.currentPath.length = -1;
  ctx.markerRenewed = 1;  // the interim marker counts as written
  std::memcpy(ctx.marker, kMarker, 16);
  static int counter = 0;
  // Each card in the process gets its own serial for its caches. The text is 16 characters: the
  // third card has "f5core000003" and four blanks, and the modulo keeps the number at six digits.
  serial_ = ++counter;
  char serial[32];
  std::snprintf(serial, sizeof serial, "f5core%06d    ", serial_ % 1000000);
  if (vxCacheInit(&ctx.pubCache, 1, serial) != 0 || vxCacheInit(&ctx.prvCache, 0, serial) != 0)
    return fail("cache");
  if (vxCacheBeginTransaction(&ctx.pubCache, kMarker) != 0 ||
      vxCacheBeginTransaction(&ctx.prvCache, kMarker) != 0)
    return fail("cache transaction");
  // Asks the card itself, so setUpOn fails when the given engine's card has another version than
  // osVersion_.
  if (os4_getOsVersion(&ctx) != osVersion_) return fail("OS version");
  return true;
}

// An empty `version` leaves out file 000A, and a null `label` leaves out file 0002. The first
// failing step ends the format and leaves the card partly built.
bool F5Os4Card::format(const Bytes& version, const Bytes* label) {
  uint8_t ac[10] = {};
  uint8_t systemKey[16];
  os4SimDefaultSystemKey(systemKey);
  if (os4_FORMAT(&ctx, systemKey, 16384, 0, ac, nullptr) != 0) return false;
  ctx.currentPath.length = -1;
  const uint8_t df = os4_FileSystemEngine.fileType[FS_TYPE_DF];
  // The parent has to exist before the directory inside it is created.
  CardPath admin = toCardPath({0x6666});
  CardPath user = toCardPath({0x6666, 0x5000});
  if (cardfs_create(&ctx, &admin, df, 256, ac, nullptr, nullptr) != 0) return false;
  if (cardfs_create(&ctx, &user, df, 300, ac, nullptr, nullptr) != 0) return false;
  if (!version.empty() && !createFile({0x6666, 0x5000, 0x000A}, version)) return false;
  if (!version.empty()) {
    // Closed for updates as the format leaves it (the token reads as
    // formatted only then).
    uint8_t closed[10] = {};
    (void)cardfs_set_access(&ctx, closed, FS_AC_UPDATE, 0xFF);
    // The access change names no file and applies to the selected one, so the select must come
    // directly before it. The file's content is already written by then, while updates were still
    // open.
    const uint16_t v[] = {0x6666, 0x5000, 0x000A};
    ctx.currentPath.length = -1;
    if (os4_SELECT_FILE(&ctx, v, 3, nullptr) != 0 ||
        os4_PUT_DATA_FCI(&ctx, nullptr, nullptr, 0, closed, nullptr) != 0)
      return false;
    // The access bytes were changed without the cardfs functions, so what these have cached is
    // dropped.
    forgetCaches();
  }
  if (label != nullptr && !createFile({0x6666, 0x5000, 0x0002}, *label)) return false;
  return true;
}

bool F5Os4Card::addMarkerFile(const Bytes& marker) { return createFile({0x6666, 0x5000, 0x0001}, marker); }

// The file is made exactly as long as `data`. The size is passed as 16 bits, so `data` must stay
// below 65536 bytes.
bool F5Os4Card::createFile(const std::vector<uint16_t>& path, const Bytes& data) {
  uint8_t ac[10] = {};
  CardPath p = toCardPath(path);
  return cardfs_create(&ctx, &p, os4_FileSystemEngine.fileType[FS_TYPE_EF], uint16_t(data.size()), ac,
                       nullptr, data.data()) == 0;
}

bool F5Os4Card::createDir(const std::vector<uint16_t>& path, uint16_t size) {
  uint8_t ac[10] = {};
  CardPath p = toCardPath(path);
  return cardfs_create(&ctx, &p, os4_FileSystemEngine.fileType[FS_TYPE_DF], size, ac, nullptr, nullptr) == 0;
}

namespace {

unsigned long putKey(CardContext* ctx, uint8_t id, uint8_t cls, uint8_t algo, uint8_t options,
                     uint8_t counter, uint8_t minLen, const Bytes& value, uint8_t ac0, uint8_t ac1,
                     uint8_t sm2, uint8_t sm3) {
  uint8_t ac[10];
  // Access and sm bytes that the caller does not give stay 0xFF, the value with which format
  // closes a file for updates.
  std::memset(ac, 0xFF, sizeof ac);
  ac[0] = ac0;
  ac[1] = ac1;
  uint8_t sm[24];
  std::memset(sm, 0xFF, sizeof sm);
  sm[2] = sm2;
  sm[3] = sm3;
  return os4_PUT_DATA_OCI(ctx, nullptr, id, 0, cls, algo, options, counter, 0, 0, minLen, value.data(),
                          uint32_t(value.size()), ac, sm);
}

// Writes three objects into the selected directory: r and r + 2 hold key0, r + 1 holds key1. For
// base 0x11 these are 0x11 to 0x13, and their access and sm bytes name the partner set 0x1A to
// 0x1C. Only the first object takes the retry count n.
unsigned long putSet(CardContext* ctx, uint8_t r, uint8_t n, const Bytes& key0, const Bytes& key1) {
  // The first set of base r (its partner set r + 9), as the PIN creation
  // lays it out.
  unsigned long rv =
      putKey(ctx, r, 0, 0x82, 2, n, 8, key0, 0x00, uint8_t(r + 9), uint8_t(r + 10), uint8_t(r + 11));
  if (rv == 0)
    rv =
        putKey(ctx, uint8_t(r + 1), 2, 3, 3, 1, 0, key1, r, uint8_t(r + 9), uint8_t(r + 10), uint8_t(r + 11));
  if (rv == 0)
    rv = putKey(ctx, uint8_t(r + 2), 2, 0x82, 3, 1, 0, key0, r, uint8_t(r + 9), uint8_t(r + 10),
                uint8_t(r + 11));
  return rv;
}

// The mirror of putSet: `r` is still the base of the first set, so 0x11 writes 0x1A to 0x1C, which
// refer back to 0x11 to 0x13. All three objects hold the same value.
unsigned long putSecondSet(CardContext* ctx, uint8_t r, uint8_t n, const Bytes& x) {
  uint8_t s = uint8_t(r + 9);
  unsigned long rv = putKey(ctx, s, 0, 0x82, 2, n, 8, x, 0x00, r, uint8_t(r + 1), uint8_t(r + 2));
  if (rv == 0) rv = putKey(ctx, uint8_t(s + 1), 2, 3, 3, 1, 0, x, s, r, uint8_t(r + 1), uint8_t(r + 2));
  if (rv == 0) rv = putKey(ctx, uint8_t(s + 2), 2, 0x82, 3, 1, 0, x, s, r, uint8_t(r + 1), uint8_t(r + 2));
  return rv;
}

}  // namespace

bool F5Os4Card::addPin(bool so, const std::string& pin, uint8_t retries, int iterations) {
  const int role = so ? 1 : 0;
  salt1[role] = pattern(so ? 0x40 : 0x10, 20);
  salt2[role] = pattern(so ? 0x90 : 0x60, 20);
  // The key file has 43 bytes: the first set's salt at 0, the second set's at 20, a zero at 40 and
  // the retry count at 41 and 42. rekey relies on the two salt offsets.
  Bytes image = salt1[role];
  image.insert(image.end(), salt2[role].begin(), salt2[role].end());
  image.push_back(0);
  image.push_back(retries);
  image.push_back(retries);
  std::vector<uint16_t> dir = so ? std::vector<uint16_t>{0x6666} : std::vector<uint16_t>{0x6666, 0x5000};
  std::vector<uint16_t> keyFile = dir;
  keyFile.push_back(0x000F);
  if (!createFile(keyFile, image)) return false;
  // The count is stored only when it is not 999, most significant byte first: 2000 is 00 00 07 D0.
  // rekey takes a missing file as 999.
  if (!so && iterations != 999) {
    Bytes it = {uint8_t(iterations >> 24), uint8_t(iterations >> 16), uint8_t(iterations >> 8),
                uint8_t(iterations)};
    if (!createFile({0x6666, 0x5000, 0x000D}, it)) return false;
  }
  Bytes key0, key1;
  f5CardosKeys(so, pin, salt1[role], iterations, &key0, &key1);
  CardPath dp = toCardPath(dir);
  // The key objects go into the current directory, so it has to be selected after the files are
  // created.
  if (cardfs_select(&ctx, &dp) != 0) return false;
  const uint8_t r = so ? 0x21 : 0x11;
  if (putSet(&ctx, r, retries, key0, key1) != 0) return false;
  // The second set gets a fixed pattern instead of keys from a PIN; rekey with `secondSet` gives
  // it a PIN.
  if (putSecondSet(&ctx, r, retries, pattern(0xC3, 24)) != 0) return false;
  ctx.currentPath.length = -1;
  return true;
}

// Replaces one key set of a role with the keys of a new PIN. Without `writeSalt` the salt file
// stays as it is, so the card can hold keys that do not match its stored salt. The members salt1
// and salt2 are not updated.
bool F5Os4Card::rekey(bool so, bool secondSet, const std::string& pin, const Bytes& salt, bool writeSalt) {
  std::vector<uint16_t> dir = so ? std::vector<uint16_t>{0x6666} : std::vector<uint16_t>{0x6666, 0x5000};
  if (writeSalt) {
    std::vector<uint16_t> keyFile = dir;
    keyFile.push_back(0x000F);
    if (!writeRaw(keyFile, secondSet ? 20 : 0, salt)) return false;
  }
  int iterations = 999;
  if (!so) {
    Bytes it = readRaw({0x6666, 0x5000, 0x000D}, 4);
    if (it.size() == 4) iterations = it[0] << 24 | it[1] << 16 | it[2] << 8 | it[3];
  }
  Bytes key0, key1;
  f5CardosKeys(so, pin, salt, iterations, &key0, &key1);
  // Must follow the salt write and the count read, as both select other files and the key objects
  // go into the selected directory.
  if (os4_SELECT_FILE(&ctx, dir.data(), uint32_t(dir.size()), nullptr) != 0) return false;
  ctx.currentPath.length = -1;
  // User sets start at 0x11 and 0x1A, SO sets at 0x21 and 0x2A; each names the other as its
  // partner. The retry count is set to 5, whatever addPin was given.
  const uint8_t r = uint8_t((so ? 0x21 : 0x11) + (secondSet ? 9 : 0));
  const uint8_t partner = uint8_t(secondSet ? r - 9 : r + 9);
  // The same rows as the PIN creation, with the keys of the new PIN.
  unsigned long rv =
      putKey(&ctx, r, 0, 0x82, 2, 5, 8, key0, 0x00, partner, uint8_t(partner + 1), uint8_t(partner + 2));
  if (rv == 0)
    rv = putKey(&ctx, uint8_t(r + 1), 2, 3, 3, 1, 0, key1, r, partner, uint8_t(partner + 1),
                uint8_t(partner + 2));
  if (rv == 0)
    rv = putKey(&ctx, uint8_t(r + 2), 2, 0x82, 3, 1, 0, key0, r, partner, uint8_t(partner + 1),
                uint8_t(partner + 2));
  // Done on failure too, since some of the three objects may already be replaced.
  forgetCaches();
  return rv == 0;
}

// Reads from the card itself, past the caches. A failure gives an empty result, which callers tell
// from data by its size.
Bytes F5Os4Card::readRaw(const std::vector<uint16_t>& path, uint16_t length) {
  Bytes out(length);
  unsigned long rv = os4_SELECT_FILE(&ctx, path.data(), uint32_t(path.size()), nullptr);
  if (rv == 0) rv = os4_READ_BINARY(&ctx, nullptr, 0, out.data(), length);
  ctx.currentPath.length = -1;
  return rv == 0 ? out : Bytes{};
}

// Overwrites bytes of an existing file from `offset` on. The caches are dropped even when the
// update fails.
bool F5Os4Card::writeRaw(const std::vector<uint16_t>& path, uint16_t offset, const Bytes& data) {
  unsigned long rv = os4_SELECT_FILE(&ctx, path.data(), uint32_t(path.size()), nullptr);
  if (rv == 0) rv = os4_UPDATE_BINARY(&ctx, nullptr, offset, data.data(), uint32_t(data.size()));
  forgetCaches();
  return rv == 0;
}

void F5Os4Card::forgetCaches() { cardfs_invalidateCache(&ctx); }

// The instruction is the second byte of a command, A4 in 00 A4 and so on. Only commands that
// passed through `slot` since its last clear() are counted.
int F5Os4Card::countIns(uint8_t ins) const {
  int n = 0;
  for (const Bytes& c : slot.sent)
    if (c.size() > 1 && c[1] == ins) ++n;
  return n;
}

}  // namespace vxtest
