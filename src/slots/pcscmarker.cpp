// Client of the marker service daemon, which keeps one 16-byte card marker
// per reader name across processes, reached over the Unix-domain stream
// socket "/tmp/vXSrv" with one request per connection.
//
// The marker keys the token data caches, so the client talks only to a
// daemon that is the system's own: the socket must belong to root (the
// trusted user) and lie in a folder that others cannot replace it in (owned
// by root or the trusted user, and not writable by others unless sticky), and
// the process listening on it must run as root (SO_PEERCRED). Where no such
// daemon runs, as on a plain Linux system, GetMarker and SetMarker fail and
// the token layer carries on with the card's own marker or a new one.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "PKCS11/pkcs.h"
#include "TOOL/memory.h"
#include "TOOL/paths.h"
#include "TOOL/strings.h"
#include "TOOL/trace.h"
#include "slots/pcsc.h"
#include "slots/pcscapi.h"
#include "slots/pcscint.h"

namespace vx::pcsc {

namespace {

constexpr size_t kMarkerLen = 16;
constexpr size_t kMaxNameLen = 254;  // the length byte carries the name and its NUL

void fail(vx::Trace& t, const char* text) noexcept { t.hex("errno", uint64_t(errno)).out(text); }

// Whether the socket at path and its folder belong to the trusted user.
bool trustedSocket(const char* path, vx::Trace& t) noexcept {
  struct stat st;
  if (::lstat(path, &st) != 0) {
    fail(t, "connect failed");
    return false;
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != markerTrustedUid) {
    t.num("uid", st.st_uid).hex("mode", st.st_mode).out("marker service socket not trusted");
    return false;
  }
  char dir[sizeof(sockaddr_un::sun_path)];
  std_strcpyn(dir, path, sizeof dir);
  char* slash = std_strrchr(dir, '/');
  if (slash == nullptr) return false;
  if (slash == dir)
    slash[1] = '\0';
  else
    *slash = '\0';
  if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != markerTrustedUid) ||
      ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)) {
    t.num("uid", st.st_uid).hex("mode", st.st_mode).out("marker service folder not trusted");
    return false;
  }
  return true;
}

bool trustedPeer(int fd, vx::Trace& t) noexcept {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    fail(t, "peer credentials failed");
    return false;
  }
  if (cred.uid != markerTrustedUid) {
    t.num("uid", cred.uid).num("pid", uint64_t(cred.pid)).out("marker service peer not trusted");
    return false;
  }
  return true;
}

// Sends all n bytes (never raising SIGPIPE in the host process).
bool sendAll(int fd, const void* data, size_t n) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// Reads exactly n bytes; false on an error or an end of stream before them.
bool recvAll(int fd, void* data, size_t n) noexcept {
  auto* p = static_cast<unsigned char*>(data);
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      if (k == 0) errno = 0;
      return false;
    }
    p += k;
    n -= size_t(k);
  }
  return true;
}

class Socket {
 public:
  Socket() noexcept : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

// One request to the marker service: command 'g' (get, marker out), 's' (set,
// marker in) or 'c' (clear). 0, or CKR_FUNCTION_FAILED on any failure.
CK_RV cmdMarker(const char* readerName, char command, unsigned char* marker) noexcept {
  vx::Trace t(kComponent, "cmdMarker");
  t.text("readerName", readerName).num("command", uint64_t(uint8_t(command))).enter();
  const size_t nameLen = std::strlen(readerName);
  if (nameLen > kMaxNameLen) {
    t.num("length", nameLen).out("reader name too long");
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!vx::fixedPath(addr.sun_path, sizeof addr.sun_path, "/tmp/vXSrv")) {
    t.out("socket path too long");
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  if (!trustedSocket(addr.sun_path, t)) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  Socket s;
  if (s.fd() < 0) {
    fail(t, "socket failed");
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    fail(t, "connect failed");
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  if (!trustedPeer(s.fd(), t)) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  const unsigned char cmd = static_cast<unsigned char>(command);
  const unsigned char len = static_cast<unsigned char>(nameLen + 1);
  if (!sendAll(s.fd(), &cmd, 1)) {
    fail(t, "write command failed");
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  if (!sendAll(s.fd(), &len, 1)) {
    fail(t, "write readerNameLen failed");
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  if (!sendAll(s.fd(), readerName, nameLen + 1)) {
    fail(t, "write readerName failed");
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  if (command == 's' && !sendAll(s.fd(), marker, kMarkerLen)) {
    fail(t, "write marker failed");
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  unsigned char answer = 0;
  if (!recvAll(s.fd(), &answer, 1)) {
    fail(t, "read result failed");
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  if (answer != 'o') {
    t.num("result", answer).out("answer is bad");
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  if (command == 'g') {
    // The marker arrives whole or not at all: a short answer leaves the
    // caller's buffer untouched.
    unsigned char got[kMarkerLen];
    if (!recvAll(s.fd(), got, sizeof got)) {
      vxZeroMemory(got, sizeof got);
      fail(t, "read marker failed");
      return t.leave(CK_RV(CKR_FUNCTION_FAILED));
    }
    std::memcpy(marker, got, sizeof got);
    vxZeroMemory(got, sizeof got);
  }
  return t.leave(CK_RV(CKR_OK));
}

}  // namespace vx::pcsc

using namespace vx::pcsc;

CK_RV pcscGetMarker(PkcsSlot* slot, unsigned char marker[16]) noexcept {
  vx::Trace t(kComponent, "pcscGetMarker");
  t.num("index", slot->index).enter();
  if (marker == nullptr) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  PcscReader r;
  CK_RV rv = getReaderInfo(slot->index, &r);
  if (rv != CKR_OK) return t.leave(rv);
  if (r.name[0] == '\0') return t.leave(CK_RV(CKR_TOKEN_NOT_PRESENT));
  return t.leave(cmdMarker(r.name, 'g', marker));
}

CK_RV pcscSetMarker(PkcsSlot* slot, const unsigned char* marker) noexcept {
  vx::Trace t(kComponent, "pcscSetMarker");
  t.num("index", slot->index).ptr("marker", marker).enter();
  PcscReader r;
  CK_RV rv = getReaderInfo(slot->index, &r);
  if (rv != CKR_OK) return t.leave(rv);
  if (r.name[0] == '\0') return t.leave(CK_RV(CKR_TOKEN_NOT_PRESENT));
  if (marker == nullptr) return t.leave(cmdMarker(r.name, 'c', nullptr));
  unsigned char copy[16];
  std::memcpy(copy, marker, sizeof copy);
  rv = cmdMarker(r.name, 's', copy);
  vxZeroMemory(copy, sizeof copy);
  return t.leave(rv);
}

void cacheMarker_Init() noexcept {}
void cacheMarker_Final() noexcept {}
