// User-interface bridge: the PIN dialogs of the user-interface library, the
// second-authentication dialogs (in this process for the properties tool,
// else in the dialog program over two pipes), and the two exports the dialog
// program runs. The four uiCheck* hooks are declared where their callers
// live (PKCS11/login.h, PKCS11/mech.h).
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "PKCS11/pkcs.h"
#include "PKCS11/ui_protocol.h"

// The function funcName of the user-interface library, or null (the library
// is then closed). *library receives the handle to dlclose after the dialog.
void* uiLoad(const char* funcName, void** library) noexcept;

// Starts the dialog program with the export to run. On success *requestFd is
// the write end of the request pipe, *answerFd the read end of the answer
// pipe and *child the program's process; the caller ends the exchange with
// remoteEnd.
CK_RV remoteCall_linux(const char* exportName, int* requestFd, int* answerFd, pid_t* child) noexcept;
// Closes the two ends and reaps the dialog program: stopped at once after a
// failed exchange, else when it does not end within two seconds.
void remoteEnd(int requestFd, int answerFd, pid_t child, bool failed) noexcept;
// Moves exactly len bytes (several partial transfers are joined). A broken
// pipe never raises SIGPIPE; a read waits at most the answer time-out.
CK_RV remoteOut(int fd, const void* buffer, size_t len) noexcept;
CK_RV remoteIn(int fd, void* buffer, size_t len) noexcept;

// 1 when the calling process is the maker's properties tool, else 0.
int checkIfVXProps() noexcept;
// The first slot with a token whose slot engine answers to the name;
// CKR_TOKEN_NOT_PRESENT when none.
CK_RV findSlotByName(const char* name, CK_SLOT_ID* slotID) noexcept;

// Exports run by the dialog program.
VX_API CK_RV vxSecLoginUI_linux(int requestFd, int answerFd) noexcept;
VX_API CK_RV vxSecInitPinUI_linux(int requestFd, int answerFd) noexcept;

namespace vx::seam {
// -1 (default): ask /proc; 0 or 1: the answer of checkIfVXProps.
void uiSetPropertiesTool(int value) noexcept;
// Longest wait for one answer of the dialog program, in milliseconds
// (default 300000: the user is typing).
void uiSetAnswerTimeoutMs(long ms) noexcept;
// The module file named to the dialog program (null: this module's own file).
void uiSetModuleFile(const char* path) noexcept;
}  // namespace vx::seam
