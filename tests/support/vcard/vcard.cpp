// Test support, not part of the module: a virtual card for the vpcd reader
// driver of PC/SC Lite. It serves the simulated CardOS V4 card or the
// simulated Java Card applet over loopback TCP, so that the module, pcscd and
// outside programs meet a simulated card through the real PC/SC stack.
//
// vpcd listens on its port; this program connects to it. Every message is a
// two-byte big-endian length and its payload. A one-byte payload is a control
// code (0x00 power off, 0x01 power on, 0x02 reset, 0x04 "send the ATR", which
// is answered with the ATR); any other payload is a command APDU, answered
// with the response APDU.
//
// The card lives as long as this program: several processes use it in turn.
// SIGUSR1 pulls the card (the connection to vpcd is closed), SIGUSR2 puts it
// back (connected again, powered anew); SIGTERM or SIGINT ends the program.
//
//   vx_vcard --port 35963 [--applet] [--version 2504] [--memory 32768]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "simulators/os4sim.h"
#include "simulators/vxjsim.h"

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_inserted = 1;
volatile sig_atomic_t g_changed = 0;

void onSignal(int sig) {
  if (sig == SIGUSR1)
    g_inserted = 0;
  else if (sig == SIGUSR2)
    g_inserted = 1;
  else
    g_stop = 1;
  g_changed = 1;
}

struct Card {
  Os4SimContext* os4 = nullptr;
  VxjSimContext* vxj = nullptr;

  void reset() {
    if (vxj != nullptr)
      (void)vxjSimulateReset(vxj);
    else
      (void)os4simulateReset(os4);
  }
  std::vector<unsigned char> atr() {
    unsigned char buf[64];
    unsigned long len = sizeof buf;
    const unsigned long rv = vxj != nullptr ? vxjSimulateATR(vxj, buf, &len) : os4simulateATR(os4, buf, &len);
    if (rv != 0) return {};
    return {buf, buf + len};
  }
  std::vector<unsigned char> apdu(const std::vector<unsigned char>& command) {
    std::vector<unsigned char> response(65538 + 2);
    unsigned long len = response.size();
    const unsigned long rv =
        vxj != nullptr ? vxjSimulateApdu(vxj, command.data(), command.size(), response.data(), &len)
                       : os4simulateApdu(os4, command.data(), command.size(), response.data(), &len);
    if (rv != 0 || len < 2) return {0x6F, 0x00};
    response.resize(len);
    return response;
  }
};

// Reads exactly n bytes; false when the peer closed, on an error or when a
// signal asked for a change.
bool readAll(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, 100);
    if (g_changed != 0 || g_stop != 0) return false;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

bool writeAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= size_t(put);
  }
  return true;
}

bool sendMessage(int fd, const std::vector<unsigned char>& payload) {
  const unsigned char head[2] = {static_cast<unsigned char>(payload.size() >> 8),
                                 static_cast<unsigned char>(payload.size())};
  return writeAll(fd, head, 2) && writeAll(fd, payload.data(), payload.size());
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Serves one connection until it ends or a signal asks for a change.
void serve(int fd, Card& card) {
  for (;;) {
    unsigned char head[2];
    if (!readAll(fd, head, 2)) return;
    const size_t len = (size_t(head[0]) << 8) | head[1];
    std::vector<unsigned char> payload(len);
    if (len > 0 && !readAll(fd, payload.data(), len)) return;
    if (len == 1) {
      switch (payload[0]) {
        case 0x00:
          break;  // power off: the state that a power cycle loses goes at power on
        case 0x01:
        case 0x02:
          card.reset();
          break;
        case 0x04:
          if (!sendMessage(fd, card.atr())) return;
          break;
        default:
          break;
      }
      continue;
    }
    if (len < 4) {
      if (!sendMessage(fd, {0x67, 0x00})) return;
      continue;
    }
    if (!sendMessage(fd, card.apdu(payload))) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 35963;
  bool applet = false;
  long version = 0x09C8;
  long memory = 32768;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc)
      port = std::atoi(argv[++i]);
    else if (a == "--applet")
      applet = true;
    else if (a == "--version" && i + 1 < argc)
      version = std::strtol(argv[++i], nullptr, 0);
    else if (a == "--memory" && i + 1 < argc)
      memory = std::strtol(argv[++i], nullptr, 0);
    else {
      std::fprintf(stderr, "usage: %s --port N [--applet] [--version V] [--memory BYTES]\n", argv[0]);
      return 2;
    }
  }
  Card card;
  const unsigned long rv = applet ? vxjSimulateInit(uint32_t(memory), &card.vxj)
                                  : os4simulateInit(uint16_t(version), uint32_t(memory), &card.os4);
  if (rv != 0) {
    std::fprintf(stderr, "vx_vcard: no simulated card (0x%lX)\n", rv);
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) (void)sigaction(s, &sa, nullptr);
  (void)signal(SIGPIPE, SIG_IGN);

  while (g_stop == 0) {
    g_changed = 0;
    if (g_inserted == 0) {
      ::usleep(20000);
      continue;
    }
    const int fd = connectTo(port);
    if (fd < 0) {
      ::usleep(100000);
      continue;
    }
    // A card put into the reader is powered anew.
    card.reset();
    serve(fd, card);
    ::close(fd);
  }
  if (card.vxj != nullptr)
    (void)vxjSimulateFree(card.vxj);
  else
    (void)os4simulateFree(card.os4);
  return 0;
}
