// Bounded text routines and minimal big-endian integers.
//
// Texts are byte strings ending in a zero byte unless a length is given. Case
// handling maps the ASCII letters only, whatever the process locale is, so
// that names compare the same way in every program that loads the module.
// Every routine is reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Texts ------------------------------------------------------------------

// The index of the first zero byte among the first n bytes, else n.
size_t std_strnlen(const char* s, size_t n);
// The first / last occurrence of c in s (the terminator included, as strchr),
// or null.
char* std_strchr(const char* s, int c);
char* std_strrchr(const char* s, int c);
// Copies at most size - 1 bytes of src and always terminates what was copied;
// size 0 writes nothing. Returns dst.
char* std_strcpyn(char* dst, const char* src, size_t size);
// Appends at most size - strlen(dst) - 1 bytes of src and always terminates;
// nothing is written when no room is left (dst holds no terminator within
// size, or it fills size - 1 bytes). Returns dst.
char* std_strcatn(char* dst, const char* src, size_t size);
// Lower- / upper-cases the ASCII letters of s in place; other bytes (and every
// byte from 0x80 up) stay as they are. Returns s.
char* std_strlwr(char* s);
char* std_strupr(char* s);
// Case-insensitive comparison of two texts (ASCII letters): < 0, 0 or > 0.
int std_stricmp(const char* a, const char* b);
// Compares n bytes after upper-casing each: 0 when equal, else the difference
// of the first unequal pair of upper-cased bytes (as unsigned bytes).
int std_memicmp(const void* a, const void* b, size_t n);
// vsnprintf bounded by size, always terminated when size > 0. Returns what
// vsnprintf returns (the length the full text would have, or < 0).
int std_sprintfn(char* dst, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// ---- Big-endian numbers -----------------------------------------------------
// A minimal number has no leading zero bytes.

// The number of significant bytes of v: 0 for 0, else 1 to 4.
int ee_Size(uint32_t v);
// Fills the field with zeros and writes v's significant bytes big-endian at
// its end. A field shorter than v's significant bytes receives v's low bytes.
void ee_Save(unsigned char* field, size_t fieldLength, uint32_t v);
// The number held in the field after its leading zero bytes; 0 when no
// significant byte is left or more than four are.
uint32_t ee_Read(const unsigned char* field, size_t fieldLength);
// The length of the buffer without its leading zero bytes (0 when all zero).
size_t ee_BufSize(const unsigned char* buf, size_t length);
// 1 when the two numbers are equal after their leading zero bytes, else 0.
int equBigInt(const unsigned char* a, size_t aLength, const unsigned char* b, size_t bLength);
