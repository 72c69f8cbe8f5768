// The simulate slot engine: at most one slot, holding an in-process simulated
// card (the CardOS card or the Java Card token applet) that is always
// present. The card is made when the engine starts and, when "SimFile" names
// a card image file, its final state is written there when the engine ends.
// The slot's card marker is kept in memory only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PKCS11/pkcs.h"
#include "TOOL/strings.h"
#include "TOOL/sysfile.h"
#include "simulators/os4sim.h"
#include "simulators/vxjsim.h"
#include "slots/simseam.h"
#include "varnex/vxprop.h"

namespace vx::seam {
SimTransmitHook simTransmitHook = nullptr;
void* simTransmitUser = nullptr;
SimIoctlHook simIoctlHook = nullptr;
void* simIoctlUser = nullptr;
}  // namespace vx::seam

namespace {

constexpr const char* kSlotName = "Simulation";
constexpr unsigned long kScardNoSmartcard = 0x8010000Cul;
constexpr unsigned long kScardUnexpected = 0x8010001Ful;

// One per process; the front end calls the engine for one token at a time.
struct SimEngineState {
  uint32_t simulateCardVersion;
  uint32_t simulateCardSize;
  uint32_t simulateVXJ;
  char simulateFileName[260];
  Os4SimContext* os4;  // the active simulator: at most one of os4 and vxj
  VxjSimContext* vxj;
  bool simHasMarker;
  unsigned char simMarker[16];
};
SimEngineState g;

bool haveCard() noexcept { return g.os4 != nullptr || g.vxj != nullptr; }

// Memory sizes that still fit the 16-bit memory size once rounded up to a
// multiple of 1024; larger ones would wrap, so the slot is not offered.
bool sizeUsable(uint32_t size) noexcept {
  return size != 0 && ((uint64_t(size) + 1023) & ~uint64_t(1023)) <= 0xFC00u;
}

CK_RV simGetSlotCount(uint32_t* count) noexcept {
  if (count == nullptr) return VX_E_BAD_ARGUMENT;
  *count = 0;
  int v = 0;
  g.simulateCardVersion = vxPropGetInt("SimVersion", &v) == 0 ? uint32_t(v) : 0;
  v = 0;
  g.simulateCardSize = vxPropGetInt("SimEPROM", &v) == 0 ? uint32_t(v) : 0;
  v = 0;
  g.simulateVXJ = vxPropGetInt("SimVXJ", &v) == 0 ? uint32_t(v) : 0;
  char name[VX_PROP_VALUE_SIZE] = {};
  if (vxPropGetStr("SimFile", name) != 0) name[0] = '\0';
  std_strcpyn(g.simulateFileName, name, sizeof g.simulateFileName);
  if (g.simulateCardVersion != 0 && sizeUsable(g.simulateCardSize)) *count = 1;
  return CKR_OK;
}

CK_RV simInit() noexcept {
  g.os4 = nullptr;
  g.vxj = nullptr;
  if (g.simulateVXJ != 0)
    (void)vxjSimulateInit(g.simulateCardSize, &g.vxj);
  else
    (void)os4simulateInit(uint16_t(g.simulateCardVersion & 0xFFFF), g.simulateCardSize, &g.os4);
  // A card that could not be made leaves the slot empty (no token present),
  // so no operation ever reaches a missing simulator.
  return CKR_OK;
}

unsigned long saveCard(int fd) noexcept {
  return g.vxj != nullptr ? vxjSimulateSave(g.vxj, fd) : os4simulateSave(g.os4, fd);
}

// Writes the card image durably: the new image goes into a fresh file
// beside the configured one (owner read and write only), is flushed to disk
// and then renamed over it, so that a crash leaves the old image or the new
// one, whole. A symbolic link at the configured name is replaced, not
// followed. Any failure leaves the configured file as it was.
void writeImage(const char* path) noexcept {
  char temp[sizeof g.simulateFileName + 16];
  if (std_sprintfn(temp, sizeof temp, "%s.XXXXXX", path) >= int(sizeof temp)) return;
  const int fd = mkstemp(temp);
  if (fd < 0) return;
  bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  ok = ok && saveCard(fd) == 0;
  ok = ok && fsync(fd) == 0;
  if (std_close(fd) != 0) ok = false;
  if (ok && rename(temp, path) == 0) {
    // Make the rename itself durable.
    char dir[sizeof g.simulateFileName];
    std_strcpyn(dir, path, sizeof dir);
    char* slash = std_strrchr(dir, '/');
    if (slash == dir)
      slash[1] = '\0';
    else if (slash != nullptr)
      *slash = '\0';
    else
      std_strcpyn(dir, ".", sizeof dir);
    const int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
      (void)fsync(d);
      (void)std_close(d);
    }
    return;
  }
  (void)unlink(temp);
}

CK_RV simFinal() noexcept {
  if (!haveCard()) return CKR_OK;
  if (g.simulateFileName[0] != '\0') writeImage(g.simulateFileName);
  if (g.vxj != nullptr) (void)vxjSimulateFree(g.vxj);
  if (g.os4 != nullptr) (void)os4simulateFree(g.os4);
  g.vxj = nullptr;
  g.os4 = nullptr;
  return CKR_OK;
}

CK_RV simInitSlot(PkcsSlot*) noexcept { return CKR_OK; }

CK_RV simFinalSlot(PkcsSlot*) noexcept {
  g.simHasMarker = false;
  std::memset(g.simMarker, 0, sizeof g.simMarker);
  return CKR_OK;
}

