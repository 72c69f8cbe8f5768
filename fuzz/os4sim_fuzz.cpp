// Fuzz target of the simulated CardOS card's command entry: any bytes as a
// sequence of command APDUs sent to a card, either fresh (manufacturing
// phase) or formatted by the host with a DF, files and key objects on it.
// Nothing may read or write outside the buffers, and every answer must end
// in a status word within the capacity.
//
// Input: one selector byte (even: fresh card, odd: formatted card), then
// commands each preceded by a 2-byte big-endian length and a 2-byte response
// capacity.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "PKCS11/pkcs.h"
#include "card/fsengine.h"
#include "card/os4.h"
#include "simulators/os4sim.h"
#include "simulators/os4sim_internal.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

Os4SimContext* gCard = nullptr;

CK_RV simApdu(PkcsSlot*, const unsigned char* cmd, CK_ULONG len, unsigned char* resp, CK_ULONG* respLen) {
  unsigned long l = *respLen;
  const unsigned long rv = os4simulateApdu(gCard, cmd, len, resp, &l);
  *respLen = l;
  return rv;
}

unsigned long apdu(const uint8_t* cmd, size_t len, uint8_t* resp, unsigned long cap) {
  unsigned long l = cap;
  const unsigned long rv = os4simulateApdu(gCard, cmd, len, resp, &l);
  if (rv == 0) check(l >= 2 && l <= cap);
  return rv;
}

// Formats the card through the host's commands and puts a DF, two files and
// a key object on it.
void prepare() {
  SlotEngine engine{};
  engine.name = "os4sim_fuzz";
  engine.APDU = simApdu;
  CardContext ctx{};
  ctx.slotEngine = &engine;
  ctx.currentPath.length = -1;
  ctx.osVersion = 0x09C8;
  ctx.fsEngine = &os4_FileSystemEngine;
  uint8_t key[16];
  os4SimDefaultSystemKey(key);
  const uint8_t open[10] = {};
  (void)os4_FORMAT(&ctx, key, 0x1000, 0, open, nullptr);
  uint8_t ac[FS_AC_SIZE];
  std::memset(ac, 0, sizeof ac);
  const FileSystemEngine* fs = ctx.fsEngine;
  (void)fs->create(&ctx, fs->fileType[FS_TYPE_DF], 0x5000, 0x400, ac, nullptr, nullptr);
  (void)fs->create(&ctx, fs->fileType[FS_TYPE_EF], 0x0001, 64, ac, nullptr, nullptr);
  const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  (void)fs->write(&ctx, 0, bytes, sizeof bytes, fs->fileType[FS_TYPE_EF]);
  const uint8_t sm[24] = {};
  (void)os4_PUT_DATA_OCI(&ctx, nullptr, 0x11, 0, 0, 0x82, 2, 3, 0, 0, 0, bytes, sizeof bytes, ac, sm);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (os4simulateInit(0x09C8, 8192, &gCard) != 0) return 0;
  if ((data[0] & 1) != 0) prepare();
  size_t pos = 1;
  uint8_t resp[1100];
  while (pos + 4 <= size) {
    const size_t len = size_t(data[pos] << 8 | data[pos + 1]);
    unsigned long cap = (unsigned long)(data[pos + 2] << 8 | data[pos + 3]) % sizeof resp;
    pos += 4;
    if (len > size - pos) break;
    if (cap < 2) cap = 2;
    (void)apdu(data + pos, len, resp, cap);
    pos += len;
  }
  os4simulateFree(gCard);
  gCard = nullptr;
  return 0;
}
