// Fuzz target of the configuration file format: any bytes as a file image,
// looked up and edited with a few section and key names. A key that was set
// must read back with its value, and an edit never loses another section.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "PROPERTY/ini.h"

namespace {

const char* const kSections[] = {"GENERAL", "pq", "SoftwarvIvizus", "Init", "S"};
const char* const kKeys[] = {"PcscSlots", "PQMINLEN", "FileName(slot0)", "A", "HMAC-SHA1"};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Every line of the image parses within its bounds.
  for (size_t pos = 0; pos < text.size();) {
    vx::ini::Line line = vx::ini::readLine(text, pos);
    check(line.start == pos && line.stop <= line.next && line.next <= text.size() && line.next > pos);
    if (line.kind != vx::ini::Line::kIgnored) {
      check(line.name.data() >= text.data() + line.start);
      check(line.name.data() + line.name.size() <= text.data() + line.stop);
    }
    pos = line.next;
  }

  uint8_t pick = size > 0 ? data[size - 1] : 0;
  std::string_view section = kSections[pick % 5];
  std::string_view key = kKeys[(pick / 5) % 5];

  vx::ini::Line found;
  bool had = vx::ini::find(text, section, &key, found);
  if (had) check(vx::ini::sameName(found.name, key));

  std::string edited = vx::ini::setKey(text, section, key, "fuzz value");
  vx::ini::Line after;
  check(vx::ini::find(edited, section, &key, after));
  check(after.value == "fuzz value");
  // Other sections keep their first key lines.
  for (const char* other : kSections) {
    if (vx::ini::sameName(other, section)) continue;
    for (const char* k : kKeys) {
      std::string_view kv(k);
      vx::ini::Line a, b;
      bool before = vx::ini::find(text, other, &kv, a);
      bool now = vx::ini::find(edited, other, &kv, b);
      check(before == now);
      if (before) check(a.value == b.value);
    }
  }

  bool removed = false;
  std::string without = vx::ini::removeKey(edited, section, key, removed);
  check(removed);
  check(without.size() < edited.size());
  return 0;
}
