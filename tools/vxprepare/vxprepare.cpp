// vxprepare: makes a new, empty software token file through the module's
// VXC_PrepareSoftwarvIvizu and, when asked, formats it in a soft slot:
//
//   vxprepare --module <libVarnex.so> --file <path.vxv>
//             [--slot <soft slot ID> --user-pin <PIN> [--label <text>]
//              [--so-pin <PIN> --lock <1|2>] [--retry <n>]]
//
// The file is plugged into the slot (VXC_DeviceIOCTL plug-in) and formatted
// in a formatting session: VXC_InitTokenInit, VXC_InitPIN, VXC_InitTokenFinal.
// PINs given on the command line are visible to other local users through
// the process list; use it for set-ups and tests.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "varnex/vxck.h"

namespace {

using InitializeFn = CK_RV (*)(CK_VOID_PTR);
using FinalizeFn = CK_RV (*)(CK_VOID_PTR);
using PrepareFn = CK_RV (*)(const char*, CK_ULONG);
using DeviceIoctlFn = CK_RV (*)(CK_SLOT_ID, CK_ULONG, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
using InitTokenInitFn = CK_RV (*)(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_ULONG, CK_UTF8CHAR_PTR,
                                  CK_SESSION_HANDLE_PTR);
using InitPinFn = CK_RV (*)(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_ULONG, CK_BBOOL);
using InitTokenFinalFn = CK_RV (*)(CK_SESSION_HANDLE);
using CreateObjectFn = CK_RV (*)(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR);

int usage() {
  std::fprintf(stderr,
               "usage: vxprepare --module <library> --file <token file> [--slot <id> --user-pin <pin> "
               "[--label <text>] [--so-pin <pin> --lock <1|2>] [--retry <n>]]\n");
  return 2;
}

template <typename F>
F sym(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (p == nullptr) std::fprintf(stderr, "vxprepare: %s not found in the module\n", name);
  F f;
  std::memcpy(&f, &p, sizeof f);
  return f;
}

CK_UTF8CHAR_PTR U(const std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.c_str())); }

}  // namespace

int main(int argc, char** argv) {
  std::string module, file, userPin, soPin, label = "Software token";
  long slot = -1, retry = 0, lock = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--module") module = v;
    else if (a == "--file") file = v;
    else if (a == "--slot") slot = std::strtol(v, nullptr, 10);
    else if (a == "--user-pin") userPin = v;
    else if (a == "--so-pin") soPin = v;
    else if (a == "--label") label = v;
    else if (a == "--retry") retry = std::strtol(v, nullptr, 10);
    else if (a == "--lock") lock = std::strtol(v, nullptr, 10);
    else return usage();
  }
  if (module.empty() || file.empty() || (slot >= 0 && userPin.empty())) return usage();
  void* lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "vxprepare: %s\n", dlerror());
    return 1;
  }
  auto init = sym<InitializeFn>(lib, "C_Initialize");
  auto fin = sym<FinalizeFn>(lib, "C_Finalize");
  auto prepare = sym<PrepareFn>(lib, "VXC_PrepareSoftwarvIvizu");
  auto ioctl = sym<DeviceIoctlFn>(lib, "VXC_DeviceIOCTL");
  auto tokenInit = sym<InitTokenInitFn>(lib, "VXC_InitTokenInit");
  auto initPin = sym<InitPinFn>(lib, "VXC_InitPIN");
  auto tokenFinal = sym<InitTokenFinalFn>(lib, "VXC_InitTokenFinal");
  auto createObject = sym<CreateObjectFn>(lib, "C_CreateObject");
  if (!init || !fin || !prepare || !ioctl || !tokenInit || !initPin || !tokenFinal || !createObject) return 1;
  CK_RV rv = init(nullptr);
  if (rv != CKR_OK) {
    std::fprintf(stderr, "vxprepare: C_Initialize: 0x%lx\n", rv);
    return 1;
  }
  int status = 0;
  auto step = [&](const char* what, CK_RV r) {
    if (r != CKR_OK && status == 0) {
      std::fprintf(stderr, "vxprepare: %s: 0x%lx\n", what, r);
      status = 1;
    }
    return r == CKR_OK;
  };
  if (step("VXC_PrepareSoftwarvIvizu", prepare(file.c_str(), 0)) && slot >= 0) {
    std::string path = file;
    CK_ULONG outLen = 0;
    if (step("plug-in", ioctl(CK_SLOT_ID(slot), VXC_DEVICE_IOCTL_PLUG_IN, reinterpret_cast<CK_BYTE_PTR>(path.data()),
                              CK_ULONG(path.size() + 1), nullptr, &outLen))) {
      CK_UTF8CHAR labelField[32];
      std::memset(labelField, ' ', sizeof labelField);
      std::memcpy(labelField, label.data(), label.size() < 32 ? label.size() : 32);
      CK_SESSION_HANDLE h = 0;
      if (step("VXC_InitTokenInit", tokenInit(CK_SLOT_ID(slot), soPin.empty() ? nullptr : U(soPin), soPin.size(),
                                              CK_ULONG(retry), labelField, &h))) {
        bool ok = true;
        if (lock != 0) {
          // The token object of the format: the binding mode that goes with an SO.
          CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
          CK_ULONG type = vxckh_TokenObject, mode = CK_ULONG(lock);
          CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                              {CKA_HW_FEATURE_TYPE, &type, sizeof type},
                              {VXCKA_CRYPTO_LOCK_MODE, &mode, sizeof mode}};
          CK_OBJECT_HANDLE o = 0;
          ok = step("C_CreateObject (token object)", createObject(h, t, 3, &o));
        }
        ok = ok && step("VXC_InitPIN", initPin(h, U(userPin), userPin.size(), CK_ULONG(retry), CK_FALSE));
        CK_RV r = tokenFinal(h);
        if (ok) step("VXC_InitTokenFinal", r);
      }
    }
  }
  fin(nullptr);
  if (status == 0) std::printf("%s\n", file.c_str());
  return status;
}
