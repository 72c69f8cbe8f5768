// The computer's link-layer address: the first network interface, in the
// order the system lists them, that has a 6-byte hardware address which is
// not all zero and is not a loopback interface.
#pragma once

#include <cstdint>

struct ifaddrs;

namespace vx {

// 0 and the 6 address bytes, or -1 (errno kept from a failing listing).
int readLinkAddress(unsigned char out[6]) noexcept;

namespace seam {
// The interface listing (getifaddrs / freeifaddrs by default); tests install
// a list of their own. Null restores the system's.
using IfAddrsGetFn = int (*)(ifaddrs** list);
using IfAddrsFreeFn = void (*)(ifaddrs* list);
void setIfAddrsSource(IfAddrsGetFn get, IfAddrsFreeFn release) noexcept;
}  // namespace seam

}  // namespace vx
