// The PC/SC Lite functions as the slot engine's default call table, and the
// defaults of the engine's other replaceable dependencies.
#include "slots/pcscapi.h"

namespace vx::pcsc {

namespace {

constexpr Api kSystemApi = {
    SCardEstablishContext, SCardReleaseContext, SCardCancel,     SCardListReaders,      SCardGetStatusChange,
    SCardConnect,          SCardReconnect,      SCardDisconnect, SCardBeginTransaction, SCardEndTransaction,
    SCardStatus,           SCardTransmit,       SCardControl,
};

// The system version, as the platform reports it. Linux has no Mac OS X
// release number: the answer is a system without the 10.5 PC/SC faults.
void systemVersion(int* major, int* minor) noexcept {
  *major = 0;
  *minor = 0;
}

bool leopardFromSystemVersion() {
  int major = 0, minor = 0;
  systemVersion(&major, &minor);
  return major == 10 && minor == 5;
}

}  // namespace

Api api = kSystemApi;

void resetApi() noexcept { api = kSystemApi; }

bool (*isLeopard)() = leopardFromSystemVersion;

unsigned long (*probeAtr)(const unsigned char* atr, unsigned long len) = nullptr;

uid_t markerTrustedUid = 0;

}  // namespace vx::pcsc
