// Fuzz target of the trace-file reader (trcdump's decoder): any bytes as a
// ".trc" file, decoded with and without the private key that matches the
// seeds' trace key, then formatted as text. Nothing may read outside the
// data, and every record and parameter must lie within it.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>

// The reader is the one the trcdump tool is built from.
#include "../tools/trcdump/trcdecode.cpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A key made for the seed corpus only: the seeds' file keys are wrapped with
// its public half, so their secret parameters decrypt.
const char kSeedKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQC0mpc5FeJUPEZc\n"
    "hB9xwxQJrWUy5Wfrt3CQFqPMB1qf10tKZOyjvNtW82eaKOQQsBzH8s/v5LfKfN1G\n"
    "xD+PPwHFpHaV+1oh9fPHIOFgVPwZWDvMDgCKT9Cewl43bLoCHtW3OBcOplmwDnct\n"
    "aYiWJT7AFZwCVPQoJb7QSg12fIx864Pzjn0cS5nRA8zZYKaeGY9OjcibcrE7ib06\n"
    "6zDOvKKV4a2X+AJGe5vzrSmkTxOceZf0aEIgoxfJW5T8BW4h0I73Na+Gr4GZRqhn\n"
    "Ao9SMJW10VuOMpC7mMrdY9mxhg8+EE2zb3b93YSrgZWAcDGfxzDvCoruu6mXAMit\n"
    "c/A/4MkPAgMBAAECggEAA5vRKLlYt+EqcL/NFwtUU6ssyfsOfAXC0IY7SKDe/TGi\n"
    "lf51QgJMiay8Zbaqc/Do6k/eOsdhqsCa9UaHlJeoM+hI3E9U6jfNYq20AyY/kUwT\n"
    "icy/0wOsQffVRRs9jjxKfeo3f7nwMdXgKL6ilYlx+wmTf/JtnH3Alc3c/gCYGAje\n"
    "EimZ6uggAE8kg6S4LW6Xk01QpHzyXejJlA6mIz9v3+avMTkJn/YGxTJcp3FAwoe6\n"
    "uQ6f095pygi7PsH4GaWJ1He8oIYzkq7UbfqupIEaIonfY8FgFi/Gezb9UVKpyMO3\n"
    "3BhipuQFWN1IbbynxiePhCuS370+4rsKmjLjwhEycQKBgQDleHW7JIqIWgsK8UFf\n"
    "weFbGvi3sWuj3kAZxhPczvxhlsq6XtxBwdVxAgox+hh/+5wLL6SqwjBlyp2rtjg7\n"
    "OHI/lQ2PJVI9Yo96jDvGOjH6Pz9tH6JUj7MR/ReK80u0znRP6vHUrps2w3BB23Oz\n"
    "VCJZBuVIy65/QP7JopSU74KWvwKBgQDJe9hTnA8WqIBeDQZi4lMuQnYXTmWBIBFW\n"
    "qE850qzHPCuOdr3xyHTCmp2e2dWSZmoonpMhlbnTCz/cRj+XRn6SPcgew+1Tri6B\n"
    "qUtnmnB0oUi7lAvqilkg+pkIZth8wmaY2MRBx3RN7c8xO8s6AeCIlrRaBhhIvXBJ\n"
    "rKVNo0QxsQKBgQCCeAEITHhvmjKZIB65YTTOZgFv//Jhk2YCwXpdm1on6mKNoI2+\n"
    "3YSL4ksFq1ruuZI5UfdgF1UJKzCGhu5lzWw39nllICUoPbeyR7VcuY3c6MUZOFlF\n"
    "lwaLfck6+aXbwV6kacLh1/zsICbdavbXyUhWMfN/dj9anwu+fS/Zlmw7ZQKBgQDD\n"
    "S4uv30Cw0bs7bpyWFJJT8I/On2q78n1b5eCFR7O5mpUNjgMm7Qpf5saJRtRBB4w2\n"
    "ux4aG6r26ZyIwn64/teIoOHtEDRmPBtQCuzQC16dbge16hZyzI7/7GeRQT7uDvCr\n"
    "jtEMgWw2bR+7tR2TqGYffxRpfibjutuwTewciPh8wQKBgA30XW1+iqWNFvan86xP\n"
    "PgFX5g1NaTg8Y/HK4gkOEhJwWXQ+cMUaFbctIwZ2a1BOzqVjLJFMgwCyW0O0CyS8\n"
    "60rLisoilNyQqOjLyGJNvLnXnJnyRDscgDETbM+JpxDsHakS0cg1kZoLWq40skdu\n"
    "3+qK/h3D8BPR6bQmfXzac4kz\n"
    "-----END PRIVATE KEY-----\n";

EVP_PKEY* seedKey() {
  static EVP_PKEY* key = [] {
    BIO* b = BIO_new_mem_buf(kSeedKey, -1);
    EVP_PKEY* k = b != nullptr ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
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
