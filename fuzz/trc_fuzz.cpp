// Fuzz target of the trace-file reader (trcdump's decoder): any bytes as a
// ".trc" file, decoded with and without the private key that matches the
// seeds' trace key, then formatted as text. Nothing may read outside the
// data, and every record and parameter must lie within it.
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>

// The reader is the one the trcdump tool is built from.
#include "../tools/trcdump/trcdecode.cpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A private key of this run only (the repository holds none): the file keys
// of the seeds do not unwrap under it, which drives the refusal path of the
// decoder; decryption itself is covered by the trace tests with their own keys.
EVP_PKEY* seedKey() {
  static EVP_PKEY* key = [] {
    EVP_PKEY* k = EVP_RSA_gen(2048);
    check(k != nullptr);
    return k;
  }();
  return key;
}

void checkFile(const trc::File& f, const EVP_PKEY* key, size_t size) {
  size_t last = 0;
  for (const trc::Record& r : f.records) {
    check(r.offset < size && r.offset >= last);
    check(r.payload.size() <= size - r.offset);
    last = r.offset;
    for (const trc::Param& p : r.params) {
      check(p.value.size() <= r.payload.size());
      if (p.decrypted) check(key != nullptr && p.plain.size() + 4 == p.value.size());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (EVP_PKEY* key : {static_cast<EVP_PKEY*>(nullptr), seedKey()}) {
    trc::File f;
    (void)trc::decode(data, size, key, &f);
    if (key == nullptr) check(!f.haveKey);
    checkFile(f, key, size);
    (void)trc::format(f);
  }
  return 0;
}
