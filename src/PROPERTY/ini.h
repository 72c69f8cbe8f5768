// The ini text format of the configuration files: line splitting, the syntax
// of a line, finding a key in a section and the edits that set or remove one
// key line. Works on an in-memory image of a whole file; never reads past it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vx::ini {

struct Line {
  enum Kind { kIgnored, kSection, kKey };
  size_t start = 0;  // first byte of the line
  size_t stop = 0;   // first byte after the line's text (where its line end starts)
  size_t next = 0;   // first byte of the following line
  Kind kind = kIgnored;
  std::string_view name;   // section name or key name
  std::string_view value;  // the value of a key line
};

// Reads the line that starts at pos (pos < text.size()) and parses it.
// A line ends at the first CR or LF; CR LF and LF CR count as one line end.
Line readLine(std::string_view text, size_t pos);

// Names match without regard to ASCII letter case.
bool sameName(std::string_view a, std::string_view b);

// Finds the header of `section` (key null) or the key line `*key` inside the
// first section of that name. Keys before the first header are never found.
bool find(std::string_view text, std::string_view section, const std::string_view* key, Line& out);

// A new image with `key = value` set in `section`: an existing key line is
// replaced in place, a new key goes first in its section, a missing section
// is added at the end. New lines end in LF. Throws std::bad_alloc.
std::string setKey(std::string_view text, std::string_view section, std::string_view key,
                   std::string_view value);

// A new image without the key line (and its line end); `removed` tells
// whether there was one. Throws std::bad_alloc.
std::string removeKey(std::string_view text, std::string_view section, std::string_view key, bool& removed);

}  // namespace vx::ini
