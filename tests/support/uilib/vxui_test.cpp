// The tests' user-interface library: every dialog answers at once from a
// script in the environment and calls back into the module the way a real
// dialog does.
//
//   VXUI_TEST_RESULT   a CK_RV (decimal or 0x hex) every dialog returns
//                      without calling the module; unset: the dialog runs
//   VXUI_TEST_PIN      the PIN the user "types": the login PIN, the new PIN
//                      of a PIN change, the second-authentication PIN
//   VXUI_TEST_OLD_PIN  the old PIN of a PIN change
//   VXUI_TEST_PIN_LEN  the length vxui_SecInitPin reports (to test bounds)
//   VXUI_TEST_LOG      a file that gets one line per dialog: its name, the
//                      parent window and the result
//
// The module's functions come from vxuitest_SetFunctionList, else from a
// C_GetFunctionList visible in the process (the dialog program loads the
// module globally). vxuitest_Calls counts the dialogs of this process.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PKCS11/ui_protocol.h"

#define VXUI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int> gCalls{0};
std::atomic<CK_FUNCTION_LIST_PTR> gList{nullptr};

CK_FUNCTION_LIST_PTR functions() {
  CK_FUNCTION_LIST_PTR list = gList.load();
  if (list != nullptr) return list;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(RTLD_DEFAULT, "C_GetFunctionList"));
  if (get == nullptr || get(&list) != CKR_OK) return nullptr;
  return list;
}

bool scriptedResult(CK_RV* rv) {
  const char* v = std::getenv("VXUI_TEST_RESULT");
  if (v == nullptr || *v == '\0') return false;
  *rv = CK_RV(std::strtoul(v, nullptr, 0));
  return true;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

CK_UTF8CHAR_PTR bytes(std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(s.data()); }

CK_RV logged(const char* name, CK_ULONG parent, CK_RV rv) {
  ++gCalls;
  const std::string path = env("VXUI_TEST_LOG");
  if (!path.empty()) {
    if (FILE* f = std::fopen(path.c_str(), "a")) {
      std::fprintf(f, "%s %lu 0x%lx\n", name, parent, rv);
      std::fclose(f);
    }
  }
  return rv;
}

}  // namespace

VXUI_EXPORT void vxuitest_SetFunctionList(CK_FUNCTION_LIST_PTR list) { gList.store(list); }
VXUI_EXPORT int vxuitest_Calls() { return gCalls.load(); }

VXUI_EXPORT CK_RV vxui_Login(CK_ULONG parent, CK_SESSION_HANDLE hSession, CK_ULONG userType, CK_ULONG) {
  CK_RV rv = CKR_OK;
  if (!scriptedResult(&rv)) {
    CK_FUNCTION_LIST_PTR f = functions();
    std::string pin = env("VXUI_TEST_PIN");
    rv = f == nullptr ? CKR_FUNCTION_FAILED : f->C_Login(hSession, userType, bytes(pin), pin.size());
  }
  return logged("vxui_Login", parent, rv);
}

VXUI_EXPORT CK_RV vxui_SetPin(CK_ULONG parent, CK_SESSION_HANDLE hSession, CK_ULONG, CK_ULONG) {
  CK_RV rv = CKR_OK;
  if (!scriptedResult(&rv)) {
    CK_FUNCTION_LIST_PTR f = functions();
    std::string oldPin = env("VXUI_TEST_OLD_PIN"), newPin = env("VXUI_TEST_PIN");
    rv = f == nullptr ? CKR_FUNCTION_FAILED
                      : f->C_SetPIN(hSession, bytes(oldPin), oldPin.size(), bytes(newPin), newPin.size());
  }
  return logged("vxui_SetPin", parent, rv);
}

VXUI_EXPORT CK_RV vxui_SecLogin(CK_ULONG parent, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ULONG) {
  CK_RV rv = CKR_OK;
  if (!scriptedResult(&rv)) {
    CK_FUNCTION_LIST_PTR f = functions();
    std::string pin = env("VXUI_TEST_PIN");
    rv = f == nullptr ? CKR_FUNCTION_FAILED
                      : f->C_Login(hSession, CKU_CONTEXT_SPECIFIC, bytes(pin), pin.size());
  }
  return logged("vxui_SecLogin", parent, rv);
}

VXUI_EXPORT CK_RV vxui_SecInitPin(CK_ULONG parent, CK_SESSION_HANDLE, CK_BYTE_PTR pin, CK_ULONG_PTR pinLen,
                                  CK_ULONG) {
  CK_RV rv = CKR_OK;
  if (!scriptedResult(&rv)) {
    const std::string p = env("VXUI_TEST_PIN");
    if (pin == nullptr || pinLen == nullptr || *pinLen < p.size()) {
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(pin, p.data(), p.size());
      const std::string len = env("VXUI_TEST_PIN_LEN");
      *pinLen = len.empty() ? p.size() : CK_ULONG(std::strtoul(len.c_str(), nullptr, 0));
    }
  }
  return logged("vxui_SecInitPin", parent, rv);
}

VXUI_EXPORT CK_RV vxui_Select(CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG) {
  return logged("vxui_Select", 0, CKR_FUNCTION_NOT_SUPPORTED);
}
