// Card file paths.
#include "TOOL/cardPath.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Builds, changes, compares and prints paths held in records the caller owns. sc_initPath gives a
// record its first valid length; the functions that read a length check it first and stop the
// process when it is out of range. The text form is made on request inside the record, so it goes
// stale when the path changes afterwards.
[[noreturn]] void pathAssertionFailed(const char* expr, int line) {
  std::fprintf(stderr, "Varnex: assertion failed: %s (cardPath.cpp:%d)\n", expr, line);
  std::abort();
}

#define PATH_ASSERT(e) ((e) ? (void)0 : pathAssertionFailed(#e, __LINE__))

// A path's depth outside 0..16 means a record was overwritten; stop rather
// than read or write past the identifiers.
#define PATH_CHECK_DEPTH(path) PATH_ASSERT((path)->length >= 0 && (path)->length <= 16)

const char kEmptyText[] = "";

}  // namespace

void sc_initPath(CardPath* path, uint16_t id1, uint16_t id2, uint16_t id3, uint16_t id4,
                 uint16_t id5, uint16_t id6) {
  const uint16_t ids[6] = {id1, id2, id3, id4, id5, id6};
  path->length = 0;
  for (uint16_t id : ids) {
    if (id == 0) break;
    path->id[path->length++] = id;
  }
}

int sc_pushPath(CardPath* path, uint16_t id) {
  PATH_CHECK_DEPTH(path);
  // A depth of 16 passes the range check but leaves no free slot, so pushing needs this stricter
  // test.
  PATH_ASSERT(path->length<16);
  path->id[path->length++] = id;
  return path->length;
}

uint16_t sc_popPath(CardPath* path) {
  PATH_CHECK_DEPTH(path);
  if (path->length == 0) return 0;
  return path->id[--path->length];
}

uint16_t sc_getPathLast(const CardPath* path) {
  PATH_CHECK_DEPTH(path);
  return path->length == 0 ? CARD_PATH_MF : path->id[path->length - 1];
}

int sc_equPath(const CardPath* a, const CardPath* b) {
  PATH_CHECK_DEPTH(a);
  PATH_CHECK_DEPTH(b);
  if (a->length != b->length) return 0;
  return std::memcmp(a->id, b->id, sizeof(uint16_t) * static_cast<size_t>(a->length)) == 0 ? 1 : 0;
}

void sc_copyPath(CardPath* dst, const CardPath* src) {
  // memcpy must not get overlapping blocks, so copying a path onto itself is skipped.
  if (dst != src) std::memcpy(dst, src, sizeof(CardPath));
}

const char* sc_getPathStr(CardPath* path) {
  PATH_CHECK_DEPTH(path);
  if (path->length == 0) return kEmptyText;
  static const char kHex[] = "0123456789abcdef";
  // The deepest path fits exactly: 16 identifiers of 4 digits, 15 underscores and the terminator
  // take 64 + 15 + 1 = 80 bytes.
  char* o = path->text;
  for (int i = 0; i < path->length; ++i) {
    if (i > 0) *o++ = '_';
    uint16_t id = path->id[i];
    for (int shift = 12; shift >= 0; shift -= 4) *o++ = kHex[(id >> shift) & 0xF];
  }
  *o = 0;
  return path->text;
}
