// p11bench: speed of a PKCS#11 module loaded by path, beside other modules
// and OpenSSL in the same run.
//
//   p11bench --module NAME=PATH[,TOKEN_LABEL[,PIN]] [--module ...] [benchmark flags]
//
// For every module: RSA-2048 C_SignInit + C_Sign (CKM_SHA256_RSA_PKCS) with 1
// and with 8 threads (one session each, same token, same key), C_Login plus
// C_Logout, C_OpenSession plus C_CloseSession, and a search for one object
// among 10 and among 1,000 session data objects. OpenSSL's EVP signing with
// 1 and 8 threads is the reference. The end of the run prints, per module,
// signing against OpenSSL, 8 threads against 1, the search cost at 1,000
// objects against 10 objects, and signing against OpenSSL measured by one
// thread that alternates between the two (steadier on a shared machine).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>

#include "collector.h"
#include "p11module.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Measures PKCS#11 modules and OpenSSL in one process and prints how their rates compare. main
// turns each --module argument into a Module, and setUp gives it a logged-in session, a signing
// key, eight further sessions and ten data objects. The benchmarks receive pointers to these
// Modules and share their sessions and login, so the order in which main registers them matters.
// Collector keeps one rate per benchmark name, and main looks those names up again for the table,
// so names and lookups must change together.
struct Module : bench::ModuleSpec {
  CK_FUNCTION_LIST* f = nullptr;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE setup = 0;  // keeps the login and the session objects
  // Private key handle found or generated through the setup session and used from the signing
  // sessions as well.
  CK_OBJECT_HANDLE key = 0;
  // A PKCS#11 session holds one signing operation at a time, so threads that sign at once must not
  // share one.
  std::vector<CK_SESSION_HANDLE> sessions;  // one per signing thread
};

// Registered benchmarks keep pointers to the elements, so nothing may be added once registration
// has begun.
std::vector<Module> modules;
EVP_PKEY* opensslKey = nullptr;
// The calls pass sizeof kData - 1, the 43 characters without the closing NUL.
const unsigned char kData[] = "The quick brown fox jumps over the lazy dog";

// Returns false so that setUp can report and leave in one statement.
bool fail(const Module& m, const char* what, CK_RV rv) {
  std::fprintf(stderr, "p11bench: %s: %s: 0x%lx\n", m.name.c_str(), what, rv);
  return false;
}

// Fetches at most one handle, so further matches go unnoticed. No match comes back as
// CKR_OBJECT_HANDLE_INVALID, which lets callers test for CKR_OK alone.
CK_RV findOne(Module& m, CK_SESSION_HANDLE s, CK_ATTRIBUTE* t, CK_ULONG n, CK_OBJECT_HANDLE* out) {
  CK_ULONG count = 0;
  CK_RV rv = m.f->C_FindObjectsInit(s, t, n);
  if (rv != CKR_OK) return rv;
  rv = m.f->C_FindObjects(s, out, 1, &count);
  // Runs even when the fetch failed: a session allows one search at a time, and one left open
  // would make the next C_FindObjectsInit fail.
  m.f->C_FindObjectsFinal(s);
  return rv != CKR_OK ? rv : (count == 1 ? CKR_OK : CKR_OBJECT_HANDLE_INVALID);
}

// Creates the objects numbered from up to but not including to, and stops at the first error,
// leaving those already made.
CK_RV addDataObjects(Module& m, int from, int to) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  // Not token objects, so they vanish with the setup session; not private, so they outlive the
  // logouts in BM_Login, which would destroy private session objects.
  CK_BBOOL no = CK_FALSE;
  for (int i = from; i < to; ++i) {
    char label[32];
    std::snprintf(label, sizeof label, "bench-%04d", i);
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &no, sizeof no},
                        {CKA_PRIVATE, &no, sizeof no},
                        {CKA_LABEL, label, CK_ULONG(std::strlen(label))},
                        {CKA_VALUE, label, CK_ULONG(std::strlen(label))}};
    CK_OBJECT_HANDLE h = 0;
    CK_RV rv = m.f->C_CreateObject(m.setup, t, 5, &h);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// openModule comes first because its login covers all sessions of this process with the token; the
