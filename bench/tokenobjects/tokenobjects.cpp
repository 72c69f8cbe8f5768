// tokenobjects: cost of token objects as their number grows, for PKCS#11
// modules loaded by path, side by side in the same run.
//
//   tokenobjects --module NAME=PATH[,TOKEN_LABEL[,PIN]] [--module ...] [benchmark flags]
//
// Every module's token gets one AES token key with a CKA_ID and public token
// data objects (CKA_TOKEN true), each with its own CKA_LABEL, first 10, then
// 1,000. At each count: find_id (C_FindObjectsInit with the key's CKA_ID,
// C_FindObjects, Final), find_label (CKA_CLASS and the CKA_LABEL of one data
// object), find_all (an empty template, every handle fetched), get_label
// (C_GetAttributeValue of one object's CKA_LABEL) and create (C_CreateObject
// of one more token data object; the C_DestroyObject that keeps the count is
// not timed).
// The objects are left on the token at the end.
//
// The end of the run prints, per module: the cost of each find at 1,000
// objects against its cost at 10, creates per second at 10 and 1,000, the
// rate at which the token was filled from 10 to 1,000, and each module's
// create rate at 1,000 objects against that of the first module.
#include <benchmark/benchmark.h>
#include <p11-kit/pkcs11.h>

#include "collector.h"
#include "p11module.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Module : bench::ModuleSpec {
  CK_FUNCTION_LIST* f = nullptr;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
  int objects = 0;  // bench objects on the token
  int extra = 0;    // numbering of the objects made by the create benchmark
  double fillSeconds = 0;
  int fillCount = 0;
};

std::vector<Module> modules;
constexpr int kCounts[] = {10, 1000};

bool fail(const Module& m, const char* what, CK_RV rv) {
  std::fprintf(stderr, "tokenobjects: %s: %s: 0x%lx\n", m.name.c_str(), what, rv);
  return false;
}

CK_RV createDataObject(Module& m, const char* tag, int i, CK_OBJECT_HANDLE* h) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  char label[40], app[] = "tokenobjects";
  unsigned char value[32];
  std::snprintf(label, sizeof label, "%s-label-%05d", tag, i);
  for (size_t k = 0; k < sizeof value; ++k) value[k] = static_cast<unsigned char>(i + int(k));
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_PRIVATE, &no, sizeof no},
                      {CKA_LABEL, label, CK_ULONG(std::strlen(label))},
                      {CKA_APPLICATION, app, CK_ULONG(sizeof app - 1)},
                      {CKA_VALUE, value, sizeof value}};
  return m.f->C_CreateObject(m.session, t, sizeof t / sizeof t[0], h);
}

// The token key every find_id looks for: an AES token key with a CKA_ID
// (data objects have no CKA_ID), made once beside the data objects.
const char kKeyId[] = "tokenobjects-key";

bool createKey(Module& m) {
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_AES;
  CK_BBOOL yes = CK_TRUE;
  unsigned char value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  CK_ATTRIBUTE t[] = {
      {CKA_CLASS, &cls, sizeof cls},   {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_TOKEN, &yes, sizeof yes},   {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_ENCRYPT, &yes, sizeof yes}, {CKA_ID, const_cast<char*>(kKeyId), CK_ULONG(sizeof kKeyId - 1)},
      {CKA_VALUE, value, sizeof value}};
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = m.f->C_CreateObject(m.session, t, sizeof t / sizeof t[0], &h);
  return rv == CKR_OK || fail(m, "C_CreateObject of the key", rv);
}

// Brings the module's token to `count` bench objects; the time taken from
// the first 10 on is the fill rate.
bool ensure(benchmark::State& state, Module& m, int count) {
  if (m.objects >= count) return true;
  const auto t0 = std::chrono::steady_clock::now();
  const int from = m.objects;
  for (; m.objects < count; ++m.objects) {
    CK_OBJECT_HANDLE h = 0;
    CK_RV rv = createDataObject(m, "obj", m.objects, &h);
    if (rv != CKR_OK) {
      fail(m, "C_CreateObject", rv);
      state.SkipWithError("C_CreateObject failed");
      return false;
    }
  }
  if (from >= 10) {
    m.fillSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.fillCount += count - from;
  }
  return true;
}

bool setUp(Module& m) {
  bench::ModuleSession ms;
  if (!bench::openModule("tokenobjects", m.name, m.path, m.label, m.pin, ms)) return false;
  m.f = ms.f;
  m.slot = ms.slot;
  m.session = ms.session;
  return createKey(m);
}

