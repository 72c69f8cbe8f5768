// Fuzz target of the PKCS#12 parser: the input parsed with the seed files'
// password, with the empty password, and without a result (structure only).
// Every certificate returned must be a copy that x509_whole accepts, and the
// stored key lengths must stay inside their fields.
#include <cstddef>
#include <cstdint>

#include "asn1/x509.h"
#include "varnex/vxasn1.h"
#include "varnex/vxtool.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void run(const uint8_t* data, size_t size, const char* pass, unsigned long passLen) {
  PfxData* r = nullptr;
  if (!vxPFXParse(data, size, pass, passLen, &r)) {
    check(r == nullptr);
    return;
  }
  check(r != nullptr);
  check(r->modulusLen <= sizeof r->modulus && r->privateExponentLen <= sizeof r->privateExponent &&
        r->publicExponentLen <= sizeof r->publicExponent && r->prime1Len <= sizeof r->prime1 &&
        r->coefficientLen <= sizeof r->coefficient);
  for (const PfxCertNode* n = r->certList; n != nullptr; n = n->next) {
    X509View view;
    check(x509_whole(n->data, n->length, &view) == 1);
    check(n->extra <= 1);
  }
  vxPFXFree(r);
  check(r->certList == nullptr);
  vxFreeMemory(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (data == nullptr) return 0;
  vxPFXParse(data, size, nullptr, 0, nullptr);
  run(data, size, "secret", 6);
  run(data, size, "", 0);
  return 0;
}
