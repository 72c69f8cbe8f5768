// The text-keyed hash table: hash function, probing, growth, deleted slots,
// failure paths, and a comparison against a reference map.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "TOOL/heap_seam.h"
#include "TOOL/memory.h"
#include "varnex/vxdefs.h"

namespace {

// A prefix followed by a number. Built by appending: g++ 12 at -O3 reports a
// false overlap (-Wrestrict) for operator+(const char*, std::string&&).
std::string numbered(const char* prefix, unsigned long n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

class HashTableTest : public ::testing::Test {
 protected:
  void SetUp() override { htInit(&t); }
  void TearDown() override { htFree(&t); }
  uint32_t slots() const { return htPrimes[t.power]; }
  size_t indexOf(const char* key) {
    for (HtSlot* s = htEnum(&t, nullptr); s != nullptr; s = htEnum(&t, s))
      if (std::string(s->key) == key) return size_t(s - t.slotArray);
    return SIZE_MAX;
  }
  // Keys whose first probe index in a table of p slots is `index`.
  static std::vector<std::string> keysStartingAt(uint32_t index, uint32_t p, size_t count) {
    std::vector<std::string> out;
    for (int i = 0; out.size() < count; ++i) {
      std::string k = numbered("k", i);
      if (htHashString(k.c_str()) % p == index) out.push_back(k);
    }
    return out;
  }
  HashTable t;
};

TEST(HashString, Vectors) {
  struct {
    const char* key;
    uint32_t hash;
  } cases[] = {
      {"", 0},
      {"A", 0x9BA5},
      {"abc", 0x2BFFD},
      {"\xE4\x62", 0xA79F},  // a byte with the top bit set counts as negative
  };
  for (const auto& c : cases) EXPECT_EQ(htHashString(c.key), c.hash) << c.key;
}

TEST(HashString, PrimeTable) {
  EXPECT_EQ(htPrimes[0], 0u);
  EXPECT_EQ(htPrimes[1], 53u);
  EXPECT_EQ(htPrimes[2], 97u);
  EXPECT_EQ(htPrimes[HT_PRIME_COUNT - 1], 100663319u);
  for (int i = 2; i < HT_PRIME_COUNT; ++i) EXPECT_GT(htPrimes[i], htPrimes[i - 1]);
}

TEST_F(HashTableTest, NeverUsedTable) {
  EXPECT_EQ(htFind(&t, "x"), 0u);
  EXPECT_EQ(htEnum(&t, nullptr), nullptr);
  htRemove(&t, "x");
  htFree(&t);
  EXPECT_EQ(t.slotArray, nullptr);
  EXPECT_EQ(t.power, 0u);
  EXPECT_EQ(t.count, 0u);
}

TEST_F(HashTableTest, DuplicateKeepsFirstValueAndCaseMatters) {
  EXPECT_EQ(htInsert(&t, "Key", 1), VX_OK);
  EXPECT_EQ(htInsert(&t, "Key", 2), VX_E_ALREADY_EXISTS);
  EXPECT_EQ(htInsert(&t, "KEY", 3), VX_OK);
  EXPECT_EQ(htInsert(&t, "zero", 0), VX_OK);
  EXPECT_EQ(htFind(&t, "Key"), 1u);
  EXPECT_EQ(htFind(&t, "KEY"), 3u);
  EXPECT_EQ(htFind(&t, "key"), 0u);
  EXPECT_EQ(htFind(&t, "zero"), 0u);  // cannot be told from an absent key
  EXPECT_EQ(t.count, 3u);
}

TEST_F(HashTableTest, KeyIsCopied) {
  char key[] = "volatile";
  ASSERT_EQ(htInsert(&t, key, 7), VX_OK);
  key[0] = 'V';
  EXPECT_EQ(htFind(&t, "volatile"), 7u);
  EXPECT_EQ(htFind(&t, key), 0u);
}

TEST_F(HashTableTest, GrowsAtThreeQuarters) {
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back(numbered("key", i));
  for (int i = 0; i < 39; ++i) ASSERT_EQ(htInsert(&t, keys[i].c_str(), uintptr_t(i + 100)), VX_OK);
  EXPECT_EQ(slots(), 53u);  // 39 keys fit in 53 slots
  EXPECT_EQ(htInsert(&t, keys[39].c_str(), 139), VX_OK);
  EXPECT_EQ(slots(), 97u);  // the 40th grows the table
  EXPECT_EQ(t.count, 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(htFind(&t, keys[i].c_str()), uintptr_t(i + 100)) << keys[i];

  // Enumeration visits each key once, in slot order.
  std::multiset<std::string> seen;
  const HtSlot* last = nullptr;
  for (HtSlot* s = htEnum(&t, nullptr); s != nullptr; s = htEnum(&t, s)) {
    EXPECT_TRUE(last == nullptr || s > last);
    last = s;
    seen.insert(s->key);
  }
  EXPECT_EQ(seen, std::multiset<std::string>(keys.begin(), keys.end()));
}

TEST_F(HashTableTest, RemovedSlotIsReusedOnTheProbePath) {
  // Three keys with the same first index in 53 slots follow one probe path:
  // index, index+1, index+3.
  auto keys = keysStartingAt(5, 53, 3);
  for (auto& k : keys) ASSERT_EQ(htInsert(&t, k.c_str(), 1), VX_OK);
  EXPECT_EQ(indexOf(keys[0].c_str()), 5u);
  EXPECT_EQ(indexOf(keys[1].c_str()), 6u);
  EXPECT_EQ(indexOf(keys[2].c_str()), 8u);

  htRemove(&t, keys[0].c_str());
  EXPECT_EQ(t.count, 2u);
  EXPECT_EQ(t.slotArray[5].state, HT_SLOT_DELETED);
  EXPECT_EQ(t.slotArray[5].key, nullptr);
  // Lookups go on past the deleted slot.
  EXPECT_EQ(htFind(&t, keys[2].c_str()), 1u);
  EXPECT_EQ(htFind(&t, keys[0].c_str()), 0u);

  // A present key past the deleted slot is still found, not inserted again.
  EXPECT_EQ(htInsert(&t, keys[2].c_str(), 9), VX_E_ALREADY_EXISTS);
  // A new key on the same path takes the first deleted slot.
  auto more = keysStartingAt(5, 53, 4);
  ASSERT_EQ(htInsert(&t, more[3].c_str(), 4), VX_OK);
  EXPECT_EQ(indexOf(more[3].c_str()), 5u);
  // Re-inserting the removed key goes to the next free slot on its path.
  ASSERT_EQ(htInsert(&t, keys[0].c_str(), 2), VX_OK);
  EXPECT_EQ(indexOf(keys[0].c_str()), 11u);
}

TEST_F(HashTableTest, GrowthDropsDeletedSlots) {
  for (int i = 0; i < 39; ++i) ASSERT_EQ(htInsert(&t, numbered("a", i).c_str(), 1), VX_OK);
  for (int i = 0; i < 10; ++i) htRemove(&t, numbered("a", i).c_str());
  EXPECT_EQ(t.count, 29u);
  for (int i = 0; i < 11; ++i) ASSERT_EQ(htInsert(&t, numbered("b", i).c_str(), 2), VX_OK);
  ASSERT_EQ(slots(), 97u);
  size_t deleted = 0;
  for (uint32_t i = 0; i < slots(); ++i) deleted += t.slotArray[i].state == HT_SLOT_DELETED;
  EXPECT_EQ(deleted, 0u);
  EXPECT_EQ(t.count, 40u);
}

TEST_F(HashTableTest, FailedGrowthLeavesTheTableAsItWas) {
  for (int i = 0; i < 39; ++i) ASSERT_EQ(htInsert(&t, numbered("key", i).c_str(), uintptr_t(i + 1)), VX_OK);
  HtSlot* array = t.slotArray;
  {
    vxtest::ScopedTestHeap heap;
    heap->failFrom = 97 * sizeof(HtSlot);  // key copies succeed, the new array does not
    EXPECT_EQ(htInsert(&t, "key39", 40), VX_E_NO_MEMORY);
  }
  EXPECT_EQ(t.slotArray, array);
  EXPECT_EQ(t.power, 1u);
  EXPECT_EQ(t.count, 39u);
  EXPECT_EQ(htFind(&t, "key39"), 0u);  // a reported failure stores nothing
  for (int i = 0; i < 39; ++i) EXPECT_EQ(htFind(&t, numbered("key", i).c_str()), uintptr_t(i + 1));
  EXPECT_EQ(htInsert(&t, "key39", 40), VX_OK);
  EXPECT_EQ(slots(), 97u);
}

TEST_F(HashTableTest, OutOfMemoryForTheFirstArrayOrTheKeyCopy) {
  vxtest::ScopedTestHeap heap;
  heap->failNext = 1;
  EXPECT_EQ(htInsert(&t, "a", 1), VX_E_NO_MEMORY);  // no slot array
  EXPECT_EQ(t.count, 0u);
  ASSERT_EQ(htInsert(&t, "a", 1), VX_OK);
  heap->failNext = 1;
  EXPECT_EQ(htInsert(&t, "b", 2), VX_E_NO_MEMORY);  // no key copy
  EXPECT_EQ(t.count, 1u);
  EXPECT_EQ(htFind(&t, "b"), 0u);
  htFree(&t);
  EXPECT_TRUE(heap->live.empty());
  EXPECT_EQ(heap->dirtyFrees, 0u);
}

TEST_F(HashTableTest, AgreesWithAReferenceMap) {
  std::mt19937 rng(1234);
  std::map<std::string, uintptr_t> ref;
  for (int step = 0; step < 20000; ++step) {
    std::string key = numbered("p", rng() % 3000);
    switch (rng() % 3) {
      case 0:
      case 1: {
        uintptr_t v = rng() | 1;
        unsigned long rv = htInsert(&t, key.c_str(), v);
        if (ref.count(key)) {
          EXPECT_EQ(rv, VX_E_ALREADY_EXISTS);
        } else {
          EXPECT_EQ(rv, VX_OK);
          ref[key] = v;
        }
        break;
      }
      default:
        htRemove(&t, key.c_str());
        ref.erase(key);
    }
    ASSERT_EQ(t.count, ref.size());
    ASSERT_LE(t.count, slots() * 3 / 4);
  }
  for (auto& [k, v] : ref) EXPECT_EQ(htFind(&t, k.c_str()), v);
  size_t n = 0;
  for (HtSlot* s = htEnum(&t, nullptr); s != nullptr; s = htEnum(&t, s)) {
    ++n;
    EXPECT_EQ(ref.at(s->key), s->value);
  }
  EXPECT_EQ(n, ref.size());
}

}  // namespace
