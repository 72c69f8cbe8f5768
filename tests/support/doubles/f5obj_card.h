// A format5 file tree on an in-process simulated card (CardOS 0x05C8 or the
// token applet), reached through the cached card file system exactly as the
// token engines reach it. Every command is recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "FORMAT5/format5.h"
#include "PKCS11/PkcsTemplate.h"
#include "card/fsengine.h"
#include "card/os4.h"
#include "card/vxj.h"
#include "cardfs/cache.h"
#include "cardfs/cardfs.h"
#include "simulators/os4sim.h"
#include "simulators/os4sim_internal.h"
#include "simulators/vxjsim.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace f5test {

using Bytes = std::vector<uint8_t>;

enum class Kind { CardOS, Applet };
// gtest appends these strings to the test names, where it accepts only letters, digits and
// underscores.
inline std::string kindName(const ::testing::TestParamInfo<Kind>& i) {
  return i.param == Kind::CardOS ? "CardOS" : "Applet";
}

// One simulated card. The fixture sets one of the two simulator pointers, and simApdu tests os4
// for null to choose both the simulator and the way it recognises a file creation.
struct SimCard {
  Os4SimContext* os4 = nullptr;
  VxjSimContext* vxj = nullptr;
  std::vector<Bytes> sent;
  // File creations seen, and the one (1-based) to refuse with 6A84 (memory
  // full) without passing it on; 0 none.
  int creates = 0;
  int failCreateAt = 0;
};
// simApdu reaches the card through this one process-wide pointer. SetUp sets it and TearDown
// clears it; simApdu uses it without a null check, so no command may be sent outside that span.
inline SimCard*& currentCard() {
  static SimCard* card = nullptr;
  return card;
}

inline CK_RV simApdu(PkcsSlot*, const unsigned char* cmd, CK_ULONG len, unsigned char* resp, CK_ULONG* respLen) {
  SimCard* c = currentCard();
  c->sent.emplace_back(cmd, cmd + len);
  const bool create = len >= 2 && (c->os4 != nullptr ? cmd[1] == 0xE0 : (cmd[0] & 0x80) != 0 && cmd[1] == 0x16);
  // Creations are counted whether refused or not, and the count also runs during SetUp. To refuse
  // the next one, a test sets failCreateAt to creates + 1: with creates at 3 and failCreateAt at
  // 4, the next creation gets 6A84 and the one after it passes. The count is at least 1 here, so 0
  // never matches.
  if (create && ++c->creates == c->failCreateAt) {
    resp[0] = 0x6A;
    resp[1] = 0x84;
    *respLen = 2;
    // The exchange itself worked; the refusal is in the two status bytes, so the caller has to
    // take its card-error path.
    return CKR_OK;
  }
  unsigned long l = *respLen;
  const unsigned long rv =
      c->os4 != nullptr ? os4simulateApdu(c->os4, cmd, len, resp, &l) : vxjSimulateApdu(c->vxj, cmd, len, resp, &l);
  *respLen = l;
  return rv;
}

inline CardPath path(std::initializer_list<uint16_t> ids) {
  CardPath p;
  sc_initPath(&p);
  for (uint16_t id : ids) sc_pushPath(&p, id);
  return p;
}

// Template building.
struct Tmpl {
  TemplateHolder h;
  Template* t() { return h.get(); }
  Tmpl& val(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
    EXPECT_EQ(tAddValue(t(), type, v), CKR_OK);
    return *this;
  }
  // The node points at a copy that lives as long as the template.
  Tmpl& bytes(CK_ATTRIBUTE_TYPE type, const Bytes& b) {
    store.push_back(b);
    EXPECT_EQ(tAddAttr(t(), type, store.back().data(), int32_t(b.size()), nullptr), CKR_OK);
    return *this;
  }
  // A list does not move its elements when it grows, so the data pointers already given to
  // tAddAttr stay valid while more attributes are added.
  std::list<Bytes> store;
  Tmpl& text(CK_ATTRIBUTE_TYPE type, const std::string& s) {
    return bytes(type, Bytes(s.begin(), s.end()));
  }
};

// An answered attribute.
struct Answer {
  CK_RV rv = 0;
  uint32_t error = 0;
  int32_t size = 0;
  Bytes value;
  bool done = false;
  CK_ULONG number() const {
    if (value.size() == 1) return value[0];
    if (value.size() == 4) {
      uint32_t v;
      std::memcpy(&v, value.data(), 4);
      return v;
    }
    // A value of any other length, an empty one included, gives all ones, so a missing answer is
    // not mistaken for 0.
    return ~0ul;
  }
};

template <class F>
Answer ask(CK_ATTRIBUTE_TYPE type, F read) {
  TemplateAttr a{};
  aInit(&a, type);
  uint8_t buf[1024] = {};
  // The local buffer is lent only when aInit left data null; otherwise the storage and size that
  // aInit chose are kept.
  if (a.data == nullptr) {
    a.data = buf;
    a.size = sizeof buf;
  }
  Answer r;
  r.rv = read(&a);
  r.error = a.error;
  r.size = a.size;
  r.done = a.done != 0;
  // The bytes must be copied before returning because buf lives on this stack frame. An error or a
  // size of zero or less leaves value empty.
  if (a.error == 0 && a.size > 0 && a.data != nullptr) {
    const uint8_t* p = static_cast<const uint8_t*>(a.data);
    r.value.assign(p, p + a.size);
  }
  return r;
}

