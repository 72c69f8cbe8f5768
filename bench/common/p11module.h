// Loading a PKCS#11 module by path for the benchmarks: the function list, a
// token found by its label, a read-write session and the user's login.
#pragma once

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// A module named on the command line: --module NAME=PATH[,LABEL[,PIN]].
struct ModuleSpec {
  std::string name, path, label, pin;
};

// Takes the --module arguments out of argv into specs and leaves the rest
// (argv[0] first) for the benchmark library; false (after a message) when one
// is malformed or none is given.
inline bool parseModuleArgs(const char* prog, int argc, char** argv, std::vector<ModuleSpec>& specs,
                            std::vector<char*>& rest) {
  rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--module") != 0 || i + 1 >= argc) {
      rest.push_back(argv[i]);
      continue;
    }
    const std::string spec = argv[++i];
    const size_t eq = spec.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "%s: --module NAME=PATH[,LABEL[,PIN]]\n", prog);
      return false;
    }
    ModuleSpec m;
    m.name = spec.substr(0, eq);
    const std::string tail = spec.substr(eq + 1);
    std::vector<std::string> parts;
    for (size_t p = 0;;) {
      const size_t c = tail.find(',', p);
      parts.push_back(tail.substr(p, c == std::string::npos ? std::string::npos : c - p));
      if (c == std::string::npos) break;
      p = c + 1;
    }
    m.path = parts[0];
    if (parts.size() > 1) m.label = parts[1];
    m.pin = parts.size() > 2 ? parts[2] : "12345678";
    specs.push_back(m);
  }
  if (specs.empty()) {
    std::fprintf(stderr, "%s: at least one --module NAME=PATH[,LABEL[,PIN]]\n", prog);
    return false;
  }
  return true;
}

struct ModuleSession {
  CK_FUNCTION_LIST* f = nullptr;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
};

// prog and name prefix the message of a step that failed; an empty label
// takes the first token present.
inline bool openModule(const char* prog, const std::string& name, const std::string& path,
                       const std::string& label, const std::string& pin, ModuleSession& out) {
  const auto fail = [&](const char* what, CK_RV rv) {
    std::fprintf(stderr, "%s: %s: %s: 0x%lx\n", prog, name.c_str(), what, rv);
    return false;
  };
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "%s: %s\n", prog, dlerror());
    return false;
  }
  CK_C_GetFunctionList get = nullptr;
  void* p = dlsym(lib, "C_GetFunctionList");
  std::memcpy(&get, &p, sizeof get);
  if (get == nullptr || get(&out.f) != CKR_OK) return fail("C_GetFunctionList", CKR_GENERAL_ERROR);
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = out.f->C_Initialize(&args);
  if (rv != CKR_OK) return fail("C_Initialize", rv);
  CK_ULONG n = 0;
  rv = out.f->C_GetSlotList(CK_TRUE, nullptr, &n);
  std::vector<CK_SLOT_ID> slots(n);
  if (rv == CKR_OK && n > 0) rv = out.f->C_GetSlotList(CK_TRUE, slots.data(), &n);
  bool found = false;
  for (CK_ULONG i = 0; rv == CKR_OK && i < n && !found; ++i) {
    CK_TOKEN_INFO info;
    if (out.f->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
    std::string tokenLabel(reinterpret_cast<char*>(info.label), 32);
    tokenLabel.erase(tokenLabel.find_last_not_of(' ') + 1);
    if (label.empty() || tokenLabel == label) {
      out.slot = slots[i];
      found = true;
    }
  }
  if (!found) return fail("no token with that label", rv);
  rv = out.f->C_OpenSession(out.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &out.session);
  if (rv != CKR_OK) return fail("C_OpenSession", rv);
  rv = out.f->C_Login(out.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                      pin.size());
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return fail("C_Login", rv);
  return true;
}

}  // namespace bench