// signing sessions need none of their own.
bool setUp(Module& m) {
  bench::ModuleSession ms;
  if (!bench::openModule("p11bench", m.name, m.path, m.label, m.pin, ms)) return false;
  m.f = ms.f;
  m.slot = ms.slot;
  m.setup = ms.session;
  CK_RV rv = CKR_OK;
  // The signing key: kept on the token between runs.
  CK_OBJECT_CLASS prv = CKO_PRIVATE_KEY;
  char keyLabel[] = "p11bench-rsa";
  // The class is part of the search because the public key carries the same label.
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &prv, sizeof prv}, {CKA_LABEL, keyLabel, sizeof keyLabel - 1}};
  // Any result but CKR_OK leads to a new key pair, so the first run on a token generates it and
  // later runs find it.
  if (findOne(m, m.setup, search, 2, &m.key) != CKR_OK) {
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 2048;
    // Big-endian 65,537: 1 * 65,536 + 0 * 256 + 1.
    CK_BYTE e[] = {1, 0, 1};
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE id[] = {0x7B};
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes},
                          {CKA_VERIFY, &yes, sizeof yes},
                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, e, sizeof e},
                          {CKA_LABEL, keyLabel, sizeof keyLabel - 1},
                          {CKA_ID, id, sizeof id}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes},
                           {CKA_PRIVATE, &yes, sizeof yes},
                           {CKA_SIGN, &yes, sizeof yes},
                           {CKA_SENSITIVE, &yes, sizeof yes},
                           {CKA_LABEL, keyLabel, sizeof keyLabel - 1},
                           {CKA_ID, id, sizeof id}};
    CK_OBJECT_HANDLE hp = 0;
    rv = m.f->C_GenerateKeyPair(m.setup, &gen, pub, 6, priv, 6, &hp, &m.key);
    if (rv != CKR_OK) return fail(m, "C_GenerateKeyPair", rv);
  }
  // Matches the largest thread count registered in main, Threads(8).
  m.sessions.resize(8);
  for (auto& s : m.sessions) {
    // Read-only sessions are enough, as signing changes nothing on the token.
    rv = m.f->C_OpenSession(m.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
    if (rv != CKR_OK) return fail(m, "C_OpenSession", rv);
  }
  // Numbers 0 to 9, among them bench-0005, the one BM_Find looks for.
  rv = addDataObjects(m, 0, 10);
  if (rv != CKR_OK) return fail(m, "C_CreateObject", rv);
  return true;
}

// C_Sign ends the operation, so each signature needs its own C_SignInit, and both are timed. The
// buffer has room to spare for the 256-byte signature of a 2048-bit key.
void signOnce(benchmark::State& state, Module& m, CK_SESSION_HANDLE s) {
  CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  unsigned char sig[512];
  CK_ULONG len = sizeof sig;
  CK_RV rv = m.f->C_SignInit(s, &mech, m.key);
  if (rv == CKR_OK) rv = m.f->C_Sign(s, const_cast<CK_BYTE_PTR>(kData), sizeof kData - 1, sig, &len);
  if (rv != CKR_OK) state.SkipWithError("C_Sign failed");
}

void BM_Sign(benchmark::State& state, Module* m) {
  // With eight threads the indexes 0 to 7 pick eight different sessions.
  CK_SESSION_HANDLE s = m->sessions[size_t(state.thread_index()) % m->sessions.size()];
  for (auto _ : state) signOnce(state, *m, s);
  // Yields the items_per_second counter that Collector reads.
  state.SetItemsProcessed(state.iterations());
}

