// The dynamic symbol table of the built module: exactly the PKCS#11 entry
// points, the vendor VXC_, KRAL_ and vx entry points and the named logging
// helpers, and every function that the public headers declare.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// The defined global and weak symbols of the ELF file's dynamic symbol table.
std::set<std::string> definedDynamicSymbols(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> out;
  if (image.size() < sizeof(Elf64_Ehdr)) return out;
  Elf64_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return out;
  auto section = [&](size_t i) {
    Elf64_Shdr sh{};
    const size_t at = eh.e_shoff + i * eh.e_shentsize;
    if (at + sizeof sh <= image.size()) std::memcpy(&sh, image.data() + at, sizeof sh);
    return sh;
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sym = section(i);
    if (sym.sh_type != SHT_DYNSYM || sym.sh_entsize != sizeof(Elf64_Sym)) continue;
    const Elf64_Shdr str = section(sym.sh_link);
    if (sym.sh_offset + sym.sh_size > image.size() || str.sh_offset + str.sh_size > image.size()) break;
    for (size_t k = 1; k < sym.sh_size / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym s;
      std::memcpy(&s, image.data() + sym.sh_offset + k * sizeof s, sizeof s);
      const unsigned bind = ELF64_ST_BIND(s.st_info);
      if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) || s.st_name >= str.sh_size) continue;
      out.insert(std::string(image.data() + str.sh_offset + s.st_name));
    }
  }
  return out;
}

bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The identifier that ends right before text[end] (blanks skipped), or "".
std::string identifierBefore(const std::string& text, size_t end) {
  while (end > 0 && text[end - 1] == ' ') --end;
  size_t begin = end;
  while (begin > 0 && isIdentChar(text[begin - 1])) --begin;
  return text.substr(begin, end - begin);
}

// The functions the public headers declare with VX_EXPORT on the line of
// their name, or through an X-macro list (X(name, (args))).
std::set<std::string> headerDeclarations() {
  std::set<std::string> names;
  const std::string dir = std::string(VX_TEST_SOURCE_DIR) + "/include/varnex";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string file = e->d_name;
    if (file.size() < 3 || file.compare(file.size() - 2, 2, ".h") != 0) continue;
    std::ifstream in(dir + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("#define") != std::string::npos || line.find('\\') != std::string::npos) continue;
      const size_t lead = line.find_first_not_of(' ');
      if (lead == std::string::npos) continue;
      if (line.compare(lead, 10, "VX_EXPORT ") == 0) {
        const size_t paren = line.find('(', lead);
        if (paren != std::string::npos) names.insert(identifierBefore(line, paren));
      } else if (line.compare(lead, 2, "X(") == 0) {
        const size_t comma = line.find(',', lead);
        if (comma != std::string::npos) names.insert(identifierBefore(line, comma));
      }
    }
  }
  closedir(d);
  names.erase("");
  return names;
}

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// C_, VXC_, KRAL_ and vx names of plain identifier characters, and the
// template logging helpers.
bool isInterfaceName(const std::string& s) {
  static const std::set<std::string> helpers = {"logInAttr", "logInTemplate", "logMech", "logOutAttr",
                                                "logOutTemplate"};
  if (helpers.count(s) != 0) return true;
  bool prefixed = false;
  for (const char* p : {"C_", "VXC_", "KRAL_", "vx"})
    prefixed = prefixed || (startsWith(s, p) && s.size() > std::strlen(p));
  if (!prefixed) return false;
  for (char c : s)
    if (!isIdentChar(c)) return false;
  return true;
}

TEST(ModuleExports, OnlyTheInterfaceIsExported) {
  const std::set<std::string> symbols = definedDynamicSymbols(VX_MODULE_PATH);
  ASSERT_GT(symbols.size(), 100u) << VX_MODULE_PATH;
  for (const std::string& s : symbols) EXPECT_TRUE(isInterfaceName(s)) << "exported: " << s;
  for (const char* helper : {"logInAttr", "logInTemplate", "logMech", "logOutAttr", "logOutTemplate"})
    EXPECT_EQ(symbols.count(helper), 1u) << helper;
}

TEST(ModuleExports, EveryDeclaredFunctionIsExported) {
  const std::set<std::string> symbols = definedDynamicSymbols(VX_MODULE_PATH);
  const std::set<std::string> declared = headerDeclarations();
  ASSERT_GT(declared.size(), 150u);
  for (const std::string& name : declared) EXPECT_EQ(symbols.count(name), 1u) << "not exported: " << name;

  // Every entry of the PKCS#11 function list is exported under its own name.
  void* module = dlopen(VX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(module, "C_GetFunctionList"));
  ASSERT_NE(getList, nullptr);
  CK_FUNCTION_LIST_PTR list = nullptr;
  ASSERT_EQ(getList(&list), CKR_OK);
  // The entry points follow the version, C_Initialize first, all pointer-sized.
  const size_t first = offsetof(CK_FUNCTION_LIST, C_Initialize);
  const size_t count = (sizeof(CK_FUNCTION_LIST) - first) / sizeof(void*);
  EXPECT_EQ(count, 68u);
  std::vector<void*> entries(count);
  std::memcpy(entries.data(), reinterpret_cast<const char*>(list) + first, count * sizeof(void*));
  for (size_t i = 0; i < count; ++i) {
    Dl_info info{};
    ASSERT_NE(dladdr(entries[i], &info), 0) << i;
    ASSERT_NE(info.dli_sname, nullptr) << i;
    EXPECT_EQ(std::strncmp(info.dli_sname, "C_", 2), 0) << info.dli_sname;
    EXPECT_EQ(symbols.count(info.dli_sname), 1u) << info.dli_sname;
    EXPECT_EQ(dlsym(module, info.dli_sname), entries[i]) << info.dli_sname;
  }
  dlclose(module);
}

}  // namespace
