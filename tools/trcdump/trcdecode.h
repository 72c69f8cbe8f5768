// Reader of ".trc" trace files: splits a file into its records, resolves the
// string ids, parses parameter entries and, given the private key that
// matches the module's trace key, decrypts secret parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace trc {

struct Param {
  unsigned display = 0;     // display type (high nibble of the entry's first byte)
  unsigned lengthCode = 0;  // low nibble
  uint16_t nameId = 0;
  std::string name;            // resolved name without the value-table prefix
  unsigned table = 0;          // value table of a "$tt" name, else 0
  std::vector<uint8_t> value;  // raw value bytes (for secrets: counter + ciphertext)
  uint32_t counter = 0;        // secrets: the first counter block number
  bool decrypted = false;      // secrets: plain holds the plaintext
  std::vector<uint8_t> plain;
  uint64_t number() const;  // value as a little-endian number (up to 8 bytes)
};

struct Record {
  size_t offset = 0;
  unsigned kind = 0;  // the whole kind byte
  unsigned type = 0;
  uint16_t id = 0;
  uint32_t p1 = 0;
  uint32_t p2 = 0;
  std::vector<uint8_t> payload;
  // Resolved: a definition's text; an enter or leave record's component and
  // function (empty for id 0xFFFF); an output record's message.
  std::string text;
  std::string component;
  std::string function;
  unsigned flags = 0;  // the flags byte of a function definition
  std::vector<Param> params;
  unsigned depth = 0;  // nesting before the record
};

struct File {
  std::vector<Record> records;
  bool complete = true;  // false when the data ends inside a record
  std::string error;
  bool haveKey = false;  // the file key was unwrapped
};

// Decodes data; key may be null (secrets stay encrypted). Returns false when
// the data is not a well-formed trace (the records read so far are kept).
bool decode(const uint8_t* data, size_t size, EVP_PKEY* key, File* out);
bool decodeFile(const std::string& path, EVP_PKEY* key, File* out);
// Reads a PEM private key; null when it cannot be read.
EVP_PKEY* loadPrivateKey(const std::string& path);
// The file as text, one line per record, nested by function depth.
std::string format(const File& f);

}  // namespace trc