void BM_Login(benchmark::State& state, Module* m) {
  CK_SESSION_HANDLE s = 0;
  if (m->f->C_OpenSession(m->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
    state.SkipWithError("C_OpenSession failed");
    return;
  }
  // The setup session's login is ended for the measurement and restored after.
  m->f->C_Logout(m->setup);
  // Login state belongs to the token, not the session: without the logout above, C_Login would
  // report that the user is already logged in and end the run.
  for (auto _ : state) {
    if (m->f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(m->pin.data()), m->pin.size()) != CKR_OK) {
      state.SkipWithError("C_Login failed");
      break;
    }
    m->f->C_Logout(s);
  }
  m->f->C_CloseSession(s);
  m->f->C_Login(m->setup, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(m->pin.data()), m->pin.size());
  state.SetItemsProcessed(state.iterations());
}

// The setup and signing sessions stay open meanwhile, so this never closes the token's last
// session, which would also end the login.
void BM_OpenClose(benchmark::State& state, Module* m) {
  for (auto _ : state) {
    CK_SESSION_HANDLE s = 0;
    if (m->f->C_OpenSession(m->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK ||
        m->f->C_CloseSession(s) != CKR_OK) {
      state.SkipWithError("C_OpenSession/C_CloseSession failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Find(benchmark::State& state, Module* m) {
  const int objects = int(state.range(0));
  // Outlives the call because the library may run this function several times per argument while
  // it settles the iteration count; the objects must be added only once.
  static std::map<std::string, int> made;
  if (made[m->name] < objects) {
    // setUp already made 0 to 9, so numbering starts at 10. Argument 10 gives the empty range 10
    // to 10; argument 1000 then adds 10 to 999, 990 objects.
    if (addDataObjects(*m, made[m->name] < 10 ? 10 : made[m->name], objects) != CKR_OK) {
      state.SkipWithError("C_CreateObject failed");
      return;
    }
    made[m->name] = objects;
  }
  char label[32];
  // bench-0005 exists at both sizes, so only the number of other objects differs.
  std::snprintf(label, sizeof label, "bench-%04d", 5);
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, CK_ULONG(std::strlen(label))}};
  for (auto _ : state) {
    CK_OBJECT_HANDLE h = 0;
    if (findOne(*m, m->setup, t, 2, &h) != CKR_OK) {
      state.SkipWithError("search failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Starts anew each time to mirror C_SignInit plus C_Sign. RSA keys default to PKCS#1 v1.5 padding
// here, the same scheme as CKM_SHA256_RSA_PKCS.
bool opensslSignOnce(EVP_MD_CTX* ctx) {
  unsigned char sig[512];
  size_t len = sizeof sig;
  return EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, opensslKey) == 1 &&
         EVP_DigestSign(ctx, sig, &len, kData, sizeof kData - 1) == 1;
}

void BM_OpenSSLSign(benchmark::State& state) {
  // Each thread runs this function itself and so gets its own context; only the key is shared.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    if (!opensslSignOnce(ctx)) {
      state.SkipWithError("EVP_DigestSign failed");
      break;
    }
  }
  EVP_MD_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}

// Counts only time the calling thread spends on a CPU, not time it waits or is preempted, nor work
// done by other threads.
double threadSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One thread signs alternately through the module and with OpenSSL and
// counts the thread's CPU time of each: both see the same machine load, so
// their ratio holds steadier on a shared machine than that of two separate
// runs. Counter "ratio": the module's signing rate over OpenSSL's.
void BM_PairedSign(benchmark::State& state, Module* m) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  double module = 0, openssl = 0;
  for (auto _ : state) {
    const double t0 = threadSeconds();
    signOnce(state, *m, m->sessions[0]);
    // One reading ends the module's share and starts OpenSSL's, leaving no gap between them.
    const double t1 = threadSeconds();
    if (!opensslSignOnce(ctx)) {
      state.SkipWithError("EVP_DigestSign failed");
      break;
    }
    const double t2 = threadSeconds();
    module += t1 - t0;
    openssl += t2 - t1;
  }
  EVP_MD_CTX_free(ctx);
  // Time is the inverse of rate: 2.0 s in the module and 1.5 s in OpenSSL give 0.75. Collector
  // prefers this counter to items per second.
  if (module > 0) state.counters["ratio"] = openssl / module;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  std::vector<bench::ModuleSpec> specs;
  if (!bench::parseModuleArgs("p11bench", argc, argv, specs, rest)) return 2;
  for (const bench::ModuleSpec& spec : specs) {
    Module m;
    // Fills only the ModuleSpec part; handles and sessions keep their defaults until setUp.
    static_cast<bench::ModuleSpec&>(m) = spec;
    modules.push_back(m);
  }
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  if (kctx == nullptr || EVP_PKEY_keygen_init(kctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, 2048) != 1 ||
      EVP_PKEY_keygen(kctx, &opensslKey) != 1)
    return 1;
  EVP_PKEY_CTX_free(kctx);
  for (Module& m : modules)
    if (!setUp(m)) return 1;

  // Wall-clock time makes the eight-thread rate the combined throughput. It also puts real_time
  // into the name, which the lookups below spell out.
  benchmark::RegisterBenchmark("openssl/sign", BM_OpenSSLSign)->Threads(1)->Threads(8)->UseRealTime();
  for (Module& m : modules) {
    benchmark::RegisterBenchmark((m.name + "/sign").c_str(), BM_Sign, &m)->Threads(1)->Threads(8)->UseRealTime();
    benchmark::RegisterBenchmark((m.name + "/paired_sign").c_str(), BM_PairedSign, &m);
    // Comes after the signing benchmarks: a logout invalidates handles to private objects, and key
    // is not looked up again after the new login.
    benchmark::RegisterBenchmark((m.name + "/login").c_str(), BM_Login, &m);
    benchmark::RegisterBenchmark((m.name + "/open_close").c_str(), BM_OpenClose, &m);
    benchmark::RegisterBenchmark((m.name + "/find").c_str(), BM_Find, &m)->Arg(10)->Arg(1000);
  }
  int n = int(rest.size());
  benchmark::Initialize(&n, rest.data());
  bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  const double ossl1 = collector.rate("openssl/sign/real_time/threads:1");
  const double ossl8 = collector.rate("openssl/sign/real_time/threads:8");
  std::printf("\n%-10s %14s %14s %14s %14s %16s %14s\n", "module", "sign/openssl", "sign8/openssl8", "sign8/sign1",
              "openssl8/1", "find1000/find10", "paired/openssl");
  for (Module& m : modules) {
    const double s1 = collector.rate(m.name + "/sign/real_time/threads:1");
    const double s8 = collector.rate(m.name + "/sign/real_time/threads:8");
    // This prefix also fits find/1000, but the map is sorted and the shorter name comes first.
    const double f10 = collector.rate(m.name + "/find/10");
    const double f1000 = collector.rate(m.name + "/find/1000");
    const double paired = collector.rate(m.name + "/paired_sign");
    // Rates are inverse to cost, so 50,000 searches/s at 10 objects and 5,000 at 1,000 print as
    // 10.0. A missing divisor, such as a benchmark filtered out, prints 0.
    std::printf("%-10s %14.3f %14.3f %14.3f %14.3f %16.3f %14.3f\n", m.name.c_str(), ossl1 > 0 ? s1 / ossl1 : 0,
                ossl8 > 0 ? s8 / ossl8 : 0, s1 > 0 ? s8 / s1 : 0, ossl1 > 0 ? ossl8 / ossl1 : 0,
                f1000 > 0 ? f10 / f1000 : 0, paired);
  }
  for (Module& m : modules) {
    for (CK_SESSION_HANDLE s : m.sessions) m.f->C_CloseSession(s);
    // Drops the data objects with their session; the signing key stays on the token for the next
    // run.
    m.f->C_CloseSession(m.setup);
    m.f->C_Finalize(nullptr);
  }
  EVP_PKEY_free(opensslKey);
  return 0;
}