class CardFixture : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    // This has to precede formatting, whose commands already go through simApdu.
    currentCard() = &card;
    engine.name = "f5sim";
    engine.APDU = simApdu;
    ctx.slotEngine = &engine;
    ctx.currentPath.length = -1;
    ctx.markerRenewed = 1;
    if (GetParam() == Kind::CardOS) {
      ASSERT_EQ(os4simulateInit(0x05C8, 0xFC00, &card.os4), 0ul);
      ctx.osVersion = 0x05C8;
      ctx.fsEngine = &os4_FileSystemEngine;
      uint8_t key[16];
      os4SimDefaultSystemKey(key);
      const uint8_t open[10] = {};
      ASSERT_EQ(os4_FORMAT(&ctx, key, 0x6000, 0, open, nullptr), 0ul);
    } else {
      ASSERT_EQ(vxjSimulateInit(32768, &card.vxj), 0ul);
      ctx.fsEngine = &vxj_FileSystemEngine;
      uint8_t ch[8];
      ASSERT_EQ(vxj_GET_CHALLENGE(&ctx, 0, ch, 8), 0ul);
      const uint8_t open[8] = {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF};
      ASSERT_EQ(vxj_FORMAT(&ctx, open, nullptr, ch, 8), 0ul);
    }
    ctx.currentPath.length = -1;
    static int n = 0;
    char serial[32];
    // Each SetUp in the process takes a new serial, so the caches of two tests do not share one.
    // The text is 16 characters long: 5 letters and digits, 7 counter digits and 4 spaces, as in
    // "f5sim0000001" plus the spaces. The modulo keeps the counter at 7 digits.
    std::snprintf(serial, sizeof serial, "f5sim%07d    ", (++n) % 10000000);
    ASSERT_EQ(vxCacheInit(&ctx.pubCache, 1, serial), 0ul);
    ASSERT_EQ(vxCacheInit(&ctx.prvCache, 0, serial), 0ul);
    const uint8_t marker[16] = {1};
    ASSERT_EQ(vxCacheBeginTransaction(&ctx.pubCache, marker), 0ul);
    ASSERT_EQ(vxCacheBeginTransaction(&ctx.prvCache, marker), 0ul);
    ctx.prvCache.enabled = 1;
    makeDf(format5AdminDir, 0x1800);
    makeDf(format5UserDir, 0x1800);
    makeDf(format5Pkcs11Dir, 0x1000);
  }
  void TearDown() override {
    vxCacheFree(&ctx.pubCache);
    vxCacheFree(&ctx.prvCache);
    // gtest calls TearDown even when an ASSERT stopped SetUp early, so either pointer may still be
    // null here.
    if (card.os4 != nullptr) os4simulateFree(card.os4);
    if (card.vxj != nullptr) vxjSimulateFree(card.vxj);
    currentCard() = nullptr;
  }

  bool cardos() const { return GetParam() == Kind::CardOS; }

  void makeDf(const CardPath& p, uint16_t size) {
    uint8_t ac[FS_AC_SIZE];
    std::memset(ac, 0, sizeof ac);
    // A failed ASSERT leaves only this helper. SetUp runs on to its end, and gtest then skips the
    // test body.
    ASSERT_EQ(cardfs_create(&ctx, &p, ctx.fsEngine->fileType[FS_TYPE_DF], size, ac, nullptr, nullptr), 0ul)
        << sc_getPathStr(const_cast<CardPath*>(&p));
  }
  // An EF with every condition open except those given.
  CK_RV makeEf(const CardPath& p, const Bytes& data, std::initializer_list<std::pair<int, uint8_t>> acs = {}) {
    uint8_t ac[FS_AC_SIZE];
    std::memset(ac, 0, sizeof ac);
    for (auto [kind, v] : acs) cardfs_set_access(&ctx, ac, kind, v);
    return cardfs_create(&ctx, &p, ctx.fsEngine->fileType[FS_TYPE_EF], uint16_t(data.size()), ac, nullptr,
                         data.data());
  }
  // The file's bytes as the card holds them (caches bypassed).
  Bytes onCard(const CardPath& p) {
    (void)cardfs_invalidateCache(&ctx);
    // The read allocates the buffer and this method frees it. If a failed read leaves both
    // variables as they are, the result is an empty vector plus a recorded test failure.
    uint8_t* data = nullptr;
    CK_ULONG n = 0;
    EXPECT_EQ(cardfs_readWholeFile(&ctx, &p, &data, &n), 0ul);
    Bytes b(data, data + n);
    if (data != nullptr) vxFreeMemory(data);
    return b;
  }
  FsFileInfo info(const CardPath& p) {
    FsFileInfo i{};
    EXPECT_EQ(cardfs_getFileInfo(&ctx, &p, &i), 0ul);
    return i;
  }
  uint8_t access(const CardPath& p, int kind) {
    FsFileInfo i = info(p);
    return cardfs_get_access(&ctx, i.ac, kind);
  }
  // Number of file updates sent since the last call.
  int updates() {
    // Commands are counted, not files: a write sent in two commands counts as 2. The whole log is
    // cleared afterwards, other commands included. Since the log also holds what SetUp sent, a
    // test calls this once beforehand to start from zero.
    int n = 0;
    for (const Bytes& c : card.sent) {
      if (c.size() < 2) continue;
      if (cardos() ? c[1] == 0xD6 : (c[1] == 0x15 && (c[0] & 0x80) != 0)) ++n;
    }
    card.sent.clear();
    return n;
  }

  SimCard card;
  SlotEngine engine{};
  CardContext ctx{};
};

}  // namespace f5test
