// Fuzz target of the CardOS answer parsers: any bytes as a card's answer to
// a SELECT with FCP, a protected READ BINARY (every response key set), a
// GENERATE KEY PAIR of 1024 or 2048 bits, a DIRECTORY and a READ RECORD.
// Nothing may read or write outside the buffers, and a parsed answer must
// stay within what arrived.
//
// Input: one selector byte, then the answer (the status word 90 00 is
// appended by the fake card).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "PKCS11/pkcs.h"
#include "card/apdu.h"
#include "card/os4.h"
#include "varnex/vxtool.h"

namespace {

const uint8_t* g_answer = nullptr;
size_t g_answerLen = 0;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

CK_RV fakeApdu(PkcsSlot*, const unsigned char*, CK_ULONG, unsigned char* resp, CK_ULONG* respLen) {
  size_t n = g_answerLen > 318 ? 318 : g_answerLen;
  if (n) std::memmove(resp, g_answer, n);
  resp[n] = 0x90;
  resp[n + 1] = 0x00;
  *respLen = n + 2;
  return CKR_OK;
}

CK_RV fakeAtr(uint32_t, unsigned char atr[36], CK_ULONG* len) {
  static const uint8_t kAtr[] = {0x3B, 0xD2, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC8, 0x05, 0x11};
  std::memcpy(atr, kAtr, sizeof kAtr);
  *len = sizeof kAtr;
  return CKR_OK;
}

void setKey(SmKeyEntry& e, uint8_t algo, uint32_t len) {
  for (uint32_t i = 0; i < len; ++i) e.key[i] = uint8_t(0x40 + i);
  e.keyLen = len;
  e.algo = algo;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  g_answer = data + 1;
  g_answerLen = size - 1;

  SlotEngine engine{};
  engine.APDU = fakeApdu;
  engine.ATR = fakeAtr;
  static CardContext ctx;
  std::memset(static_cast<void*>(&ctx), 0, sizeof ctx);
  ctx.slotEngine = &engine;
  if (selector & 0x80) ctx.osVersion = 0x03C8;  // an older card

  switch (selector & 7) {
    case 0: {
      Os4SelectInfo info;
      os4_SELECT_FILE(&ctx, nullptr, 0, &info);
      check(info.nameLength <= 16);
      break;
    }
    case 1: {
      SmDef def{};
      if (selector & 0x08) setKey(def.respEnc, OS4_SM_3DES_CBC, 16);
      if (selector & 0x10) setKey(def.respMac, (selector & 0x20) ? 0x83 : 0x82, 16);
      if (selector & 0x40) setKey(def.respEnc, OS4_SM_DES_CBC, 16);
      uint8_t out[32];
      std::memset(out, 0xEE, sizeof out);
      unsigned long rv = os4_READ_BINARY(&ctx, &def, 0, out, 16);
      if (rv != 0)
        for (int i = 16; i < 32; ++i) check(out[i] == 0xEE);
      break;
    }
    case 2:
    case 3: {
      const uint32_t bits = (selector & 7) == 2 ? 1024 : 2048;
      uint8_t mod[256 + 16];
      std::memset(mod, 0xEE, sizeof mod);
      uint32_t e = 0;
      if (os4_GENERATE_KEY_PAIR_OUTPUT(&ctx, nullptr, 1, 0x5001, 65537, bits, mod, &e) == 0) check(e != 0);
      for (size_t i = bits / 8; i < sizeof mod; ++i) check(mod[i] == 0xEE);
      break;
    }
    case 4: {
      uint16_t* list = nullptr;
      uint32_t count = 0;
      // A card answering full lists forever: the request stops on its own.
      if (os4_DIRECTORY(&ctx, 2, &list, &count) == 0) check(count <= OS4_DIRECTORY_ENTRIES);
      vxFreeMemory(list);
      break;
    }
    case 5: {
      uint8_t out[40];
      uint32_t len = 32;
      if (os4_READ_TLV_RECORD(&ctx, nullptr, 0x10, out, &len) == 0) check(len <= 32);
      break;
    }
    default: {
      uint8_t out[8];
      os4_GET_CHALLENGE(&ctx, out, 8);
      break;
    }
  }
  return 0;
}
