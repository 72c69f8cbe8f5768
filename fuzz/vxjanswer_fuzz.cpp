// Fuzz target of the applet answer parsers: any bytes as the token applet's
// answer to a protected command (every combination of response MAC and
// response encryption), GET OBJECT INFO, EXPORT PUBLIC KEY, DIRECTORY,
// SELECT FILE with information, GET DATA, GET VOLATILE DATA, RSA DECRYPT and
// a protected READ BINARY. Nothing may read or write outside the buffers,
// and a parsed answer must stay within what arrived.
//
// Input: one selector byte, then the answer (the status word 90 00 is
// appended by the fake card; later commands get an empty answer).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "PKCS11/pkcs.h"
#include "card/apdu.h"
#include "card/vxj.h"
#include "varnex/vxtool.h"

namespace {

const uint8_t* g_answer = nullptr;
size_t g_answerLen = 0;
int g_calls = 0;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

CK_RV fakeApdu(PkcsSlot*, const unsigned char*, CK_ULONG, unsigned char* resp, CK_ULONG* respLen) {
  size_t n = g_calls++ == 0 ? g_answerLen : 0;
  if (n > 318) n = 318;
  if (n) std::memmove(resp, g_answer, n);
  resp[n] = 0x90;
  resp[n + 1] = 0x00;
  *respLen = n + 2;
  return CKR_OK;
}

AppletSmKeys keysFor(uint8_t selector) {
  AppletSmKeys k{};
  for (int i = 0; i < 24; ++i) {
    k.cmdEncKey[i] = uint8_t(0x10 + i);
    k.respEncKey[i] = uint8_t(0x30 + i);
    k.cmdMacKey[i] = uint8_t(0x50 + i);
    k.respMacKey[i] = uint8_t(0x70 + i);
  }
  k.decryptResponse = (selector & 0x08) != 0;
  k.macResponse = (selector & 0x10) != 0;
  k.encryptCommand = (selector & 0x20) != 0;
  k.macCommand = (selector & 0x40) != 0;
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  g_answer = data + 1;
  g_answerLen = size - 1;
  g_calls = 0;

  SlotEngine engine{};
  engine.APDU = fakeApdu;
  static CardContext ctx;
  std::memset(static_cast<void*>(&ctx), 0, sizeof ctx);
  ctx.slotEngine = &engine;
  ctx.appletSelected = 1;
  ctx.smChallengeUses = 200;  // no challenge fetch in the middle
  ctx.nonceUses = 200;
  const AppletSmKeys keys = keysFor(selector);

  switch (selector & 7) {
    case 0: {
      ApduBuffer buf;
      apduInit(&buf, 0x80, 0x1C, 0x00, 0x00, APDU_LE_MAX);
      if (vxj_apduSend(&ctx, &keys, &buf) == 0) check(buf.Le >= 0 && buf.Le <= 318);
      break;
    }
    case 1: {
      VxjObjectInfo info{};
      vxj_GET_TEST_OBJECT_INFO(&ctx, 0x11, &info);
      break;
    }
    case 2: {
      uint8_t modulus[256];
      uint32_t e = 0;
      if (vxj_EXPORT_PUB_KEY(&ctx, (selector & 0x80) ? &keys : nullptr, 0x41, (selector & 0x08) != 0, &e, modulus) ==
          0)
        check(e != 0);
      break;
    }
    case 3: {
      uint16_t* list = nullptr;
      int count = -1;
      unsigned long rv = vxj_DIRECTORY(&ctx, 0, &list, &count);
      check(rv == 0 ? (count == 0) == (list == nullptr) && count <= 159 : list == nullptr && count == 0);
      vxFreeMemory(list);
      break;
    }
    case 4: {
      const uint16_t path[2] = {0x6666, 0x5000};
      VxjFileInfo info{};
      vxj_SELECT_FILE(&ctx, path, 2, &info);
      break;
    }
    case 5: {
      uint8_t out[64];
      int len = int(selector >> 3);  // capacity 0 to 31
      unsigned long rv = (selector & 0x80) ? vxj_GET_VOLATILE_DATA(&ctx, out, &len) : vxj_GET_DATA(&ctx, 7, out, &len);
      if (rv == 0) check(len >= 0 && len <= int(selector >> 3));
      break;
    }
    case 6: {
      uint8_t in[128] = {0}, out[128];
      vxj_RSA_DECRYPT(&ctx, (selector & 0x80) ? &keys : nullptr, 0x41, in, out, 128);
      break;
    }
    case 7: {
      uint8_t out[240];
      vxj_READ(&ctx, &keys, 0, out, int(selector >> 3) * 7 + 1);
      break;
    }
  }
  return 0;
}
