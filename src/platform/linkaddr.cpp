// Link-layer address through getifaddrs (AF_PACKET entries).
#include "platform/linkaddr.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "TOOL/trace.h"

namespace {

std::atomic<vx::seam::IfAddrsGetFn> gGet{nullptr};
std::atomic<vx::seam::IfAddrsFreeFn> gFree{nullptr};

bool allZero(const unsigned char* p, int n) noexcept {
  for (int i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

namespace vx {

namespace seam {
void setIfAddrsSource(IfAddrsGetFn get, IfAddrsFreeFn release) noexcept {
  gGet.store(get);
  gFree.store(release);
}
}  // namespace seam

int readLinkAddress(unsigned char out[6]) noexcept {
  vx::Trace t("StLock", "readLinkAddress");
  t.enter();
  seam::IfAddrsGetFn get = gGet.load();
  seam::IfAddrsFreeFn release = gFree.load();
  if (get == nullptr || release == nullptr) {
    get = ::getifaddrs;
    release = ::freeifaddrs;
  }
  ifaddrs* list = nullptr;
  if (get(&list) != 0) {
    t.out("getifaddrs failure");
    return t.leave(-1);
  }
  int rv = -1;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    t.text("ifap->ifa_name", a->ifa_name).num("sdl->sdl_alen", ll->sll_halen).out("ifap info");
    // A loopback interface reports a 6-byte address of zeros: binding to it
    // would bind to nothing, so it and any all-zero address are skipped.
    if ((a->ifa_flags & IFF_LOOPBACK) != 0 || ll->sll_halen != 6 || allZero(ll->sll_addr, 6)) continue;
    std::memcpy(out, ll->sll_addr, 6);
    t.secret("pId->nodeID", out, 6);
    rv = 0;
    break;
  }
  release(list);
  return t.leave(rv);
}

}  // namespace vx
