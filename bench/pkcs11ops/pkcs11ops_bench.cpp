// Speed of the cryptographic entry points on a virtual session beside
// OpenSSL's EVP doing the same work in the same run: AES-128-CBC encryption
// of 1 MiB through C_Encrypt, SHA-256 of 1 MiB through C_Digest, and an
// RSA-2048 signature (SHA-256, PKCS#1 v1.5) through C_Sign with a session
// key. Each pair is printed as a ratio (OpenSSL time / module time).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// Runs a PKCS#11 module against OpenSSL on identical keys and input, in a temporary directory made
// for the run. setUp loads the module, opens one virtual session and creates an AES and an RSA key
// in it from values OpenSSL also holds. The benchmarks on the module side all use that session,
// one operation after another, so none may leave an operation open. RatioReporter keeps the time
// per iteration by name, and main divides the two times of each pair before it finalizes the
// module.
constexpr int kMiB = 1 << 20;

CK_FUNCTION_LIST* p11 = nullptr;
CK_SESSION_HANDLE session = 0;
CK_OBJECT_HANDLE aesKey = 0, rsaKey = 0;
// Generated by OpenSSL and copied into the module as rsaKey, so both sides sign with the same key.
EVP_PKEY* rsa = nullptr;
// Raw key and IV, filled once in setUp and given to both sides.
unsigned char aesValue[16], iv[16];

// Filled with random bytes at the first call; later calls return the same buffer, so both sides of
// a pair process equal data.
std::vector<unsigned char>& data() {
  static std::vector<unsigned char> d = [] {
    std::vector<unsigned char> v(kMiB);
    RAND_bytes(v.data(), kMiB);
    return v;
  }();
  return d;
}
std::vector<unsigned char> g_out(kMiB + 64);

// Returns one number of the RSA key as big-endian bytes without leading zeros, the form PKCS#11
// uses for big integers. rsa must be set before the call.
std::vector<unsigned char> bn(const char* name) {
  // Left null so that OpenSSL allocates the number, which is then freed here.
  BIGNUM* x = nullptr;
  EVP_PKEY_get_bn_param(rsa, name, &x);
  std::vector<unsigned char> b(size_t(BN_num_bytes(x)));
  BN_bn2bin(x, b.data());
  BN_free(x);
  return b;
}

bool setUp() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char root[] = "/tmp/vxbenchXXXXXX";
  if (mkdtemp(root) == nullptr) return false;
  // Set before dlopen, so that the module finds the new directory whether it reads the environment
  // while loading or in C_Initialize.
  setenv("VARNEX_ROOT", root, 1);
  setenv("HOME", root, 1);
  void* lib = dlopen(VX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return false;
  auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(lib, "C_GetFunctionList"));
  // Looked up by name because it is not part of the standard function list; a null result ends the
  // setup below.
  auto virtualSession = reinterpret_cast<CK_RV (*)(CK_SESSION_HANDLE*)>(dlsym(lib, "VXC_CreateVirtualSession"));
  if (getList == nullptr || virtualSession == nullptr || getList(&p11) != CKR_OK) return false;
  // Null arguments tell the module that it will not be called from several threads at once, which
  // fits these single-threaded benchmarks.
  if (p11->C_Initialize(nullptr) != CKR_OK || virtualSession(&session) != CKR_OK) return false;
  RAND_bytes(aesValue, sizeof aesValue);
  RAND_bytes(iv, sizeof iv);
  CK_OBJECT_CLASS sc = CKO_SECRET_KEY, pc = CKO_PRIVATE_KEY;
  CK_KEY_TYPE aes = CKK_AES, kr = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  // Without CKA_TOKEN the key is a session object by default, so it is gone when the session ends.
  CK_ATTRIBUTE at[] = {{CKA_CLASS, &sc, sizeof sc}, {CKA_KEY_TYPE, &aes, sizeof aes}, {CKA_VALUE, aesValue, 16},
                       {CKA_ENCRYPT, &yes, 1}};
  if (p11->C_CreateObject(session, at, 4, &aesKey) != CKR_OK) return false;
  rsa = EVP_RSA_gen(2048);
  std::vector<unsigned char> n = bn(OSSL_PKEY_PARAM_RSA_N), e = bn(OSSL_PKEY_PARAM_RSA_E),
                             d = bn(OSSL_PKEY_PARAM_RSA_D), p = bn(OSSL_PKEY_PARAM_RSA_FACTOR1),
                             q = bn(OSSL_PKEY_PARAM_RSA_FACTOR2), dp = bn(OSSL_PKEY_PARAM_RSA_EXPONENT1),
                             dq = bn(OSSL_PKEY_PARAM_RSA_EXPONENT2), qi = bn(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  // The attributes only point into the vectors above, which therefore have to live until
  // C_CreateObject returns.
  CK_ATTRIBUTE rt[] = {{CKA_CLASS, &pc, sizeof pc},           {CKA_KEY_TYPE, &kr, sizeof kr},
                       {CKA_SIGN, &yes, 1},                   {CKA_MODULUS, n.data(), n.size()},
                       {CKA_PUBLIC_EXPONENT, e.data(), e.size()}, {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                       {CKA_PRIME_1, p.data(), p.size()},     {CKA_PRIME_2, q.data(), q.size()},
                       {CKA_EXPONENT_1, dp.data(), dp.size()}, {CKA_EXPONENT_2, dq.data(), dq.size()},
                       {CKA_COEFFICIENT, qi.data(), qi.size()}};
  return p11->C_CreateObject(session, rt, 11, &rsaKey) == CKR_OK;
}

void Module_Aes128CbcEncrypt(benchmark::State& s) {
  CK_MECHANISM m = {CKM_AES_CBC, iv, sizeof iv};
  for (auto _ : s) {
    // Buffer size on entry, bytes written on return, so it is set again for each call.
    CK_ULONG n = g_out.size();
    // C_Encrypt ends the operation, so each iteration starts a new one, and the time includes
    // C_EncryptInit.
    if (p11->C_EncryptInit(session, &m, aesKey) != CKR_OK ||
        p11->C_Encrypt(session, data().data(), kMiB, g_out.data(), &n) != CKR_OK)
      s.SkipWithError("C_Encrypt failed");
    benchmark::DoNotOptimize(g_out.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kMiB);
}

void OpenSsl_Aes128CbcEncrypt(benchmark::State& s) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  for (auto _ : s) {
    int n = 0, m = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, aesValue, iv);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, g_out.data(), &n, data().data(), kMiB);
    // With padding off and only whole blocks given, this writes nothing: n is already 1,048,576
    // and m stays 0. The spare bytes of g_out keep the pointer inside the buffer.
    EVP_EncryptFinal_ex(c, g_out.data() + n, &m);
    benchmark::DoNotOptimize(g_out.data());
  }
  EVP_CIPHER_CTX_free(c);
  s.SetBytesProcessed(int64_t(s.iterations()) * kMiB);
}

