// Speed of the module's own AES-128-CBC, SHA-256 and RSA-2048 private calls
// beside OpenSSL's EVP doing the same work in the same run. Each pair is
// printed as a ratio (OpenSSL time / module time: 1.0 is as fast as OpenSSL).
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "CRYPTO/crypto.h"

namespace {

// Times vxCrypto and vxRsa calls and the matching OpenSSL EVP calls on the same input and keys,
// one benchmark function per side. The cipher and hash benchmarks read the shared buffer from
// data(), while the RSA ones take key and input from keys(); both are built on first use. main
// calls random_Init, then runs the benchmarks through RatioReporter, which stores time per
// iteration by benchmark name. It then joins the two sides by name, so a pair must differ only in
// its Module_ or OpenSsl_ prefix.
constexpr int kMiB = 1 << 20;

std::vector<unsigned char>& data() {
  static std::vector<unsigned char> d = [] {
    std::vector<unsigned char> v(kMiB);
    RAND_bytes(v.data(), kMiB);
    return v;
  }();
  return d;
}
// The ciphers write 1 MiB; the 64 spare bytes cover the extra block of room that EVP update calls
// may ask for. The benchmarks share it without a lock because each runs on one thread.
std::vector<unsigned char> g_out(kMiB + 64);
const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kIv[16] = {0};

// The context is set up and freed inside the loop, so key setup counts in the time, as it does in
// the OpenSSL twin, which passes the key again each iteration.
void Module_Aes128CbcEncrypt(benchmark::State& s) {
  for (auto _ : s) {
    CryptoContext c{};
    int n = 0;
    vxCryptoCbcInit(&c, vxCryptoAlgAES, 0, kKey, 16, kIv, 16);
    vxCryptoCbc(&c, data().data(), kMiB, g_out.data(), &n);
    vxCryptoFree(&c);
    // Nothing reads the output, so this keeps the compiler from dropping the work.
    benchmark::DoNotOptimize(g_out.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kMiB);
}

void OpenSsl_Aes128CbcEncrypt(benchmark::State& s) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  for (auto _ : s) {
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, kKey, kIv);
    // Without padding, 1 MiB is exactly 65,536 blocks of 16 bytes, so the update call writes the
    // whole ciphertext and no final call is needed.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, g_out.data(), &n, data().data(), kMiB);
    benchmark::DoNotOptimize(g_out.data());
  }
  EVP_CIPHER_CTX_free(c);
  s.SetBytesProcessed(int64_t(s.iterations()) * kMiB);
}

// The input is random bytes, not real ciphertext: unpadded CBC decrypts any whole number of
// blocks, and the result is not checked.
void Module_Aes128CbcDecrypt(benchmark::State& s) {
  for (auto _ : s) {
    CryptoContext c{};
    int n = 0;
    vxCryptoCbcInit(&c, vxCryptoAlgAES, 1, kKey, 16, kIv, 16);
    vxCryptoCbc(&c, data().data(), kMiB, g_out.data(), &n);
    vxCryptoFree(&c);
    benchmark::DoNotOptimize(g_out.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kMiB);
}

void OpenSsl_Aes128CbcDecrypt(benchmark::State& s) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  for (auto _ : s) {
    int n = 0;
    EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, kKey, kIv);
    // Padding must be off: random input would not end in valid padding, and the update call would
    // hold back the last block.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_DecryptUpdate(c, g_out.data(), &n, data().data(), kMiB);
    benchmark::DoNotOptimize(g_out.data());
  }
  EVP_CIPHER_CTX_free(c);
  s.SetBytesProcessed(int64_t(s.iterations()) * kMiB);
}

void Module_Sha256(benchmark::State& s) {
  unsigned char md[32];
  for (auto _ : s) {
    CryptoContext c{};
    int n = 0;
    vxCryptoHashInit(&c, vxCryptoAlgSHA256);
    vxCryptoHashUpdate(&c, data().data(), kMiB);
    vxCryptoHashResult(&c, md, &n);
    benchmark::DoNotOptimize(md);
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kMiB);
}

void OpenSsl_Sha256(benchmark::State& s) {
  unsigned char md[32];
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  for (auto _ : s) {
    unsigned n = 0;
    // Starts a new digest in the context that the previous iteration finished, so one allocation
    // serves the whole loop.
    EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    EVP_DigestUpdate(c, data().data(), kMiB);
    EVP_DigestFinal_ex(c, md, &n);
    benchmark::DoNotOptimize(md);
  }
  EVP_MD_CTX_free(c);
  s.SetBytesProcessed(int64_t(s.iterations()) * kMiB);
}

