// The PC/SC calls of the slot engine behind one replaceable table, and the
// other outside dependencies of the engine that tests substitute: the system
// version check, the token engines' ATR probe and the owner that the marker
// service must run as.
//
// The engine never calls an SCard* function directly: every call goes through
// vx::pcsc::api, which starts out as the PC/SC Lite functions. Tests put a
// fake PC/SC service in its place (readers appearing and leaving, cards
// inserted, removed and reset, transmit answers, errors, cancelled waits) and
// restore it with resetApi().
#pragma once

#include <PCSC/winscard.h>
#include <sys/types.h>

#include <cstdint>

namespace vx::pcsc {

struct Api {
  LONG (*EstablishContext)(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context);
  LONG (*ReleaseContext)(SCARDCONTEXT context);
  LONG (*Cancel)(SCARDCONTEXT context);
  LONG (*ListReaders)(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD readersLen);
  LONG (*GetStatusChange)(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states, DWORD count);
  LONG (*Connect)
  (SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD preferredProtocols, LPSCARDHANDLE card,
   LPDWORD activeProtocol);
  LONG (*Reconnect)
  (SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization, LPDWORD activeProtocol);
  LONG (*Disconnect)(SCARDHANDLE card, DWORD disposition);
  LONG (*BeginTransaction)(SCARDHANDLE card);
  LONG (*EndTransaction)(SCARDHANDLE card, DWORD disposition);
  LONG (*Status)
  (SCARDHANDLE card, LPSTR readerName, LPDWORD readerLen, LPDWORD state, LPDWORD protocol, LPBYTE atr,
   LPDWORD atrLen);
  LONG (*Transmit)
  (SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLen, SCARD_IO_REQUEST* recvPci,
   LPBYTE recv, LPDWORD recvLen);
  // The reader driver's control channel in PC/SC Lite's form. The engine
  // passes the control code both here and inside the send block (code,
  // output capacity, input), as the maker's driver reads it from the block.
  LONG (*Control)
  (SCARDHANDLE card, DWORD controlCode, LPCVOID send, DWORD sendLen, LPVOID recv, DWORD recvLen,
   LPDWORD returned);
};

// The table in use. Written only by tests, before the module starts.
extern Api api;
// Puts the PC/SC Lite functions back.
void resetApi() noexcept;

// Whether the system is Mac OS X 10.5, whose PC/SC service needs the engine
// to hold a transaction from Lock to Unlock and to repair empty ATRs. The
// default asks the system version, which never reports 10.5 here.
extern bool (*isLeopard)();

// Offers an ATR to the card token engines: 0 when one of them takes the card.
// Null (the default) asks cardosToken, then vxjToken.
extern unsigned long (*probeAtr)(const unsigned char* atr, unsigned long len);

// The user that the marker service daemon and its socket must belong to
// (root by default). Tests that run a daemon of their own set their own user.
extern uid_t markerTrustedUid;

}  // namespace vx::pcsc
