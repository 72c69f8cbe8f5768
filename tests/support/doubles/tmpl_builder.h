// A template built attribute by attribute for engine-level tests: booleans,
// numbers and byte values, each held by the template itself.
#pragma once

#include <cstring>
#include <string>

#include "PKCS11/PkcsTemplate.h"
#include "support/doubles/card_slot.h"

namespace vxtest {

struct Tmpl {
  TemplateHolder h;
  Template* t() { return &h.t; }
  Tmpl& b(CK_ATTRIBUTE_TYPE type, bool v) {
    tAddValue(&h.t, type, v ? CK_TRUE : CK_FALSE);
    return *this;
  }
  Tmpl& n(CK_ATTRIBUTE_TYPE type, uint32_t v) {
    tAddValue(&h.t, type, v);
    return *this;
  }
  Tmpl& s(CK_ATTRIBUTE_TYPE type, const Bytes& v) {
    TemplateAttr* a = nullptr;
    tAddAllocAttr(&h.t, type, int32_t(v.size()), &a);
    if (!v.empty()) std::memcpy(a->data, v.data(), v.size());
    return *this;
  }
  Tmpl& s(CK_ATTRIBUTE_TYPE type, const std::string& v) { return s(type, Bytes(v.begin(), v.end())); }
};

}  // namespace vxtest
