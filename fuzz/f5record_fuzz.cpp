// Fuzz target of the format5 object record parser: any bytes as the record
// of an object class on either card kind. A record that passes the
// consistency check must have every field inside it, a merge with an empty
// template must give back the same bytes, and a merge that replaces one
// field must again be consistent.
//
// Input: one selector byte (bits 0-2 the class, bit 3 CardOS), then the
// record.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FORMAT5/f5record.h"
#include "PKCS11/PkcsTemplate.h"
#include "varnex/vxtool.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int cls = data[0] & 7;
  const int cardos = (data[0] >> 3) & 1;
  const Format5Field* kind = format5KindTable(cls, cardos);
  if (kind == nullptr) return 0;
  const uint8_t* rec = data + 1;
  const size_t len = size - 1;
  const bool ok = format5RecordConsistent(kind, rec, len, cardos);
  for (const Format5Field* f = kind; f->size != 0; ++f) {
    Format5FieldView v{};
    const int found = format5RecordFind(kind, rec, len, cardos, f->type, &v);
    check(found == (ok ? 1 : -1));
    if (found == 1) check(v.offset <= v.valueOffset && v.valueOffset + v.valueLength == v.end && v.end <= len);
  }
  Template empty;
  tInit(&empty);
  uint8_t* out = nullptr;
  size_t outLen = 0;
  const CK_RV rv = format5RecordUpdate(kind, &empty, rec, len, cardos, &out, &outLen);
  check((rv == CKR_OK) == ok);
  if (rv == CKR_OK) {
    check(outLen == len && (len == 0 || std::memcmp(out, rec, len) == 0));
    vxFreeMemory(out);
    // Replacing the label (every kind has one) keeps the record consistent.
    Template t;
    tInit(&t);
    const uint8_t label[300] = {0x41};
    const size_t labelLen = len % sizeof label;
    if (tAddAttr(&t, CKA_LABEL, label, int32_t(labelLen), nullptr) == CKR_OK) {
      out = nullptr;
      if (format5RecordUpdate(kind, &t, rec, len, cardos, &out, &outLen) == CKR_OK) {
        check(format5RecordConsistent(kind, out, outLen, cardos));
        Format5FieldView v{};
        check(format5RecordFind(kind, out, outLen, cardos, CKA_LABEL, &v) == 1 && v.valueLength == labelLen);
        vxFreeMemory(out);
      }
    }
    tFree(&t);
  }
  return 0;
}
