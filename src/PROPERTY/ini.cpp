// Ini text format of the configuration files (see ini.h).
#include "PROPERTY/ini.h"

namespace vx::ini {
namespace {

// Control characters and the space count as blank. The cast keeps bytes from 0x80 up, which are
// negative where char is signed, from being taken for blanks.
bool isBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Puts `line` and an LF at `place`. At the end of a buffer whose last line has
// no line end, an LF goes in front so that the new line stands on its own.
void insertLine(std::string& text, size_t place, std::string_view line) {
  std::string piece;
  piece.reserve(line.size() + 2);
  if (place == text.size() && !text.empty() && !isLineEnd(text.back())) piece.push_back('\n');
  piece.append(line);
  piece.push_back('\n');
  text.insert(place, piece);
}

}  // namespace

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// name and value are views into text, so they last only as long as it does. A line that does not
// parse stays kIgnored but still has its three offsets.
Line readLine(std::string_view text, size_t pos) {
  Line line;
  line.start = pos;
  size_t stop = pos;
  while (stop < text.size() && !isLineEnd(text[stop])) ++stop;
  line.stop = stop;
  size_t next = stop;
  if (next < text.size()) {
    char first = text[next++];
    // The second byte joins the line end only if it differs from the first: CR LF is one line end,
    // while LF LF ends two lines, the second one empty.
    if (next < text.size() && isLineEnd(text[next]) && text[next] != first) ++next;
  }
  line.next = next;

  std::string_view body = trim(text.substr(pos, stop - pos));
  // The last semicolon starts the comment: `k = a;b ; note` gives `a;b`, but `k = a;b` gives `a`.
  size_t semi = body.rfind(';');
  if (semi != std::string_view::npos) body = trim(body.substr(0, semi));
  if (body.empty()) return line;

  if (body.front() == '[') {
    if (body.size() < 2 || body.back() != ']') return line;
    std::string_view name = trim(body.substr(1, body.size() - 2));
    if (name.empty()) return line;
    line.kind = Line::kSection;
    line.name = name;
    return line;
  }
  // The first equals sign splits the line, so a value may itself contain one: `k = a=b` gives
  // `a=b`.
  size_t eq = body.find('=');
  if (eq == std::string_view::npos) return line;
  line.kind = Line::kKey;
  line.name = trim(body.substr(0, eq));
  line.value = trim(body.substr(eq + 1));
  return line;
}

bool find(std::string_view text, std::string_view section, const std::string_view* key, Line& out) {
  bool inSection = false;
  for (size_t pos = 0; pos < text.size();) {
    Line line = readLine(text, pos);
    pos = line.next;
    if (line.kind == Line::kSection) {
      // The next header of any name ends the search, so a repeated section with the same name is
      // not looked at.
      if (inSection) return false;
      if (sameName(line.name, section)) {
        if (key == nullptr) {
          out = line;
          return true;
        }
        inSection = true;
      }
    } else if (line.kind == Line::kKey && inSection && sameName(line.name, *key)) {
      out = line;
      return true;
    }
  }
  return false;
}

std::string setKey(std::string_view text, std::string_view section, std::string_view key,
                   std::string_view value) {
  std::string entry;
  entry.reserve(key.size() + 3 + value.size());
  entry.append(key).append(" = ").append(value);

  std::string result(text);
  Line header;
  if (!find(text, section, nullptr, header)) {
    std::string head;
    head.reserve(section.size() + 2);
    head.append("[").append(section).append("]");
    insertLine(result, result.size(), head);
    insertLine(result, result.size(), entry);
    return result;
  }
  Line old;
  if (find(text, section, &key, old)) {
    // The offsets come from text but fit result, which is still an identical copy. The line end
    // goes too, because insertLine brings its own.
    result.erase(old.start, old.next - old.start);
    insertLine(result, old.start, entry);
  } else {
    // If the header is the last line and has no line end, header.next is the end of the text and
    // insertLine first closes the header with an LF.
    insertLine(result, header.next, entry);
  }
  return result;
}

std::string removeKey(std::string_view text, std::string_view section, std::string_view key, bool& removed) {
  std::string result(text);
  Line old;
  removed = find(text, section, &key, old);
  if (removed) result.erase(old.start, old.next - old.start);
  return result;
}

}  // namespace vx::ini
