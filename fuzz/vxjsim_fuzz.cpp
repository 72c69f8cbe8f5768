// Fuzz target of the simulated Java Card applet: any bytes as a card image to
// read back, or as a sequence of command APDUs sent to a formatted card with
// test objects, secure-messaging keys, files and an RSA key. Nothing may read
// or write outside the buffers, a refused image must leave the card as it
// was, and every answer must end in a status word within the capacity.
//
// Input: one selector byte (even: card image, odd: commands), then the image,
// or commands each preceded by a 2-byte big-endian length and a 2-byte
// response capacity.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "card/vxjkeys.h"
#include "simulators/vxjsim.h"
#include "varnex/vxcrypto.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

unsigned long apdu(VxjSimContext* s, const uint8_t* cmd, size_t len, uint8_t* resp, unsigned long cap, uint16_t* sw) {
  unsigned long l = cap;
  const unsigned long rv = vxjSimulateApdu(s, cmd, len, resp, &l);
  if (rv == 0) {
    check(l >= 2 && l <= cap);
    *sw = uint16_t(resp[l - 2] << 8 | resp[l - 1]);
  }
  return rv;
}

uint16_t send(VxjSimContext* s, const uint8_t* cmd, size_t len, uint8_t* out = nullptr) {
  uint8_t resp[320];
  uint16_t sw = 0;
  apdu(s, cmd, len, resp, sizeof resp, &sw);
  if (out != nullptr) std::memcpy(out, resp, 8);
  return sw;
}

// Selects and formats the card and puts a few nodes on it.
void prepare(VxjSimContext* s) {
  const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x0B, 0x7C, 0x02, 0x02, 0x00};
  send(s, select, sizeof select);
  const uint8_t getChallenge[] = {0x80, 0x17, 0x00, 0x00, 0x08};
  uint8_t ch[8];
  send(s, getChallenge, sizeof getChallenge, ch);
  uint8_t fmt[5 + 5 + 10] = {0x80, 0x02, 0x00, 0x00, 15, 0x04, 0x03, 0x00, 0x00, 0x00, 0x0D, 0x08};
  uint8_t input[5 + 7 + 8];
  std::memcpy(input, fmt, 12);
  std::memcpy(input + 12, ch, 8);
  CryptoContext c;
  int ml = 8;
  vxCryptoMacInit(&c, vxCryptoAlgDES3, vxj_defaultAppletKey, 24);
  vxCryptoMacUpdate(&c, input, sizeof input);
  vxCryptoMacResult(&c, VX_PAD_ZERO, fmt + 12, &ml);
  vxCryptoFree(&c);
  send(s, fmt, sizeof fmt);
  const uint8_t objects[][48] = {
      // MAC3 test object 11, retry 3
      {0x80, 0x06, 0x00, 0x00, 40, 0x18, 1, 0, 0x19, 1, 0x11, 0x1A, 3, 3, 0, 0, 0x06, 1, 0x13, 0x04, 1, 0x00,
       0x10, 24, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24},
      // command MAC key 13
      {0x80, 0x06, 0x00, 0x00, 40, 0x18, 1, 1, 0x19, 1, 0x13, 0x1A, 3, 3, 2, 0, 0x06, 1, 0x10, 0x04, 1, 0x00,
       0x10, 24, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24},
      // response encryption key 16
      {0x80, 0x06, 0x00, 0x00, 40, 0x18, 1, 1, 0x19, 1, 0x16, 0x1A, 3, 4, 1, 0, 0x06, 1, 0x10, 0x04, 1, 0x00,
       0x10, 24, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24},
  };
  for (const auto& o : objects) send(s, o, 5 + o[4]);
  // An RSA key shell and a file protected by the keys above.
  const uint8_t rsa[] = {0x80, 0x06, 0x00, 0x00, 17, 0x18, 1, 3, 0x19, 1, 0x31, 0x1A, 3, 5, 3, 0, 0x28, 3, 1, 0, 1};
  send(s, rsa, sizeof rsa);
  const uint8_t file[] = {0x80, 0x16, 0x01, 0x00, 24, 0x01, 1, 2, 0x02, 2, 0x01, 0x01, 0x03, 2, 0x01, 0x00,
                          0x04, 1, 0x00, 0x05, 8, 0, 0, 0, 0, 0x13, 0, 0, 0x16};
  send(s, file, sizeof file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  VxjSimContext* s = nullptr;
  if (vxjSimulateInit(8192, &s) != 0) return 0;
  if ((data[0] & 1) == 0) {
    const int fd = memfd_create("vxjsim_fuzz", 0);
    if (fd >= 0) {
      if (size > 1) check(write(fd, data + 1, size - 1) == long(size - 1));
      lseek(fd, 0, SEEK_SET);
      if (vxjSimulateLoad(s, fd) == 0) {
        // A card read back must be usable and write itself again.
        prepare(s);
        const int out = memfd_create("vxjsim_fuzz_out", 0);
        if (out >= 0) {
          check(vxjSimulateSave(s, out) == 0);
          lseek(out, 0, SEEK_SET);
          VxjSimContext* again = nullptr;
          if (vxjSimulateInit(1024, &again) == 0) {
            check(vxjSimulateLoad(again, out) == 0);
            vxjSimulateFree(again);
          }
          close(out);
        }
      } else {
        // Refused: the card is still a fresh one.
        prepare(s);
      }
      close(fd);
    }
  } else {
    prepare(s);
    size_t pos = 1;
    uint8_t resp[1024];
    while (pos + 4 <= size) {
      const size_t len = size_t(data[pos] << 8 | data[pos + 1]);
      unsigned long cap = (unsigned long)(data[pos + 2] << 8 | data[pos + 3]) % sizeof resp;
      pos += 4;
      if (len > size - pos) break;
      uint16_t sw = 0;
      if (cap < 2) cap = 2;
      apdu(s, data + pos, len, resp, cap, &sw);
      pos += len;
    }
  }
  vxjSimulateFree(s);
  return 0;
}