void Module_Sha256(benchmark::State& s) {
  CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
  unsigned char out[32];
  for (auto _ : s) {
    CK_ULONG n = sizeof out;
    // The init call is timed too, as EVP_DigestInit_ex is in the OpenSSL twin.
    if (p11->C_DigestInit(session, &m) != CKR_OK || p11->C_Digest(session, data().data(), kMiB, out, &n) != CKR_OK)
      s.SkipWithError("C_Digest failed");
    benchmark::DoNotOptimize(out);
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kMiB);
}

void OpenSsl_Sha256(benchmark::State& s) {
  unsigned char out[32];
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  for (auto _ : s) {
    unsigned int n = 0;
    EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    EVP_DigestUpdate(c, data().data(), kMiB);
    EVP_DigestFinal_ex(c, out, &n);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(c);
  s.SetBytesProcessed(int64_t(s.iterations()) * kMiB);
}

// Signs just the first 64 bytes of the buffer, so hashing is a tiny part of the time and the RSA
// operation dominates.
void Module_Rsa2048Sign(benchmark::State& s) {
  CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  // 256 bytes is the exact signature length for a 2048-bit modulus.
  unsigned char sig[256];
  for (auto _ : s) {
    CK_ULONG n = sizeof sig;
    if (p11->C_SignInit(session, &m, rsaKey) != CKR_OK || p11->C_Sign(session, data().data(), 64, sig, &n) != CKR_OK)
      s.SkipWithError("C_Sign failed");
    benchmark::DoNotOptimize(sig);
  }
}

void OpenSsl_Rsa2048Sign(benchmark::State& s) {
  unsigned char sig[256];
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  for (auto _ : s) {
    size_t n = sizeof sig;
    // No padding is chosen because PKCS#1 v1.5 is the default for RSA keys, matching
    // CKM_SHA256_RSA_PKCS.
    EVP_DigestSignInit(c, nullptr, EVP_sha256(), nullptr, rsa);
    EVP_DigestSign(c, sig, &n, data().data(), 64);
    benchmark::DoNotOptimize(sig);
  }
  EVP_MD_CTX_free(c);
}

// The function name becomes the benchmark name, and main finds the pairs by it; a renamed function
// would drop out of the table without a message.
BENCHMARK(Module_Aes128CbcEncrypt);
BENCHMARK(OpenSsl_Aes128CbcEncrypt);
BENCHMARK(Module_Sha256);
BENCHMARK(OpenSsl_Sha256);
BENCHMARK(Module_Rsa2048Sign);
BENCHMARK(OpenSsl_Rsa2048Sign);

// Collects the time per iteration of every run beside the console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> perIteration;
  // Keeps plain runs with at least one iteration, not aggregates. Both sides of a pair use the
  // same time unit, so it cancels out in the ratio.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        perIteration[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Comes before the benchmarks because they use the session and keys without checking them.
  if (!setUp()) {
    std::fprintf(stderr, "cannot load or set up the module\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatio (OpenSSL time / module time; target):\n");
  struct Pair {
    const char* name;
    double target;
  } pairs[] = {{"Aes128CbcEncrypt", 0.9}, {"Sha256", 0.9}, {"Rsa2048Sign", 0.95}};
  for (const auto& p : pairs) {
    auto m = reporter.perIteration.find(std::string("Module_") + p.name);
    auto o = reporter.perIteration.find(std::string("OpenSsl_") + p.name);
    // Leaves out a pair when one side did not run, and avoids a division by zero.
    if (m == reporter.perIteration.end() || o == reporter.perIteration.end() || m->second <= 0) continue;
    // For example, 95 us for OpenSSL and 100 us for the module give 0.95, which just meets the
    // Rsa2048Sign target.
    double ratio = o->second / m->second;
    std::printf("  %-20s %.3f  (target %.2f) %s\n", p.name, ratio, p.target, ratio >= p.target ? "ok" : "BELOW");
  }
  p11->C_Finalize(nullptr);
  benchmark::Shutdown();
  return 0;
}