CK_RV simLock(PkcsSlot*) noexcept { return CKR_OK; }
CK_RV simUnlock(PkcsSlot*) noexcept { return CKR_OK; }

CK_RV simDescription(uint32_t, char* text, CK_ULONG capacity) noexcept {
  if (text == nullptr || capacity == 0) return VX_E_BAD_LENGTH;
  std_strcpyn(text, kSlotName, capacity < 64 ? size_t(capacity) : 64);
  return CKR_OK;
}

CK_RV simATR(uint32_t, unsigned char* atr, CK_ULONG* len) noexcept {
  if (atr == nullptr || len == nullptr) return VX_E_BAD_ARGUMENT;
  if (!haveCard()) {
    *len = 0;
    return CK_RV(convertErrorScard(long(kScardNoSmartcard)));
  }
  unsigned long l = 0;
  const unsigned long rv = g.vxj != nullptr ? vxjSimulateATR(g.vxj, atr, &l) : os4simulateATR(g.os4, atr, &l);
  *len = rv == 0 ? l : 0;
  return CKR_OK;
}

// The card's own transmission of one command.
CK_RV simSend(const unsigned char* command, CK_ULONG len, unsigned char* response, CK_ULONG* responseLen) noexcept {
  if (!haveCard()) {
    if (responseLen != nullptr) *responseLen = 0;
    return CK_RV(convertErrorScard(long(kScardNoSmartcard)));
  }
  unsigned long rl = responseLen != nullptr ? *responseLen : 0;
  unsigned long* rlp = responseLen != nullptr ? &rl : nullptr;
  const unsigned long rv = g.vxj != nullptr ? vxjSimulateApdu(g.vxj, command, len, response, rlp)
                                            : os4simulateApdu(g.os4, command, len, response, rlp);
  if (responseLen != nullptr) *responseLen = rv == 0 ? rl : 0;
  return CK_RV(convertErrorScard(long(rv)));
}

CK_RV simAPDU(PkcsSlot*, const unsigned char* command, CK_ULONG len, unsigned char* response,
              CK_ULONG* responseLen) noexcept {
  if (vx::seam::simTransmitHook != nullptr)
    return vx::seam::simTransmitHook(vx::seam::simTransmitUser, command, len, response, responseLen, simSend);
  return simSend(command, len, response, responseLen);
}

CK_RV simReset(PkcsSlot*) noexcept {
  if (g.vxj != nullptr) (void)vxjSimulateReset(g.vxj);
  if (g.os4 != nullptr) (void)os4simulateReset(g.os4);
  return CKR_OK;
}

CK_RV simIoctl(PkcsSlot*, CK_ULONG code, const unsigned char* in, CK_ULONG inLen, unsigned char* out,
               CK_ULONG* outLen) noexcept {
  if (vx::seam::simIoctlHook != nullptr)
    return vx::seam::simIoctlHook(vx::seam::simIoctlUser, code, in, inLen, out, outLen);
  if (outLen != nullptr) *outLen = 0;
  return CK_RV(kScardUnexpected);
}

CK_RV simGetMarker(PkcsSlot*, unsigned char marker[16]) noexcept {
  if (!g.simHasMarker || marker == nullptr) return CKR_FUNCTION_FAILED;
  std::memcpy(marker, g.simMarker, sizeof g.simMarker);
  return CKR_OK;
}

CK_RV simSetMarker(PkcsSlot*, const unsigned char* marker) noexcept {
  if (marker == nullptr) {
    g.simHasMarker = false;
    std::memset(g.simMarker, 0, sizeof g.simMarker);
  } else {
    std::memcpy(g.simMarker, marker, sizeof g.simMarker);
    g.simHasMarker = true;
  }
  return CKR_OK;
}

CK_RV simReaderType(uint32_t, uint32_t* type) noexcept {
  if (type == nullptr) return VX_E_BAD_ARGUMENT;
  *type = vx::seam::simIoctlHook != nullptr ? 1 : 0;
  return CKR_OK;
}

CK_RV simGetSlotStates(int32_t* states, int32_t, int) noexcept {
  if (states == nullptr) return VX_E_BAD_ARGUMENT;
  states[0] = haveCard() ? 1 : 0;
  return CKR_OK;
}

CK_RV simCheckName(uint32_t, const char* name) noexcept {
  if (name == nullptr) return CKR_FUNCTION_FAILED;
  return std_stricmp(name, kSlotName) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV simGetEmulate(uint32_t, uint32_t* value) noexcept {
  if (value == nullptr) return VX_E_BAD_ARGUMENT;
  *value = 0;
  return CKR_OK;
}

CK_RV simSetEmulate(uint32_t, uint32_t value) noexcept { return value == 0 ? CKR_OK : CKR_SLOT_ID_INVALID; }

}  // namespace

Os4SimContext* vx::seam::simCardOs4() noexcept { return g.os4; }

SlotEngine simSlots = {
    nullptr,          0,           0,            nullptr,          "simulate",    simGetSlotCount, simInit,
    simFinal,         simInitSlot, simFinalSlot, simLock,          simUnlock,     simDescription,  simATR,
    simAPDU,          simReset,    simIoctl,     simGetMarker,     simSetMarker,  nullptr,         nullptr,
    nullptr,          nullptr,     simReaderType, simGetSlotStates, simCheckName, simGetEmulate,   simSetEmulate,
};