// One find of a template that matches exactly one object.
void findOne(benchmark::State& state, Module* m, CK_ATTRIBUTE* t, CK_ULONG n) {
  for (auto _ : state) {
    CK_OBJECT_HANDLE h[2];
    CK_ULONG count = 0;
    CK_RV rv = m->f->C_FindObjectsInit(m->session, t, n);
    if (rv == CKR_OK) rv = m->f->C_FindObjects(m->session, h, 2, &count);
    m->f->C_FindObjectsFinal(m->session);
    if (rv != CKR_OK || count != 1) {
      state.SkipWithError("find failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FindById(benchmark::State& state, Module* m) {
  if (!ensure(state, *m, int(state.range(0)))) return;
  CK_ATTRIBUTE t[] = {{CKA_ID, const_cast<char*>(kKeyId), CK_ULONG(sizeof kKeyId - 1)}};
  findOne(state, m, t, 1);
}

void BM_FindByLabel(benchmark::State& state, Module* m) {
  if (!ensure(state, *m, int(state.range(0)))) return;
  char label[40];
  std::snprintf(label, sizeof label, "obj-label-%05d", 5);
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, CK_ULONG(std::strlen(label))}};
  findOne(state, m, t, 2);
}

void BM_FindAll(benchmark::State& state, Module* m) {
  if (!ensure(state, *m, int(state.range(0)))) return;
  std::vector<CK_OBJECT_HANDLE> h(256);
  for (auto _ : state) {
    CK_ULONG total = 0, count = 0;
    CK_RV rv = m->f->C_FindObjectsInit(m->session, nullptr, 0);
    do {
      if (rv == CKR_OK) rv = m->f->C_FindObjects(m->session, h.data(), CK_ULONG(h.size()), &count);
      total += count;
    } while (rv == CKR_OK && count > 0);
    m->f->C_FindObjectsFinal(m->session);
    if (rv != CKR_OK || total < CK_ULONG(m->objects)) {
      state.SkipWithError("find with an empty template failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetLabel(benchmark::State& state, Module* m) {
  if (!ensure(state, *m, int(state.range(0)))) return;
  char label[40];
  std::snprintf(label, sizeof label, "obj-label-%05d", 5);
  CK_ATTRIBUTE t[] = {{CKA_LABEL, label, CK_ULONG(std::strlen(label))}};
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG count = 0;
  if (m->f->C_FindObjectsInit(m->session, t, 1) == CKR_OK) m->f->C_FindObjects(m->session, &h, 1, &count);
  m->f->C_FindObjectsFinal(m->session);
  if (count != 1) {
    state.SkipWithError("find by CKA_LABEL failed");
    return;
  }
  for (auto _ : state) {
    char label[64];
    CK_ATTRIBUTE a[] = {{CKA_LABEL, label, sizeof label}};
    if (m->f->C_GetAttributeValue(m->session, h, a, 1) != CKR_OK) {
      state.SkipWithError("C_GetAttributeValue failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Create(benchmark::State& state, Module* m) {
  if (!ensure(state, *m, int(state.range(0)))) return;
  for (auto _ : state) {
    CK_OBJECT_HANDLE h = 0;
    CK_RV rv = createDataObject(*m, "extra", m->extra++, &h);
    state.PauseTiming();
    if (rv == CKR_OK) rv = m->f->C_DestroyObject(m->session, h);
    state.ResumeTiming();
    if (rv != CKR_OK) {
      fail(*m, "C_CreateObject or C_DestroyObject", rv);
      state.SkipWithError("create failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

double costRatio(const bench::Collector& c, const std::string& prefix) {
  const double at10 = c.rate(prefix + "/10/"), at1000 = c.rate(prefix + "/1000/");
  return at1000 > 0 ? at10 / at1000 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  std::vector<bench::ModuleSpec> specs;
  if (!bench::parseModuleArgs("tokenobjects", argc, argv, specs, rest)) return 2;
  for (const bench::ModuleSpec& spec : specs) {
    Module m;
    static_cast<bench::ModuleSpec&>(m) = spec;
    modules.push_back(m);
  }
  for (Module& m : modules)
    if (!setUp(m)) return 1;

  // All counts of 10 first, then 1,000: the token only grows.
  for (int count : kCounts) {
    for (Module& m : modules) {
      // Wall-clock rates: a create waits for its durable write.
      benchmark::RegisterBenchmark((m.name + "/find_id").c_str(), BM_FindById, &m)->Arg(count)->UseRealTime();
      benchmark::RegisterBenchmark((m.name + "/find_label").c_str(), BM_FindByLabel, &m)
          ->Arg(count)
          ->UseRealTime();
      benchmark::RegisterBenchmark((m.name + "/find_all").c_str(), BM_FindAll, &m)->Arg(count)->UseRealTime();
      benchmark::RegisterBenchmark((m.name + "/get_label").c_str(), BM_GetLabel, &m)
          ->Arg(count)
          ->UseRealTime();
      benchmark::RegisterBenchmark((m.name + "/create").c_str(), BM_Create, &m)->Arg(count)->UseRealTime();
    }
  }
  int n = int(rest.size());
  benchmark::Initialize(&n, rest.data());
  bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  std::printf("\nCost at 1,000 objects against 10 (time ratio); creates per second:\n");
  std::printf("%-10s %10s %10s %10s %10s %10s %12s %10s %16s\n", "module", "find_id", "find_label",
              "find_all", "get_label", "create/10", "create/1000", "fill/s", "create1000/first");
  const double first = collector.rate(modules[0].name + "/create/1000/");
  for (Module& m : modules) {
    const double c1000 = collector.rate(m.name + "/create/1000/");
    std::printf("%-10s %10.2f %10.2f %10.2f %10.2f %10.1f %12.1f %10.1f %16.3f\n", m.name.c_str(),
                costRatio(collector, m.name + "/find_id"), costRatio(collector, m.name + "/find_label"),
                costRatio(collector, m.name + "/find_all"), costRatio(collector, m.name + "/get_label"),
                collector.rate(m.name + "/create/10/"), c1000,
                m.fillSeconds > 0 ? m.fillCount / m.fillSeconds : 0, first > 0 ? c1000 / first : 0);
  }
  for (Module& m : modules) {
    m.f->C_CloseSession(m.session);
    m.f->C_Finalize(nullptr);
  }
  return 0;
}
