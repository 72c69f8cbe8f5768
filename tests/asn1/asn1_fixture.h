// Shared helpers of the ASN.1 tests: hand-built DER, files made with the
// openssl command line in the test's private folder, and seed export.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace asn1test {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const char* s) {
  Bytes out;
  int hi = -1;
  for (; *s; ++s) {
    int v;
    if (*s >= '0' && *s <= '9')
      v = *s - '0';
    else if (*s >= 'a' && *s <= 'f')
      v = *s - 'a' + 10;
    else if (*s >= 'A' && *s <= 'F')
      v = *s - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A DER TLV with a definite length.
inline Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(uint8_t(n));
  } else if (n < 0x10000) {
    out.push_back(0x82);
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n));
  } else {
    out.push_back(0x83);
    out.push_back(uint8_t(n >> 16));
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }

// The test's private work folder (inside its VARNEX_ROOT).
inline std::string workDir() {
  const char* root = std::getenv("VARNEX_ROOT");
  return std::string(root ? root : "/tmp") + "/tmp";
}

// Runs a shell command in the work folder; true when it exits with 0.
inline bool sh(const std::string& cmd) {
  std::string full = "cd '" + workDir() + "' && (" + cmd + ") >/dev/null 2>&1";
  return std::system(full.c_str()) == 0;
}

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Bytes readWork(const std::string& name) { return readFile(workDir() + "/" + name); }

inline void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// With VX_ASN1_SEED_DIR set, fixtures are also copied there (used once to
// make the fuzz seed corpora; normal runs write nothing outside their root).
inline void exportSeed(const char* corpus, const std::string& name, const Bytes& data) {
  const char* dir = std::getenv("VX_ASN1_SEED_DIR");
  if (dir == nullptr || *dir == 0) return;
  std::string path = std::string(dir) + "/" + corpus;
  ::mkdir(path.c_str(), 0755);
  writeFile(path + "/" + name, data);
}

// An RSA key of the given size as PEM file "rsa<bits>.pem" in the work folder.
inline std::string rsaKey(int bits) {
  std::string name = "rsa" + std::to_string(bits) + ".pem";
  struct stat st;
  if (::stat((workDir() + "/" + name).c_str(), &st) != 0) {
    EXPECT_TRUE(sh("openssl genrsa -out " + name + " " + std::to_string(bits)));
  }
  return name;
}

}  // namespace asn1test
