// Reader of ".trc" trace files.
#include "trcdecode.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>

namespace trc {
namespace {

uint32_t le(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}

const size_t kCodeBytes[4] = {0, 1, 2, 4};

struct Reader {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  bool take(size_t k, const uint8_t** out) {
    if (n - at < k) return false;
    *out = p + at;
    at += k;
    return true;
  }
};

bool unwrapKey(EVP_PKEY* key, const uint8_t* wrapped, uint8_t* aesKey) {
  bool ok = false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  uint8_t block[512];
  size_t outLen = sizeof block;
  if (ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
      EVP_PKEY_decrypt(ctx, block, &outLen, wrapped, 256) == 1 && outLen == 256 && block[0] == 0 &&
      block[1] == 2) {
    std::memcpy(aesKey, block + 232, 24);
    ok = true;
  }
  OPENSSL_cleanse(block, sizeof block);
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

void decryptCtr(const uint8_t* aesKey, const uint8_t* iv, uint32_t counter, const uint8_t* in, size_t n,
                std::vector<uint8_t>* out) {
  out->assign(in, in + n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_192_ecb(), nullptr, aesKey, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (size_t done = 0; done < n; done += 16, ++counter) {
    uint8_t c[16], s[16];
    std::memcpy(c, iv, 16);
    c[12] ^= uint8_t(counter >> 24);
    c[13] ^= uint8_t(counter >> 16);
    c[14] ^= uint8_t(counter >> 8);
    c[15] ^= uint8_t(counter);
    int outl = 0;
    EVP_EncryptUpdate(ctx, s, &outl, c, 16);
    for (size_t i = 0; i < 16 && done + i < n; ++i) (*out)[done + i] ^= s[i];
  }
  EVP_CIPHER_CTX_free(ctx);
}

unsigned hexValue(const std::string& s, size_t at, size_t digits, bool* ok) {
  unsigned v = 0;
  for (size_t i = 0; i < digits; ++i) {
    char c = at + i < s.size() ? s[at + i] : 'x';
    unsigned d = c >= '0' && c <= '9'   ? unsigned(c - '0')
                 : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                                        : 99;
    if (d == 99) *ok = false;
    v = v * 16 + (d == 99 ? 0 : d);
  }
  return v;
}

}  // namespace

uint64_t Param::number() const {
  uint64_t v = 0;
  for (size_t i = 0; i < value.size() && i < 8; ++i) v |= uint64_t(value[i]) << (8 * i);
  return v;
}

bool decode(const uint8_t* data, size_t size, EVP_PKEY* key, File* out) {
  out->records.clear();
  out->complete = true;
  out->error.clear();
  out->haveKey = false;
  std::map<uint16_t, std::string> strings;
  struct Fn {
    std::string component, name;
    unsigned flags;
  };
  std::map<uint16_t, Fn> functions;
  uint8_t aesKey[24] = {};
  uint8_t iv[16] = {};
  unsigned depth = 0;
  Reader r{data, size};
  while (r.at < size) {
    Record rec;
    rec.offset = r.at;
    const uint8_t* h = nullptr;
    if (!r.take(3, &h)) break;
    rec.kind = h[0];
    rec.type = h[0] >> 4;
    rec.id = uint16_t(le(h + 1, 2));
    const uint8_t* q = nullptr;
    size_t b1 = kCodeBytes[(h[0] >> 2) & 3], b2 = kCodeBytes[h[0] & 3];
    if (!r.take(b1, &q)) break;
    rec.p1 = le(q, b1);
    if (!r.take(b2, &q)) break;
    rec.p2 = le(q, b2);
    if (!r.take(rec.p2, &q)) break;
    rec.payload.assign(q, q + rec.p2);
    rec.depth = depth;
    switch (rec.type) {
      case 0:
        if (rec.id == 1 || rec.id == 2) {  // cycle point or label: a new string section
          strings.clear();
          functions.clear();
          if (rec.id == 2) depth = 0;
        } else if (rec.id == 3 && rec.p2 == 272) {
          std::memcpy(iv, q + 256, 16);
          if (key != nullptr) out->haveKey = unwrapKey(key, q, aesKey);
        }
        break;
      case 1:
        rec.text.assign(rec.payload.begin(), rec.payload.end());
        strings[rec.id] = rec.text;
        break;
      case 2: {
        rec.text.assign(rec.payload.begin(), rec.payload.end());
        Fn fn{strings.count(uint16_t(rec.p1)) ? strings[uint16_t(rec.p1)] : "?", rec.text, 0};
        bool ok = rec.text.size() >= 5 && rec.text[0] == '$';
        size_t at = 5;
        if (ok && rec.text.size() >= 8 && rec.text[5] == '$') {
          bool fok = true;
          unsigned f = hexValue(rec.text, 6, 2, &fok);
          if (fok) {
            fn.flags = f;
            at = 8;
          }
        }
        if (ok) fn.name = rec.text.substr(at);
        functions[rec.id] = fn;
        break;
      }
      case 3:
      case 4:
      case 5: {
        if (rec.type == 4) {
          rec.text = strings.count(rec.id) ? strings[rec.id] : "";
        } else if (rec.id != 0xFFFF && functions.count(rec.id)) {
          rec.component = functions[rec.id].component;
          rec.function = functions[rec.id].name;
          rec.flags = functions[rec.id].flags;
        }
        Reader e{rec.payload.data(), rec.payload.size()};
        while (e.at < e.n) {
          Param p;
          const uint8_t* eh = nullptr;
          if (!e.take(3, &eh)) {
            out->error = "parameter entry cut short";
            break;
          }
          p.display = eh[0] >> 4;
          p.lengthCode = eh[0] & 15;
          p.nameId = uint16_t(le(eh + 1, 2));
          size_t len = p.lengthCode;
          const uint8_t* lp = nullptr;
          if (p.lengthCode == 14) {
            if (!e.take(1, &lp)) break;
            len = lp[0];
          } else if (p.lengthCode == 15) {
            if (!e.take(2, &lp)) break;
            len = le(lp, 2);
          }
          const uint8_t* v = nullptr;
          if (!e.take(len, &v)) {
            out->error = "parameter value cut short";
            break;
          }
          p.value.assign(v, v + len);
          std::string name = p.nameId && strings.count(p.nameId) ? strings[p.nameId] : "";
          bool tok = name.size() >= 3 && name[0] == '$';
          unsigned t = tok ? hexValue(name, 1, 2, &tok) : 0;
          if (tok) {
            p.table = t;
            name = name.substr(3);
          }
          p.name = name;
          if ((p.display == 13 || p.display == 14) && len >= 4) {
            p.counter = le(v, 4);
            if (out->haveKey) {
              decryptCtr(aesKey, iv, p.counter, v + 4, len - 4, &p.plain);
              p.decrypted = true;
            }
          }
          rec.params.push_back(std::move(p));
        }
        if (rec.type == 3) ++depth;
        if (rec.type == 5 && depth > 0) --depth;
        break;
      }
      default:
        out->error = "unknown record type at offset " + std::to_string(rec.offset);
        out->records.push_back(std::move(rec));
        OPENSSL_cleanse(aesKey, sizeof aesKey);
        return false;
    }
    out->records.push_back(std::move(rec));
  }
  OPENSSL_cleanse(aesKey, sizeof aesKey);
  if (r.at < size) {
    out->complete = false;
    out->error = "file ends inside the record at offset " + std::to_string(r.at);
    return false;
  }
  return out->error.empty();
}

bool decodeFile(const std::string& path, EVP_PKEY* key, File* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out->records.clear();
    out->error = "cannot open " + path;
    return false;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return decode(data.data(), data.size(), key, out);
}

EVP_PKEY* loadPrivateKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return k;
}

namespace {

std::string hexBytes(const std::vector<uint8_t>& v) {
  std::string s;
  char b[4];
  for (uint8_t c : v) {
    std::snprintf(b, sizeof b, "%02X", c);
    s += b;
  }
  return s;
}

std::string quoted(const std::vector<uint8_t>& v) {
  std::string s = "\"";
  for (uint8_t c : v) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      s += char(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      s += b;
    }
  }
  return s + "\"";
}

std::string valueText(const Param& p) {
  char b[64];
  switch (p.display) {
    case 0:
      return "null";
    case 1:
      if (p.value.size() == 8)
        std::snprintf(b, sizeof b, "%" PRId64, int64_t(p.number()));
      else
        std::snprintf(b, sizeof b, "%" PRId32, int32_t(uint32_t(p.number())));
      return b;
    case 2:
      return p.number() ? "true" : "false";
    case 3:
      std::snprintf(b, sizeof b, p.value.size() == 8 ? "0x%016" PRIX64 : "0x%08" PRIX64, p.number());
      return b;
    case 6:
      return "{";
    case 7:
      return "}";
    case 8:
      return quoted(p.value);
    case 10:
    case 11: {
      size_t w = p.display == 10 ? 2 : 4;
      std::string s = "[";
      for (size_t i = 0; i + w <= p.value.size(); i += w) {
        std::snprintf(b, sizeof b, "%s0x%0*X", i ? " " : "", int(w * 2), le(p.value.data() + i, w));
        s += b;
      }
      return s + "]";
    }
    case 13:
    case 14:
      if (p.decrypted) return (p.display == 13 ? quoted(p.plain) : hexBytes(p.plain)) + " (secret)";
      std::snprintf(b, sizeof b, "<secret, %zu bytes, block %u>",
                    p.value.size() >= 4 ? p.value.size() - 4 : 0, p.counter);
      return b;
    default:
      return hexBytes(p.value);
  }
}

std::string params(const Record& r) {
  std::string s;
  for (const Param& p : r.params) {
    s += "  ";
    // Appended piece by piece: text + temporary string would insert in front.
    if (p.nameId == 0 && r.type == 5) {
      s += "result";
    } else if (p.name.empty()) {
      s += '#';
      s += std::to_string(p.nameId);
    } else {
      s += p.name;
    }
    if (p.table) {
      s += "[table ";
      s += std::to_string(p.table);
      s += ']';
    }
    s += '=';
    s += valueText(p);
  }
  return s;
}

}  // namespace

std::string format(const File& f) {
  std::string out;
  char b[160];
  for (const Record& r : f.records) {
    std::string indent(size_t(r.depth > 40 ? 40 : r.depth) * 2, ' ');
    std::snprintf(b, sizeof b, "%08zX ", r.offset);
    std::string line = b;
    switch (r.type) {
      case 0:
        if (r.id == 1) {
          line += "-- cycle point";
        } else if (r.id == 2 && r.payload.size() == 24) {
          uint64_t local = uint64_t(le(r.payload.data(), 4)) | uint64_t(le(r.payload.data() + 4, 4)) << 32;
          time_t secs = time_t(local / 10000 / 1000);
          struct tm tm {};
          gmtime_r(&secs, &tm);
          char when[64];
          std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
          std::snprintf(b, sizeof b, "== label %s.%03u local, pid %u, tid %u%s", when,
                        unsigned(local / 10000 % 1000), le(r.payload.data() + 12, 4),
                        le(r.payload.data() + 16, 4),
                        le(r.payload.data() + 20, 4) == 0x72387106 ? "" : " (bad magic)");
          line += b;
        } else if (r.id == 3) {
          line += f.haveKey ? "-- key information (key unwrapped)" : "-- key information";
        } else {
          line += "-- control " + std::to_string(r.id);
        }
        break;
      case 1:
        line += "   string " + std::to_string(r.id) + " " + quoted(r.payload);
        break;
      case 2:
        line += "   function " + std::to_string(r.id) + " " + quoted(r.payload);
        break;
      case 3:
      case 5: {
        std::string fn = r.id == 0xFFFF ? "(earlier function)" : r.component + " " + r.function;
        std::snprintf(b, sizeof b, " +%ums", r.p1);
        line += indent + (r.type == 3 ? "> " : "< ") + fn + b + params(r);
        break;
      }
      case 4:
        std::snprintf(b, sizeof b, " +%ums", r.p1);
        line += indent + "  " + quoted(std::vector<uint8_t>(r.text.begin(), r.text.end())) + b + params(r);
        break;
    }
    out += line + "\n";
  }
  if (!f.error.empty()) out += "!! " + f.error + "\n";
  return out;
}

}  // namespace trc
