// Fuzz target of the simulator toolkit's command parser and TLV readers, and
// of the simulated CardOS card behind them.
//
// Input: one byte choosing the response capacity and the maximum data length,
// then the command APDU. The command is parsed, every TLV of its data is
// walked (and the TLVs inside each one, a few levels deep): nothing handed
// out may lie outside the command. The same command then goes to a formatted
// simulated card, whose answer must fit the buffer it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "simulators/os4sim.h"
#include "simulators/os4sim_internal.h"
#include "slots/simtoolkit.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const unsigned char* gBegin;
const unsigned char* gEnd;

void inside(const unsigned char* tlv) {
  check(tlv >= gBegin && tlv + simTlvBlockLen(tlv) <= gEnd);
  check(simTlvData(tlv) + simTlvLen(tlv) == tlv + simTlvBlockLen(tlv));
}

void walk(const unsigned char* data, size_t size, int depth) {
  for (int tag = 0; tag < 256; tag += 17) {
    const unsigned char* t = simTlvFindIn(data, size, uint8_t(tag));
    if (t == nullptr) continue;
    check(t >= data && t + simTlvBlockLen(t) <= data + size);
    inside(t);
    volatile uint32_t sink = simTlvByte(t, 0) + simTlvWord(t, simTlvLen(t) / 2) + simTlvByte(t, simTlvLen(t));
    (void)sink;
    if (depth < 3) {
      const unsigned char* c = simTlvFind(t, uint8_t(tag ^ 0x80));
      if (c != nullptr) inside(c);
      walk(simTlvData(t), simTlvLen(t), depth + 1);
    }
  }
}

// A card in the administration phase with an open MF (every access
// condition 00), so that file and object commands reach their handlers.
Os4SimContext* formattedCard() {
  static Os4SimContext* card = nullptr;
  if (card == nullptr && os4simulateInit(0x09C8, 16384, &card) == 0) {
    card->root = os4SimNewNode(nullptr, NODE_DF, 0x3F00, 0x1000);
    if (card->root != nullptr) std::memset(card->root->ac, 0, sizeof card->root->ac);
    card->curDF = card->root;
    card->lifeCycle = LC_ADMINISTRATION;
  }
  return card;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t sel = data[0];
  const size_t n = size - 1;
  // An exact copy, so that a read past the command is caught.
  auto* cmd = static_cast<unsigned char*>(std::malloc(n == 0 ? 1 : n));
  if (cmd == nullptr) return 0;
  if (n != 0) std::memcpy(cmd, data + 1, n);
  gBegin = cmd;
  gEnd = cmd + n;

  static const int32_t capacities[4] = {0, 14, 298, 2000};
  static const uint16_t maxima[4] = {0, 256, 300, 1024};
  SimApduCtx ctx{};
  ctx.maxDataLength = maxima[(sel >> 2) & 3];
  const int32_t capacity = capacities[sel & 3];
  auto* out = static_cast<unsigned char*>(std::malloc(size_t(capacity) + 2));
  if (simApduParse(&ctx, cmd, int32_t(n), out, capacity) == 1) {
    check(ctx.lc >= 0 && ctx.le >= 0);
    check(ctx.commandLength <= int32_t(n));
    if (ctx.data != nullptr) check(ctx.data >= cmd && ctx.data + ctx.lc <= cmd + ctx.commandLength);
    check(ctx.maxDataLength == 0 || ctx.le <= ctx.maxDataLength - 2);
    for (int tag = 0; tag < 256; ++tag) {
      const unsigned char* t = simApduFindTlv(&ctx, uint8_t(tag));
      if (t != nullptr) {
        check(t >= ctx.data && t + simTlvBlockLen(t) <= ctx.data + ctx.lc);
        inside(t);
      }
    }
    if (ctx.data != nullptr) walk(ctx.data, size_t(ctx.lc), 0);
    // The builder never writes past the capacity, whatever Le says.
    for (int i = 0; i < 3; ++i) simApduOutTlv(&ctx, 0x80, uint16_t(sel * 3), nullptr);
  }
  std::free(out);

  // The simulated card keeps what earlier inputs made of it.
  Os4SimContext* card = formattedCard();
  if (card != nullptr && n >= 4) {
    const unsigned long cap = (sel & 0x10) != 0 ? 258 : 1100;
    auto* resp = static_cast<unsigned char*>(std::malloc(cap));
    unsigned long len = cap;
    if (os4simulateApdu(card, cmd, n, resp, &len) == 0) check(len >= 2 && len <= cap);
    std::free(resp);
  }
  std::free(cmd);
  return 0;
}
