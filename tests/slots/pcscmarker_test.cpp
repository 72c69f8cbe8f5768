// The marker service client against a fake daemon on the socket under the
// test's own root: the request bytes, the answers it accepts and refuses,
// and the checks of the socket's owner, its folder and the listening peer.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "slots/pcscint.h"
#include "support/doubles/pcsc_fake.h"

namespace {

using pcscfake::Bytes;

std::string root() { return std::getenv("VARNEX_ROOT"); }
std::string socketPath() { return root() + "/tmp/vXSrv"; }

// Serves one connection at a time: reads the command, the name length, the
// name and (for 's') the marker, records them and writes `answer`.
class FakeDaemon {
 public:
  explicit FakeDaemon(Bytes a) : answer_(std::move(a)) {
    ::unlink(socketPath().c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath().c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    th_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
    ::unlink(socketPath().c_str());
  }
  std::vector<Bytes> requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }
  void setAnswer(Bytes a) {
    std::lock_guard<std::mutex> g(m_);
    answer_ = std::move(a);
  }

 private:
  static bool readN(int c, unsigned char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::read(c, p, n);
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  }
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      Bytes req(2);
      Bytes answer;
      {
        std::lock_guard<std::mutex> g(m_);
        answer = answer_;
      }
      if (readN(c, req.data(), 2)) {
        size_t more = req[1] + (req[0] == 's' ? 16 : 0);
        req.resize(2 + more);
        if (readN(c, req.data() + 2, more)) {
          std::lock_guard<std::mutex> g(m_);
          requests_.push_back(req);
        }
      }
      if (!answer.empty()) (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
      if (stop_) return;
    }
  }
  int fd_ = -1;
  std::thread th_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<Bytes> requests_;
  Bytes answer_;
};

Bytes marker16(unsigned char first) {
  Bytes m(16);
  for (int i = 0; i < 16; ++i) m[size_t(i)] = static_cast<unsigned char>(first + i);
  return m;
}

class Marker : public pcscfake::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    vx::pcsc::markerTrustedUid = ::getuid();  // the test's own daemon
    ASSERT_EQ(::chmod((root() + "/tmp").c_str(), 0755), 0);
  }
};

TEST_F(Marker, RequestsOnTheWire) {
  Bytes get = {'o'};
  const Bytes m = marker16(0xA0);
  get.insert(get.end(), m.begin(), m.end());
  FakeDaemon d(get);
  unsigned char out[16] = {};
  ASSERT_EQ(vx::pcsc::cmdMarker("R", 'g', out), CKR_OK);
  EXPECT_EQ(Bytes(out, out + 16), m);
  d.setAnswer({'o'});
  unsigned char in[16];
  std::memcpy(in, marker16(1).data(), 16);
  ASSERT_EQ(vx::pcsc::cmdMarker("R", 's', in), CKR_OK);
  ASSERT_EQ(vx::pcsc::cmdMarker("R", 'c', nullptr), CKR_OK);
  const std::vector<Bytes> r = d.requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (Bytes{0x67, 0x02, 0x52, 0x00}));
  Bytes set = {0x73, 0x02, 0x52, 0x00};
  set.insert(set.end(), in, in + 16);
  EXPECT_EQ(r[1], set);
  EXPECT_EQ(r[2], (Bytes{0x63, 0x02, 0x52, 0x00}));
}

TEST_F(Marker, BadAnswersFail) {
  struct Row {
    const char* what;
    Bytes answer;
  } rows[] = {
      {"bad answer byte", {'x'}},
      {"nothing", {}},
      {"short marker", {'o', 1, 2, 3, 4, 5}},
  };
  for (const Row& row : rows) {
    FakeDaemon d(row.answer);
    unsigned char out[16];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(vx::pcsc::cmdMarker("Reader A", 'g', out), CKR_FUNCTION_FAILED) << row.what;
    EXPECT_EQ(Bytes(out, out + 16), Bytes(16, 0xEE)) << row.what;  // untouched
  }
  // No daemon at all.
  unsigned char out[16];
  EXPECT_EQ(vx::pcsc::cmdMarker("Reader A", 'g', out), CKR_FUNCTION_FAILED);
  // A name that the length byte cannot carry.
  FakeDaemon d({'o'});
  EXPECT_EQ(vx::pcsc::cmdMarker(std::string(255, 'n').c_str(), 'c', nullptr), CKR_FUNCTION_FAILED);
  EXPECT_EQ(vx::pcsc::cmdMarker(std::string(254, 'n').c_str(), 'c', nullptr), CKR_OK);
  EXPECT_EQ(d.requests().size(), 1u);
}

TEST_F(Marker, OnlyATrustedDaemonIsTalkedTo) {
  unsigned char m[16];
  std::memcpy(m, marker16(7).data(), 16);
  {
    // The socket belongs to another user than the trusted one.
    FakeDaemon d({'o'});
    vx::pcsc::markerTrustedUid = ::getuid() + 1;
    EXPECT_EQ(vx::pcsc::cmdMarker("R", 's', m), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(d.requests().empty());
    vx::pcsc::markerTrustedUid = ::getuid();
  }
  {
    // A folder that anybody may write to (not sticky) could hold a
    // replaced socket; a sticky one cannot.
    FakeDaemon d({'o'});
    ASSERT_EQ(::chmod((root() + "/tmp").c_str(), 0777), 0);
    EXPECT_EQ(vx::pcsc::cmdMarker("R", 's', m), CKR_FUNCTION_FAILED);
    ASSERT_EQ(::chmod((root() + "/tmp").c_str(), 01777), 0);
    EXPECT_EQ(vx::pcsc::cmdMarker("R", 's', m), CKR_OK);
    ASSERT_EQ(::chmod((root() + "/tmp").c_str(), 0755), 0);
    EXPECT_EQ(d.requests().size(), 1u);
  }
  if (::getuid() == 0) {
    // The socket file passes, the process listening on it does not.
    FakeDaemon d({'o'});
    const uid_t other = 4242;
    ASSERT_EQ(::chown(socketPath().c_str(), other, other), 0);
    vx::pcsc::markerTrustedUid = other;
    EXPECT_EQ(vx::pcsc::cmdMarker("R", 's', m), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(d.requests().empty());
  }
}

TEST_F(Marker, SlotOperationsUseTheReaderName) {
  fake().addReader("R");
  start();
  (void)allStates();
  Bytes get = {'o'};
  const Bytes m = marker16(0x10);
  get.insert(get.end(), m.begin(), m.end());
  FakeDaemon d(get);
  unsigned char out[16] = {};
  ASSERT_EQ(pcscSlots.GetMarker(slot(0), out), CKR_OK);
  EXPECT_EQ(Bytes(out, out + 16), m);
  d.setAnswer({'o'});
  ASSERT_EQ(pcscSlots.SetMarker(slot(0), nullptr), CKR_OK);
  const std::vector<Bytes> r = d.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], (Bytes{0x63, 0x02, 0x52, 0x00}));
  // A slot without a reader has no marker.
  EXPECT_EQ(pcscSlots.GetMarker(slot(3), out), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(pcscSlots.SetMarker(slot(3), out), CKR_TOKEN_NOT_PRESENT);
}

}  // namespace
