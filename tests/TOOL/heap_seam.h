// A test heap behind vxAllocateMemory: counts blocks, checks that every block
// comes back wiped, and fails allocations on demand.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "TOOL/memory.h"

namespace vxtest {

struct TestHeap {
  static TestHeap*& current() {
    static TestHeap* h = nullptr;
    return h;
  }
  std::mutex m;
  std::map<void*, size_t> live;
  size_t dirtyFrees = 0;
  size_t frees = 0;
  // Allocations of at least this many bytes fail (0: none fail).
  size_t failFrom = 0;
  // The next this many allocations fail.
  int failNext = 0;

  static void* alloc(size_t n) {
    TestHeap* h = current();
    if (h == nullptr) return std::malloc(n);
    std::lock_guard<std::mutex> g(h->m);
    if ((h->failFrom != 0 && n >= h->failFrom) || h->failNext > 0) {
      if (h->failNext > 0) --h->failNext;
      return nullptr;
    }
    void* p = std::malloc(n);
    std::memset(p, 0xA5, n);  // not initialised: make leftovers visible
    h->live[p] = n;
    return p;
  }
  static void release(void* p) {
    TestHeap* h = current();
    if (h != nullptr) {
      std::lock_guard<std::mutex> g(h->m);
      auto it = h->live.find(p);
      if (it != h->live.end()) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < it->second; ++i)
          if (b[i] != 0) {
            ++h->dirtyFrees;
            break;
          }
        h->live.erase(it);
        ++h->frees;
      }
    }
    std::free(p);
  }
};

// Installs a TestHeap for the lifetime of the object.
class ScopedTestHeap {
 public:
  ScopedTestHeap() {
    TestHeap::current() = &heap_;
    vx::setSystemHeap(&TestHeap::alloc, &TestHeap::release);
  }
  ~ScopedTestHeap() {
    vx::setSystemHeap(nullptr, nullptr);
    // Blocks still live are freed by the default heap later; keep the record.
    TestHeap::current() = nullptr;
  }
  TestHeap& operator*() { return heap_; }
  TestHeap* operator->() { return &heap_; }

 private:
  TestHeap heap_;
};

}  // namespace vxtest
