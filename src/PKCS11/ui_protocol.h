// The call forms of the user-interface library and the wire form of the
// dialog program's pipes, shared by the module, the dialog program
// (tools/vxOpenDialog) and the test user-interface library.
//
// Pipes: every number is a 32-bit unsigned value in the machine's own byte
// order (both ends run on the same machine), every byte string follows its
// length. See docs/dialogs.md for the message order.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

// Installed locations (each prefixed with VARNEX_ROOT by the module). Build
// settings: define them when compiling to install elsewhere. Both files must
// be owned by root (or by the user running the module) and writable by
// nobody else, or the module refuses them.
#ifndef VX_UI_LIBRARY_PATH
#define VX_UI_LIBRARY_PATH "/usr/lib/varnex/libVarnexUI.so"
#endif
#ifndef VX_DIALOG_PROGRAM_PATH
#define VX_DIALOG_PROGRAM_PATH "/usr/lib/varnex/vxOpenDialog"
#endif

// The two exports the dialog program may run.
#define VX_SECLOGIN_EXPORT "vxSecLoginUI_linux"
#define VX_SECINITPIN_EXPORT "vxSecInitPinUI_linux"

// Descriptor numbers of the request (read) and answer (write) pipe ends in
// the dialog program; they are also passed on its command line.
constexpr int kDialogRequestFd = 3;
constexpr int kDialogAnswerFd = 4;

// Limits of the exchanged items, in bytes.
constexpr uint32_t kUiNameMax = 256;     // reader name including its terminating zero
constexpr uint32_t kUiModulusMax = 512;  // RSA modulus
constexpr uint32_t kUiPinMax = 256;      // PIN in either direction

// The user-interface library's functions. parent is the "ParentWindow"
// property (pointer wide), reserved is always 0.
extern "C" {
typedef CK_RV (*vxui_Login_t)(CK_ULONG parent, CK_SESSION_HANDLE hSession, CK_ULONG userType,
                              CK_ULONG reserved);
typedef CK_RV (*vxui_SetPin_t)(CK_ULONG parent, CK_SESSION_HANDLE hSession, CK_ULONG userType,
                               CK_ULONG reserved);
typedef CK_RV (*vxui_SecLogin_t)(CK_ULONG parent, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey,
                                 CK_ULONG reserved);
// pin: a buffer of *pinLen bytes (kUiPinMax on entry); on success the new
// second-authentication PIN and its length.
typedef CK_RV (*vxui_SecInitPin_t)(CK_ULONG parent, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pin,
                                   CK_ULONG_PTR pinLen, CK_ULONG reserved);
// The dialog program's entry into the module.
typedef CK_RV (*vxDialogExport_t)(int requestFd, int answerFd);
}