// One RSA-2048 key, in OpenSSL and in key blocks (CRT and exponent-only).
struct RsaKeys {
  EVP_PKEY* pkey = nullptr;
  // Holds only n, e and d, so OpenSSL has no primes to use for CRT; pkey holds the full set.
  EVP_PKEY* dOnly = nullptr;
  RsaKeyBlock crt{}, exp{};
  unsigned char in[256];
  // The key is generated once in crt and exported, then rebuilt in the other three forms, so the
  // RSA benchmarks work with the same numbers.
  RsaKeys() {
    vxRsaGenerate(&crt, 2048, 0, nullptr);
    unsigned char n[256], d[256], p[128], q[128], dp[128], dq[128], qi[128];
    uint32_t e = 0;
    vxRsaExport(&crt, n, &e, d, p, q, dp, dq, qi);
    vxRsaImport(&exp, 2048, n, e, d, nullptr, nullptr, nullptr, nullptr, nullptr);
    auto bn = [](const unsigned char* b, int l) { return BN_bin2bn(b, l, nullptr); };
    RSA* r = RSA_new();
    BIGNUM* E = BN_new();
    BN_set_word(E, e);
    // The set0 calls take ownership of the BIGNUMs, so r2 below needs fresh copies instead of
    // sharing these.
    RSA_set0_key(r, bn(n, 256), E, bn(d, 256));
    RSA_set0_factors(r, bn(p, 128), bn(q, 128));
    RSA_set0_crt_params(r, bn(dp, 128), bn(dq, 128), bn(qi, 128));
    pkey = EVP_PKEY_new();
    EVP_PKEY_assign_RSA(pkey, r);
    RSA* r2 = RSA_new();
    BIGNUM* E2 = BN_new();
    BN_set_word(E2, e);
    RSA_set0_key(r2, bn(n, 256), E2, bn(d, 256));
    dOnly = EVP_PKEY_new();
    EVP_PKEY_assign_RSA(dOnly, r2);
    RAND_bytes(in, 256);
    // A zero top byte keeps the input below 2^2040 and so below the 2048-bit modulus, as unpadded
    // RSA requires.
    in[0] = 0;
  }
};
// Built at the first call, which comes after random_Init in main; a plain global would generate
// its key before main starts.
RsaKeys& keys() {
  static RsaKeys k;
  return k;
}

void Module_Rsa2048PrivateCrt(benchmark::State& s) {
  unsigned char out[256];
  for (auto _ : s) {
    vxRsaDecrypt(&keys().crt, keys().in, out);
    benchmark::DoNotOptimize(out);
  }
}

void OpenSsl_Rsa2048PrivateCrt(benchmark::State& s) {
  unsigned char out[256];
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(keys().pkey, nullptr);
  EVP_PKEY_decrypt_init(c);
  // The input is a random number, not a padded message, so a padding check would reject it.
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
  for (auto _ : s) {
    // In and out: buffer size on entry, result length on return, hence set again each time.
    size_t n = sizeof out;
    EVP_PKEY_decrypt(c, out, &n, keys().in, 256);
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(c);
}

// Without the primes the full 2048-bit exponent is used, which is far slower than CRT's two
// half-size powers, so this pair has its own ratio.
void Module_Rsa2048PrivateExponentOnly(benchmark::State& s) {
  unsigned char out[256];
  for (auto _ : s) {
    vxRsaDecrypt(&keys().exp, keys().in, out);
    benchmark::DoNotOptimize(out);
  }
}

void OpenSsl_Rsa2048PrivateExponentOnly(benchmark::State& s) {
  unsigned char out[256];
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(keys().dOnly, nullptr);
  EVP_PKEY_decrypt_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
  for (auto _ : s) {
    size_t n = sizeof out;
    EVP_PKEY_decrypt(c, out, &n, keys().in, 256);
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(c);
}

BENCHMARK(Module_Aes128CbcEncrypt);
BENCHMARK(OpenSsl_Aes128CbcEncrypt);
BENCHMARK(Module_Aes128CbcDecrypt);
BENCHMARK(OpenSsl_Aes128CbcDecrypt);
BENCHMARK(Module_Sha256);
BENCHMARK(OpenSsl_Sha256);
BENCHMARK(Module_Rsa2048PrivateCrt);
BENCHMARK(OpenSsl_Rsa2048PrivateCrt);
BENCHMARK(Module_Rsa2048PrivateExponentOnly);
BENCHMARK(OpenSsl_Rsa2048PrivateExponentOnly);

// Collects the time per iteration of every run beside the console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> perIteration;
  // Aggregate rows such as means are left out, and a later run of the same name replaces the
  // earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        perIteration[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  random_Init();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatio (OpenSSL time / module time; target):\n");
  struct Pair {
    const char* name;
    double target;
  } pairs[] = {{"Aes128CbcEncrypt", 0.9}, {"Aes128CbcDecrypt", 0.9}, {"Sha256", 0.9},
               {"Rsa2048PrivateCrt", 0.95}, {"Rsa2048PrivateExponentOnly", 0.95}};
  for (const auto& p : pairs) {
    auto m = reporter.perIteration.find(std::string("Module_") + p.name);
    auto o = reporter.perIteration.find(std::string("OpenSsl_") + p.name);
    // A half can be absent, for instance when a benchmark filter picked one side only; the pair is
    // then not printed.
    if (m == reporter.perIteration.end() || o == reporter.perIteration.end() || m->second <= 0) continue;
    // For example, 400 us for OpenSSL and 500 us for the module give 0.8, which is BELOW a target
    // of 0.9. The exit status stays 0 either way.
    double ratio = o->second / m->second;
    std::printf("  %-28s %.3f  (target %.2f) %s\n", p.name, ratio, p.target, ratio >= p.target ? "ok" : "BELOW");
  }
  benchmark::Shutdown();
  return 0;
}
