// Card file paths: the chain of 16-bit file identifiers from the master file
// down, as ISO 7816-4 selects them.
//
// A CardPath is a plain value, copied whole. An empty path stands for the
// master file: its last identifier reads as 0x3F00. A path deeper than 16
// identifiers is a programming error that stops the process.
#pragma once

#include <cstdint>

constexpr int CARD_PATH_MAX = 16;
constexpr uint16_t CARD_PATH_MF = 0x3F00;

struct CardPath {
  uint16_t id[CARD_PATH_MAX];  // file identifiers, outermost first
  int32_t length;              // identifiers in use, 0 to 16
  char text[80];               // text form, filled by sc_getPathStr
};

// Sets the path from the identifiers in order, stopping at the first 0; all 0
// gives the empty path. text is not touched.
void sc_initPath(CardPath* path, uint16_t id1 = 0, uint16_t id2 = 0, uint16_t id3 = 0,
                 uint16_t id4 = 0, uint16_t id5 = 0, uint16_t id6 = 0);
// Appends id and returns the new length (the path must hold fewer than 16).
int sc_pushPath(CardPath* path, uint16_t id);
// Removes and returns the last identifier; 0 for an empty path.
uint16_t sc_popPath(CardPath* path);
// The last identifier; 0x3F00 for an empty path.
uint16_t sc_getPathLast(const CardPath* path);
// 1 when both paths have the same identifiers (text is not compared), else 0.
int sc_equPath(const CardPath* a, const CardPath* b);
// Copies the whole record, text included.
void sc_copyPath(CardPath* dst, const CardPath* src);
// Fills text with the identifiers as "%04x" joined by "_" and returns it; an
// empty path gives a shared empty text and leaves text untouched.
const char* sc_getPathStr(CardPath* path);
