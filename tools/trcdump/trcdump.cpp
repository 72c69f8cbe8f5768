// trcdump: prints a ".trc" trace file as text.
//
//   trcdump [-k private-key.pem] file.trc...
//
// With the private key that matches the module's trace key, secret
// parameters are shown decrypted.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "trcdecode.h"

int main(int argc, char** argv) {
  EVP_PKEY* key = nullptr;
  int first = 1;
  if (argc >= 3 && std::strcmp(argv[1], "-k") == 0) {
    key = trc::loadPrivateKey(argv[2]);
    if (key == nullptr) {
      std::fprintf(stderr, "trcdump: cannot read the private key %s\n", argv[2]);
      return 2;
    }
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: trcdump [-k private-key.pem] file.trc...\n");
    EVP_PKEY_free(key);
    return 2;
  }
  int rc = 0;
  for (int i = first; i < argc; ++i) {
    trc::File f;
    bool ok = trc::decodeFile(argv[i], key, &f);
    if (argc - first > 1) std::printf("## %s\n", argv[i]);
    std::fputs(trc::format(f).c_str(), stdout);
    if (!ok) rc = 1;
  }
  EVP_PKEY_free(key);
  return rc;
}
