// The applet command set: one function per command (see vxj.h). Each builds
// its command in an ApduBuffer, sends it through vxj_apduSend and takes the
// answer apart. The ApduBuffer wipes itself at the end of every function.
//
// In a format's dry run vxj_apduSend sends nothing and reports success; the
// commands then leave their outputs as they were.
#include <cstring>

#include "PKCS11/pkcs.h"
#include "TOOL/strings.h"
#include "TOOL/trace.h"
#include "card/vxj.h"
#include "card/vxjkeys.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace {

// Encodes typed arguments as tagged fields of a card command and decodes the tagged or raw answer
// into the caller's buffers. Shared helpers trim the condition arrays and build the RSA template,
// so commands that use them encode alike. Given keys go to the transport, which protects the same
// buffer in place; format, erase and applet key change travel without keys and end with their own
// MAC instead. Le holds the expected length before a send and the received length after it, so a
// dry run has to be caught before an answer is read.
constexpr const char* kComponent = "javaApplet";

// Length of an access-condition array without its trailing FF bytes, at
// least 1.
int acLength(const uint8_t* ac) noexcept {
  // Scans back from the eighth byte, so an FF between other values stays: 01 FF 03 followed by
  // five FF gives 3. An array of eight FF gives 1, and the card still receives one explicit FF.
  int n = 8;
  while (n > 1 && ac[n - 1] == 0xFF) --n;
  return n;
}

// Length of a secure-messaging array without its trailing 00 bytes, at
// least 1.
int smLength(const uint8_t* sm) noexcept {
  // Same scan over sixteen bytes with 00 as the filler: 00 02 and fourteen zeros give 2, because
  // the leading zero has a position to keep. All zeros give 1.
  int n = 16;
  while (n > 1 && sm[n - 1] == 0x00) --n;
  return n;
}

// Needs a non-null array of eight bytes; the commands check ac before they come here. The card
// reports conditions under the same tag 04, which vxj_SELECT_FILE and vxj_GET_TEST_OBJECT_INFO
// read back.
void addAc(ApduBuffer* buf, const uint8_t* ac) noexcept { apduAddTag(buf, 0x04, ac, acLength(ac)); }

void addSm(ApduBuffer* buf, const uint8_t* sm) noexcept {
  // Null leaves the tag out altogether, which differs from an all-zero array: that one is sent as
  // a single 00 byte.
  if (sm != nullptr) apduAddTag(buf, 0x05, sm, smLength(sm));
}

// Answers of GET DATA and GET VOLATILE DATA: one TLV with a one-byte length.
unsigned long copyOneTlv(const ApduBuffer& buf, uint8_t* output, int* length) noexcept {
  // An answer shorter than a tag and a length byte has no value to take. An answer of exactly two
  // bytes is valid and gives length 0.
  if (buf.Le < 2) return VX_E_GENERIC;
  // The value size comes from the received length, not from the TLV's own length byte: 10 bytes
  // received give 8 bytes of value.
  const int n = buf.Le - 2;
  // On entry *length is the capacity of output. When the value does not fit, both output and
  // *length stay as they were, so the caller does not learn the needed size.
  if (n > *length) return VX_E_BAD_LENGTH;
  if (n > 0) std::memcpy(output, buf.data + 2, size_t(n));
  *length = n;
  return 0;
}

// The body shared by CREATE RSA KEY and GENERATE KEY PAIR.
void addRsaKeyTemplate(ApduBuffer* buf, uint8_t id, const uint8_t* ac, const uint8_t* sm, int bits,
                       uint32_t exponent) noexcept {
  // Tag 18 gives the kind of object: 03 here for RSA keys, 00 in the test objects and 01 in the
  // secure-messaging objects.
  apduAddTagByte(buf, 0x18, 0x03);
  apduAddTagByte(buf, 0x19, id);
  // The size is sent only as one of two codes: up to 1024 bits gives 05 03 00, anything larger
  // gives 05 07 00. The codes differ in bit 04 of the second byte, which is the bit
  // vxj_GET_PUB_KEY_SIZE tests later, so both places must change together.
  const uint8_t type[3] = {0x05, uint8_t(bits <= 1024 ? 0x03 : 0x07), 0x00};
  apduAddTag(buf, 0x1A, type, 3);
  addAc(buf, ac);
  addSm(buf, sm);
  // Zero means that the caller names no exponent: tag 28 is left out and the choice stays with the
  // card.
  if (exponent != 0) {
    uint8_t e[4];
    const int n = ee_Size(exponent);
    ee_Save(e, sizeof e, exponent);
    // The number is right-aligned in the four bytes, so its significant part is the last n. For
    // 65537, stored as 00 01 00 01 with n = 3, the field starts at e + 1 and carries 01 00 01.
    apduAddTag(buf, 0x28, e + 4 - n, n);
  }
}

// The caller makes the trace object and passes it in, so the log shows the name of the public
// command. Beyond that the two commands differ only in ins.
unsigned long rsaKeyCommand(vx::Trace& t, CardContext* ctx, const AppletSmKeys* keys, uint8_t ins, uint8_t id,
                            const uint8_t* ac, const uint8_t* sm, int bits, uint32_t exponent) noexcept {
  t.ptr("context", ctx).ptr("keys", keys).hex("id", id).buf("ac", ac, ac ? 8 : 0).buf("sm", sm, sm ? 16 : 0);
  t.num("bits", uint32_t(bits)).hex("exponent", exponent).enter();
  // bits is checked only for being positive, since it merely selects a type code. sm may be null,
  // and then no secure-messaging field is sent.
  if (ctx == nullptr || ac == nullptr || bits <= 0) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x80, ins, 0x00, 0x00, 0);
  addRsaKeyTemplate(&buf, id, ac, sm, bits, exponent);
  return t.leave(vxj_apduSend(ctx, keys, &buf));
}

}  // namespace

// ---- Files --------------------------------------------------------------------

unsigned long vxj_DIRECTORY(CardContext* ctx, uint8_t mode, uint16_t** list, int* count) noexcept {
  vx::Trace t(kComponent, "vxj_DIRECTORY");
  t.ptr("context", ctx).num("mode", mode).ptr("list", list).ptr("count", count).enter();
  // The output pointers are checked before the context so that both can be cleared first: any
  // later failure leaves the caller with a null list and a count of 0.
  if (list == nullptr || count == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  *list = nullptr;
  *count = 0;
  if (ctx == nullptr) return t.leave(VX_E_BAD_ARGUMENT);

  // ids owns the pages gathered so far and n counts them. On success the block passes to the
  // caller, who has to free it; on each error path it is freed here.
  uint16_t* ids = nullptr;
  int n = 0;
  // Each round asks for the ids from index n on. A round that goes on has added at least one id,
  // and the total is capped at 65535, so the loop ends even if the card keeps announcing more.
  for (;;) {
    // A new buffer for each page: the answer replaces the command in the same memory, so the next
    // request has to be built from scratch.
    ApduBuffer buf;
    apduInit(&buf, 0x80, 0x01, mode, 0x00, APDU_LE_MAX);
    apduAddTagWord(&buf, 0x09, uint16_t(n));
    unsigned long rv = vxj_apduSend(ctx, nullptr, &buf);
    // A failed page drops the earlier ones too; the caller never gets a partial listing together
    // with an error.
    if (rv != 0) {
      vxFreeMemory(ids);
      return t.leave(rv);
    }
    // The dry run accounts for one page request, as the number of pages is known only from real
    // answers. It ends in success with an empty list.
    if (ctx->dryRun) break;
    const uint8_t* v = nullptr;
    int len = 0;
    // A missing, empty or odd-sized id list ends the listing with success and keeps the pages
    // already read. An empty directory therefore returns a null list with count 0.
    if (!findTlv(&buf, 0x0A, 0, &v, &len) || len == 0 || len % 2 != 0) break;
    const int add = len / 2;
    // The start index of the next page is 16 bits: a listing that claims
    // more ids than it can address is not a listing of a real directory.
    if (n + add > 0xFFFF) {
      vxFreeMemory(ids);
      t.out("directory listing too long");
      return t.leave(VX_E_GENERIC);
    }
    // The list grows by allocating a larger block, copying and freeing the old one. ids keeps
    // pointing to the old block until the new one exists, so running out of memory leaks nothing.
    auto* grown = static_cast<uint16_t*>(vxAllocateMemory(long(n + add) * long(sizeof(uint16_t))));
    if (grown == nullptr) {
      vxFreeMemory(ids);
      return t.leave(VX_E_NO_MEMORY);
    }
    if (n > 0) std::memcpy(grown, ids, size_t(n) * sizeof(uint16_t));
    vxFreeMemory(ids);
    ids = grown;
    // Ids arrive high byte first: 3F 00 becomes 0x3F00. v points into buf, so the ids must be
    // copied out before the round ends.
    for (int i = 0; i < add; ++i) ids[n + i] = uint16_t((v[2 * i] << 8) | v[2 * i + 1]);
    n += add;
    const uint8_t* more = nullptr;
    // Another page is fetched only if tag 0B is present with a single non-zero byte; without the
    // tag this page counts as the last.
    if (!findTlv(&buf, 0x0B, 1, &more, nullptr) || more[0] == 0) break;
  }
  *list = ids;
  *count = n;
  t.leaving().num("count", uint32_t(n));
  return t.leave(0UL);
}

unsigned long vxj_CREATE_FILE(CardContext* ctx, const AppletSmKeys* keys, uint8_t type, uint16_t id, uint16_t size,
                              const uint8_t* ac, const uint8_t* sm, const uint8_t* data, int dataLength) noexcept {
  vx::Trace t(kComponent, "vxj_CREATE_FILE");
  t.ptr("context", ctx).ptr("keys", keys).num("type", type).hex("id", id).num("size", size);
  t.buf("ac", ac, ac ? 8 : 0).buf("sm", sm, sm ? 16 : 0).secret("data", data, data ? uint32_t(dataLength) : 0);
  t.enter();
  // Initial content may be shorter than the file but not longer: with size 100, a dataLength from
  // 0 to 100 is accepted. data may be null only when dataLength is 0.
  if (ctx == nullptr || ac == nullptr || dataLength < 0 || (dataLength > 0 && data == nullptr) ||
      dataLength > size)
    return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x16, 0x01, 0x00, 0);
  apduAddTagByte(&buf, 0x01, type);
  apduAddTagWord(&buf, 0x02, id);
  apduAddTagWord(&buf, 0x03, size);
  addAc(&buf, ac);
  addSm(&buf, sm);
  // Without initial content tag 10 is left out rather than sent empty.
  if (dataLength > 0) apduAddLongTag(&buf, 0x10, data, dataLength);
  return t.leave(vxj_apduSend(ctx, keys, &buf));
}

unsigned long vxj_DELETE_FILE(CardContext* ctx, const AppletSmKeys* keys, uint16_t fileId) noexcept {
  vx::Trace t(kComponent, "vxj_DELETE_FILE");
  t.ptr("context", ctx).ptr("keys", keys).hex("fileId", fileId).enter();
  if (ctx == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  // Class 00 marks the standard interindustry commands, while the applet's own commands use 80.
  // This one takes the file id as bare data with no tag around it.
  apduInit(&buf, 0x00, 0xE4, 0x00, 0x00, 0);
  apduAddWord(&buf, fileId);
  return t.leave(vxj_apduSend(ctx, keys, &buf));
}

unsigned long vxj_RESIZE_BINARY(CardContext* ctx, const AppletSmKeys* keys, uint16_t size) noexcept {
  vx::Trace t(kComponent, "vxj_RESIZE_BINARY");
  t.ptr("context", ctx).ptr("keys", keys).num("size", size).enter();
  if (ctx == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  // The command carries no file id, so the caller must have selected the file beforehand; reading,
  // updating and changing a file's conditions work the same way.
  apduInit(&buf, 0x80, 0x1A, 0x01, 0x00, 0);
  apduAddTagWord(&buf, 0x03, size);
  return t.leave(vxj_apduSend(ctx, keys, &buf));
}

unsigned long vxj_UPDATE_BINARY(CardContext* ctx, const AppletSmKeys* keys, uint16_t offset, const uint8_t* data,
                                int length) noexcept {
  vx::Trace t(kComponent, "vxj_UPDATE_BINARY");
  t.ptr("context", ctx).ptr("keys", keys).num("offset", offset).secret("data", data, data ? uint32_t(length) : 0);
  t.enter();
  // A zero length is accepted, even with null data, and still sends a command with an empty data
  // field. vxj_WRITE returns earlier and sends nothing in that case.
  if (ctx == nullptr || length < 0 || (data == nullptr && length != 0)) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x15, 0x00, 0x00, 0);
  apduAddTagWord(&buf, 0x0E, offset);
  // Everything goes into one command. Data longer than VXJ_IO_PIECE belongs in vxj_WRITE, which
  // splits it.
  apduAddLongTag(&buf, 0x10, data, length);
  return t.leave(vxj_apduSend(ctx, keys, &buf));
}

unsigned long vxj_READ_BINARY(CardContext* ctx, const AppletSmKeys* keys, uint16_t offset, uint8_t* output,
                              int length) noexcept {
  vx::Trace t(kComponent, "vxj_READ_BINARY");
  t.ptr("context", ctx).ptr("keys", keys).num("offset", offset).num("length", uint32_t(length)).enter();
  if (ctx == nullptr || output == nullptr || length <= 0 || length > 65536) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  // The content comes back raw, without a TLV, so the expected length is exactly the number of
  // bytes wanted.
  apduInit(&buf, 0x80, 0x18, 0x00, 0x00, length);
  apduAddTagWord(&buf, 0x0E, offset);
  unsigned long rv = vxj_apduSend(ctx, keys, &buf);
  // In a dry run Le still holds the requested length and data still holds the command. Going on
  // would pass the length check below and copy command bytes into output.
  if (rv != 0 || ctx->dryRun) return t.leave(rv);
  // An answer of another length than asked (the end of the file, or a card
  // that sends more) is not the data the caller wanted.
  if (buf.Le != length) {
    t.num("received", uint32_t(buf.Le)).out("short or long read");
    return t.leave(VX_E_BAD_LENGTH);
  }
  std::memcpy(output, buf.data, size_t(length));
  t.leaving().secret("output", output, uint32_t(length));
  return t.leave(0UL);
}

unsigned long vxj_READ(CardContext* ctx, const AppletSmKeys* keys, uint32_t offset, uint8_t* output,
                       int length) noexcept {
  vx::Trace t(kComponent, "vxj_READ");
  t.ptr("context", ctx).ptr("keys", keys).num("offset", offset).num("length", uint32_t(length)).enter();
  // Nothing to read is a success before any pointer is looked at, so a null context or output is
  // accepted here.
  if (length == 0) return t.leave(0UL);
  // The sum is made in 64 bits because a large 32-bit offset would wrap around and pass. Offset
  // 0xFF00 with length 0x100 gives exactly 0x10000 and is allowed, as the last byte is at 0xFFFF.
  if (ctx == nullptr || output == nullptr || length < 0 || offset + uint64_t(length) > 0x10000)
    return t.leave(VX_E_BAD_ARGUMENT);
  for (int done = 0; done < length;) {
    const int piece = length - done < VXJ_IO_PIECE ? length - done : VXJ_IO_PIECE;
    // The cast to 16 bits loses nothing, since offset + done stays below 0x10000 after the check
    // above.
    unsigned long rv = vxj_READ_BINARY(ctx, keys, uint16_t(offset + uint32_t(done)), output + done, piece);
    // Pieces read before the failure stay in output, so its content counts only when the whole
    // call succeeds.
    if (rv != 0) return t.leave(rv);
    done += piece;
  }
  return t.leave(0UL);
}

unsigned long vxj_WRITE(CardContext* ctx, const AppletSmKeys* keys, uint32_t offset, const uint8_t* data,
                        int length) noexcept {
  vx::Trace t(kComponent, "vxj_WRITE");
  t.ptr("context", ctx).ptr("keys", keys).num("offset", offset).num("length", uint32_t(length)).enter();
  if (length == 0) return t.leave(0UL);
  // The same range rule as in vxj_READ: the last byte written must be at 0xFFFF or below, so each
  // piece has a start that fits 16 bits.
  if (ctx == nullptr || data == nullptr || length < 0 || offset + uint64_t(length) > 0x10000)
    return t.leave(VX_E_BAD_ARGUMENT);
  for (int done = 0; done < length;) {
    // The last piece takes the rest. With a piece size P and a length of 2P + 5, the commands
    // carry P, P and 5 bytes.
    const int piece = length - done < VXJ_IO_PIECE ? length - done : VXJ_IO_PIECE;
    unsigned long rv = vxj_UPDATE_BINARY(ctx, keys, uint16_t(offset + uint32_t(done)), data + done, piece);
    // The write is not atomic: earlier pieces are already on the card when a later one fails. In a
    // dry run the loop still runs through, which counts the overhead of each piece.
    if (rv != 0) return t.leave(rv);
    done += piece;
  }
  return t.leave(0UL);
}

unsigned long vxj_ADMIN_FILE(CardContext* ctx, const AppletSmKeys* keys, const uint8_t* ac) noexcept {
  vx::Trace t(kComponent, "vxj_ADMIN_FILE");
  t.ptr("context", ctx).ptr("keys", keys).buf("ac", ac, ac ? 8 : 0).enter();
  if (ctx == nullptr || ac == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x0A, 0x00, 0x00, 0);
  addAc(&buf, ac);
  return t.leave(vxj_apduSend(ctx, keys, &buf));
}

unsigned long vxj_SELECT_FILE(CardContext* ctx, const uint16_t* path, int pathLength, VxjFileInfo* info) noexcept {
  vx::Trace t(kComponent, "vxj_SELECT_FILE");
  t.ptr("context", ctx).num("pathLength", uint32_t(pathLength)).ptr("info", info);
  // The trace reads the path before the arguments are checked, so it needs its own guard against
  // null and a negative length.
  if (path != nullptr && pathLength > 0) t.buf("path", path, uint64_t(pathLength) * 2, VXLOG_ARRAY16);
  t.enter();
  if (ctx == nullptr || pathLength < 0 || (path == nullptr && pathLength > 0)) return t.leave(VX_E_BAD_ARGUMENT);
  const bool withPath = path != nullptr && pathLength > 0;
  ApduBuffer buf;
  // P1 08 selects by a path and 00 goes with empty data. P2 04 asks for the file's description; 0C
  // asks for none, and Le is then 0 to match.
  apduInit(&buf, 0x00, 0xA4, withPath ? 0x08 : 0x00, info != nullptr ? 0x04 : 0x0C,
           info != nullptr ? APDU_LE_MAX : 0);
  for (int i = 0; withPath && i < pathLength; ++i) apduAddWord(&buf, path[i]);
  unsigned long rv = vxj_apduSend(ctx, nullptr, &buf);
  // A card without a file tree (6701) holds no file: the path is not found.
  if (rv != 0 && buf.SW == 0x6701) rv = VX_E_NOT_FOUND;
  if (rv != 0 || info == nullptr || ctx->dryRun) return t.leave(rv);
  const uint8_t* v = nullptr;
  int len = 0;
  // Each tag is optional: a field whose tag is missing or has another length keeps what the caller
  // put there, and the call still succeeds.
  if (findTlv(&buf, 0x01, 1, &v, nullptr)) info->type = v[0];
  if (findTlv(&buf, 0x02, 2, &v, nullptr)) info->id = uint16_t((v[0] << 8) | v[1]);
  if (findTlv(&buf, 0x03, 2, &v, nullptr)) info->size = uint16_t((v[0] << 8) | v[1]);
  // At most eight bytes are taken. If the card sends fewer, the rest of info->ac keeps the
  // caller's earlier content.
  if (findTlv(&buf, 0x04, 0, &v, &len)) std::memcpy(info->ac, v, size_t(len < 8 ? len : 8));
  t.leaving().num("info->type", info->type).hex("info->id", info->id).num("info->size", info->size);
  t.buf("info->ac", info->ac, 8);
  return t.leave(0UL);
}

// ---- Card data ------------------------------------------------------------------

unsigned long vxj_GET_CHALLENGE(CardContext* ctx, int forSecureMessaging, uint8_t* output, int length) noexcept {
  vx::Trace t(kComponent, "vxj_GET_CHALLENGE");
  t.ptr("context", ctx).flag("forSecureMessaging", forSecureMessaging != 0).num("length", uint32_t(length));
  t.enter();
  // At least one byte must be asked for, and 255 is the most one call returns.
  if (ctx == nullptr || output == nullptr || length < 1 || length > 255) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x17, forSecureMessaging ? 0x01 : 0x00, 0x00, length);
  // Sent without keys, which also prevents endless recursion: wrapCommand gets here through
  // nextChallenge while it is wrapping another command. That outer command has its own buffer and
  // is not disturbed.
  unsigned long rv = vxj_apduSend(ctx, nullptr, &buf);
  if (rv != 0 || ctx->dryRun) return t.leave(rv);
  // A challenge of another length is refused whole, so output never holds a partly filled value.
  if (buf.Le != length) return t.leave(VX_E_BAD_LENGTH);
  std::memcpy(output, buf.data, size_t(length));
  t.leaving().secret("output", output, uint32_t(length));
  return t.leave(0UL);
}

unsigned long vxj_GET_DATA(CardContext* ctx, uint8_t tag, uint8_t* output, int* length) noexcept {
  vx::Trace t(kComponent, "vxj_GET_DATA");
  t.ptr("context", ctx).hex("tag", tag).num("length", length ? uint32_t(*length) : 0u).enter();
  // *length must hold the capacity of output on entry; copyOneTlv replaces it with the number of
  // bytes copied.
  if (ctx == nullptr || output == nullptr || length == nullptr || *length < 0) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x00, 0xCA, 0x01, tag, APDU_LE_MAX);
  unsigned long rv = vxj_apduSend(ctx, nullptr, &buf);
  if (rv != 0 || ctx->dryRun) return t.leave(rv);
  rv = copyOneTlv(buf, output, length);
  // Logged only on success, because only then does *length say how many bytes of output are valid.
  if (rv == 0) t.leaving().buf("output", output, uint32_t(*length));
  return t.leave(rv);
}

unsigned long vxj_PUT_VOLATILE_DATA(CardContext* ctx, const uint8_t* data, int length) noexcept {
  vx::Trace t(kComponent, "vxj_PUT_VOLATILE_DATA");
  t.ptr("context", ctx).buf("data", data, data ? uint32_t(length) : 0).enter();
  if (ctx == nullptr || data == nullptr || length < 0) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x1B, 0x00, 0x00, 0);
  // The data goes out in a single command; a length of 0 sends an empty field.
  apduAddLongTag(&buf, 0x10, data, length);
  return t.leave(vxj_apduSend(ctx, nullptr, &buf));
}

unsigned long vxj_GET_VOLATILE_DATA(CardContext* ctx, uint8_t* output, int* length) noexcept {
  vx::Trace t(kComponent, "vxj_GET_VOLATILE_DATA");
  t.ptr("context", ctx).num("length", length ? uint32_t(*length) : 0u).enter();
  if (ctx == nullptr || output == nullptr || length == nullptr || *length < 0) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x1C, 0x00, 0x00, APDU_LE_MAX);
  unsigned long rv = vxj_apduSend(ctx, nullptr, &buf);
  if (rv != 0 || ctx->dryRun) return t.leave(rv);
  rv = copyOneTlv(buf, output, length);
  if (rv == 0) t.leaving().buf("output", output, uint32_t(*length));
  return t.leave(rv);
}

// ---- Administration ---------------------------------------------------------------

unsigned long vxj_FORMAT(CardContext* ctx, const uint8_t* rootAc, const uint8_t* key, const uint8_t* challenge,
                         int challengeLen) noexcept {
  vx::Trace t(kComponent, "vxj_FORMAT");
  t.ptr("context", ctx).buf("rootAc", rootAc, rootAc ? 8 : 0).ptr("key", key);
  t.secret("challenge", challenge, challenge ? uint32_t(challengeLen) : 0).enter();
  // The challenge must have at least eight bytes. key is not checked, as null selects defaultKey.
  if (ctx == nullptr || rootAc == nullptr || challenge == nullptr || challengeLen < 8)
    return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x02, 0x00, 0x00, 0);
  addAc(&buf, rootAc);
  // mac takes the length as one byte, so longer challenges are cut to their first 255 bytes.
  // Without the limit a length of 300 would turn into 44. mac appends its field last and covers
  // what is in the buffer by then, so fields must be added before this call.
  unsigned long rv = mac(&buf, key != nullptr ? key : defaultKey, challenge,
                         uint8_t(challengeLen > 255 ? 255 : challengeLen));
  if (rv != 0) return t.leave(rv);
  // Sent without keys: wrapping would change the class byte and the data that the MAC already
  // covers.
  return t.leave(vxj_apduSend(ctx, nullptr, &buf));
}

unsigned long vxj_ERASE_FILES(CardContext* ctx, const uint8_t* key, const uint8_t* challenge,
                              int challengeLen) noexcept {
  vx::Trace t(kComponent, "vxj_ERASE_FILES");
  t.ptr("context", ctx).ptr("key", key).secret("challenge", challenge, challenge ? uint32_t(challengeLen) : 0);
  t.enter();
  if (ctx == nullptr || challenge == nullptr || challengeLen < 8) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x05, 0x00, 0x00, 0);
  // The command has no other data, so the MAC covers just the header and the challenge. It is
  // computed in a dry run as well, because its 10 bytes count: the accounting adds 10 + 9 = 19.
  unsigned long rv = mac(&buf, key != nullptr ? key : defaultKey, challenge,
                         uint8_t(challengeLen > 255 ? 255 : challengeLen));
  if (rv != 0) return t.leave(rv);
  return t.leave(vxj_apduSend(ctx, nullptr, &buf));
}

unsigned long vxj_CHANGE_APPLET_KEY(CardContext* ctx, const uint8_t* oldKey, const uint8_t* newKey,
                                    const uint8_t* iv, const uint8_t* challenge, int challengeLen) noexcept {
  vx::Trace t(kComponent, "vxj_CHANGE_APPLET_KEY");
  t.ptr("context", ctx).secret("oldKey", oldKey, oldKey ? 48 : 0).secret("newKey", newKey, newKey ? 48 : 0);
  t.buf("iv", iv, iv ? 8 : 0).secret("challenge", challenge, challenge ? uint32_t(challengeLen) : 0).enter();
  if (ctx == nullptr || oldKey == nullptr || newKey == nullptr || iv == nullptr || challenge == nullptr ||
      challengeLen < 8)
    return t.leave(VX_E_BAD_ARGUMENT);

  uint8_t crypt[VXJ_APPLET_KEY_SIZE];
  CryptoContext c;
  std::memset(&c, 0, sizeof c);
  int n = sizeof crypt;
  // An applet key is two 24-byte halves. The second half of the old key enciphers the new one,
  // while mac below uses the first 24 bytes.
  unsigned long rv = vxCryptoCbcInit(&c, vxCryptoAlgDES3, VX_ENCRYPT, oldKey + 24, 24, iv, 8);
  // Without padding the result is as long as the key, which must be a multiple of the 8-byte
  // cipher block. The check on n below relies on this.
  if (rv == 0) rv = vxCryptoCbcFinal(&c, newKey, VXJ_APPLET_KEY_SIZE, VX_PAD_NONE, crypt, &n);
  vxCryptoFree(&c);
  if (rv != 0 || n != VXJ_APPLET_KEY_SIZE) {
    vxZeroMemory(crypt, sizeof crypt);
    return t.leave(VX_E_GENERIC);
  }
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x10, 0x00, 0x00, 0);
  apduAddTag(&buf, 0x10, crypt, VXJ_APPLET_KEY_SIZE);
  // The IV travels in the clear because the card needs it to decipher the new key.
  apduAddTag(&buf, 0x22, iv, 8);
  vxZeroMemory(crypt, sizeof crypt);
  // Runs after both fields are in place, so the MAC binds the enciphered key and its IV together.
  rv = mac(&buf, oldKey, challenge, uint8_t(challengeLen > 255 ? 255 : challengeLen));
  if (rv != 0) return t.leave(rv);
  return t.leave(vxj_apduSend(ctx, nullptr, &buf));
}

// ---- Objects ----------------------------------------------------------------------

unsigned long vxj_CREATE_LOGICAL_TEST(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, const uint8_t* ac,
                                      const uint8_t* data, int length) noexcept {
  vx::Trace t(kComponent, "vxj_CREATE_LOGICAL_TEST");
  t.ptr("context", ctx).ptr("keys", keys).hex("id", id).buf("ac", ac, ac ? 8 : 0);
  t.buf("data", data, data ? uint32_t(length) : 0).enter();
  // The value travels with a one-byte length; FF would announce the long form.
  if (ctx == nullptr || ac == nullptr || data == nullptr || length <= 0 || length > 254)
    return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x06, 0x00, 0x00, 0);
  apduAddTagByte(&buf, 0x18, 0x00);
  apduAddTagByte(&buf, 0x19, id);
  // The first type byte tells the test objects apart: 02 here, 03 in vxj_CREATE_MAC3_TEST.
  const uint8_t type[3] = {0x02, 0x00, 0x00};
  apduAddTag(&buf, 0x1A, type, 3);
  // The low four bits of tag 06 are the retry maximum that vxj_GET_TEST_OBJECT_INFO reads back, so
  // 10 stores a maximum of 0.
  apduAddTagByte(&buf, 0x06, 0x10);
  addAc(&buf, ac);
  apduAddTag(&buf, 0x10, data, length);
  return t.leave(vxj_apduSend(ctx, keys, &buf));
}

unsigned long vxj_CREATE_SM_OBJECT(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, uint8_t alg, int in,
                                   const uint8_t* ac, const uint8_t* sm, const uint8_t* key) noexcept {
  vx::Trace t(kComponent, "vxj_CREATE_SM_OBJECT");
  t.ptr("context", ctx).ptr("keys", keys).hex("id", id).num("alg", alg).flag("in", in != 0);
  t.buf("ac", ac, ac ? 8 : 0).buf("sm", sm, sm ? 16 : 0).secret("key", key, key ? 24 : 0).enter();
  // Only the two listed algorithms are accepted, since alg goes unchanged into the type field
  // below.
  if (ctx == nullptr || ac == nullptr || key == nullptr || (alg != VXJ_SM_ALG_MAC && alg != VXJ_SM_ALG_ENC))
    return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x06, 0x00, 0x00, 0);
  apduAddTagByte(&buf, 0x18, 0x01);
  // The direction is the second type byte: any non-zero in gives 02, zero gives 01.
  const uint8_t type[3] = {alg, uint8_t(in ? 0x02 : 0x01), 0x00};
  apduAddTag(&buf, 0x1A, type, 3);
  apduAddTagByte(&buf, 0x19, id);
  apduAddTagByte(&buf, 0x06, 0x10);
  addAc(&buf, ac);
  addSm(&buf, sm);
  // Exactly 24 bytes are read from key, whatever the algorithm; the caller has to supply that
  // many.
  apduAddTag(&buf, 0x10, key, 24);
  return t.leave(vxj_apduSend(ctx, keys, &buf));
}

unsigned long vxj_CREATE_MAC3_TEST(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, const uint8_t* ac,
                                   const uint8_t* sm, uint8_t retryCounter, uint16_t accessCounter,
                                   const uint8_t* key) noexcept {
  vx::Trace t(kComponent, "vxj_CREATE_MAC3_TEST");
  t.ptr("context", ctx).ptr("keys", keys).hex("id", id).buf("ac", ac, ac ? 8 : 0).buf("sm", sm, sm ? 16 : 0);
  t.num("retryCounter", retryCounter).num("accessCounter", accessCounter).secret("key", key, key ? 24 : 0);
  t.enter();
  if (ctx == nullptr || ac == nullptr || key == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x06, 0x00, 0x00, 0);
  apduAddTagByte(&buf, 0x18, 0x00);
  apduAddTagByte(&buf, 0x19, id);
  const uint8_t type[3] = {0x03, 0x00, 0x00};
  apduAddTag(&buf, 0x1A, type, 3);
  // Only the low four bits of the counter fit: 5 is sent as 15, while 20 (hex 14) is sent as 14
  // and so means 4.
  apduAddTagByte(&buf, 0x06, uint8_t(0x10 | (retryCounter & 0x0F)));
  addAc(&buf, ac);
  // An access counter of 0 is not sent, so it means that none is set rather than one that is used
  // up.
  if (accessCounter != 0) apduAddTagWord(&buf, 0x1D, accessCounter);
  addSm(&buf, sm);
  apduAddTag(&buf, 0x10, key, 24);
  return t.leave(vxj_apduSend(ctx, keys, &buf));
}

unsigned long vxj_CREATE_RSA_KEY(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, const uint8_t* ac,
                                 const uint8_t* sm, int bits, uint32_t publicExponent) noexcept {
  vx::Trace t(kComponent, "vxj_CREATE_RSA_KEY");
  // INS 06 also creates the test and secure-messaging objects; the template's tag 18 marks this
  // one as an RSA key.
  return rsaKeyCommand(t, ctx, keys, 0x06, id, ac, sm, bits, publicExponent);
}

unsigned long vxj_GEN_KEY_PAIR(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, const uint8_t* ac,
                               const uint8_t* sm, int bits, uint32_t publicExponent) noexcept {
  vx::Trace t(kComponent, "vxj_GEN_KEY_PAIR");
  // The same template as for vxj_CREATE_RSA_KEY, sent under INS 19.
  return rsaKeyCommand(t, ctx, keys, 0x19, id, ac, sm, bits, publicExponent);
}

unsigned long vxj_GET_TEST_OBJECT_INFO(CardContext* ctx, uint8_t id, VxjObjectInfo* info) noexcept {
  vx::Trace t(kComponent, "vxj_GET_TEST_OBJECT_INFO");
  t.ptr("context", ctx).hex("id", id).ptr("info", info).enter();
  if (ctx == nullptr || info == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  // id and ac are filled before the send, so they are set even when the command fails or is a dry
  // run. The counters are written only once their tags are found.
  info->id = id;
  // FF is the filler that acLength strips when conditions are sent. A card that answers with 01 02
  // thus gives 01 02 and six FF.
  std::memset(info->ac, 0xFF, sizeof info->ac);
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x07, 0x00, id, APDU_LE_MAX);
  // The list of tags the card should return. Each one is looked up below, and one that is missing
  // fails the call, unlike in vxj_SELECT_FILE.
  const uint8_t wanted[4] = {0x04, 0x20, 0x23, 0x06};
  apduAddTag(&buf, 0x10, wanted, 4);
  unsigned long rv = vxj_apduSend(ctx, nullptr, &buf);
  if (rv != 0 || ctx->dryRun) return t.leave(rv);
  const uint8_t* v = nullptr;
  int len = 0;
  if (!findTlv(&buf, 0x04, 0, &v, &len)) return t.leave(VX_E_GENERIC);
  std::memcpy(info->ac, v, size_t(len < 8 ? len : 8));
  if (!findTlv(&buf, 0x20, 1, &v, nullptr)) return t.leave(VX_E_GENERIC);
  info->granted = v[0];
  if (!findTlv(&buf, 0x23, 1, &v, nullptr)) return t.leave(VX_E_GENERIC);
  info->retry = v[0];
  if (!findTlv(&buf, 0x06, 1, &v, nullptr)) return t.leave(VX_E_GENERIC);
  // The upper bits hold the flag 10 set at creation: an answer of 15 gives a maximum of 5.
  info->retryMax = uint8_t(v[0] & 0x0F);
  t.leaving().hex("info->id", info->id).num("info->granted", info->granted).num("info->retry", info->retry);
  t.num("info->retryMax", info->retryMax);
  return t.leave(0UL);
}

unsigned long vxj_GET_PUB_KEY_SIZE(CardContext* ctx, uint8_t id, int* is2048) noexcept {
  vx::Trace t(kComponent, "vxj_GET_PUB_KEY_SIZE");
  t.ptr("context", ctx).hex("id", id).enter();
  if (ctx == nullptr || is2048 == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x07, 0x00, id, APDU_LE_MAX);
  apduAddTagByte(&buf, 0x10, 0x1A);
  unsigned long rv = vxj_apduSend(ctx, nullptr, &buf);
  if (rv != 0 || ctx->dryRun) return t.leave(rv);
  const uint8_t* v = nullptr;
  // The three type bytes are those sent by addRsaKeyTemplate. The second is 03 for the small size
  // and 07 for the large one, so testing bit 04 gives 0 or 1.
  if (!findTlv(&buf, 0x1A, 3, &v, nullptr)) return t.leave(VX_E_GENERIC);
  *is2048 = (v[1] & 0x04) != 0 ? 1 : 0;
  t.leaving().flag("is2048", *is2048 != 0);
  return t.leave(0UL);
}

unsigned long vxj_EXPORT_PUB_KEY(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, int is2048,
                                 uint32_t* exponent, uint8_t* modulus) noexcept {
  vx::Trace t(kComponent, "vxj_EXPORT_PUB_KEY");
  t.ptr("context", ctx).ptr("keys", keys).hex("id", id).flag("is2048", is2048 != 0).ptr("exponent", exponent);
  t.ptr("modulus", modulus).enter();
  if (ctx == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x08, 0x00, id, APDU_LE_MAX);
  // A 256-byte modulus needs the long length form, so its TLV alone takes 4 + 256 = 260 bytes.
  // That is more than the 256 a short command can ask for.
  if (is2048) buf.forceExtended = 1;
  unsigned long rv = vxj_apduSend(ctx, keys, &buf);
  if (rv != 0 || ctx->dryRun) return t.leave(rv);
  const uint8_t* n = nullptr;
  const uint8_t* e = nullptr;
  int nLen = 0, eLen = 0;
  const int want = is2048 ? 256 : 128;
  // The modulus must fill the caller's buffer exactly: a longer one would not
  // fit, a shorter one would leave part of it stale.
  if (modulus != nullptr && (!findTlv(&buf, 0x29, 0, &n, &nLen) || nLen != want)) return t.leave(VX_E_GENERIC);
  // The exponent waits in a local until it has been checked, so a bad answer leaves both outputs
  // untouched.
  uint32_t ev = 0;
  if (exponent != nullptr) {
    // Either output may be null; that part of the answer is then neither required nor examined.
    if (!findTlv(&buf, 0x28, 0, &e, &eLen)) return t.leave(VX_E_GENERIC);
    ev = ee_Read(e, size_t(eLen));
    // Zero is no valid public exponent and is treated as a malformed answer.
    if (ev == 0) return t.leave(VX_E_GENERIC);
  }
  if (modulus != nullptr) std::memcpy(modulus, n, size_t(want));
  if (exponent != nullptr) *exponent = ev;
  t.leaving();
  if (exponent != nullptr) t.hex("exponent", ev);
  if (modulus != nullptr) t.buf("modulus", modulus, uint32_t(want));
  return t.leave(0UL);
}

unsigned long vxj_ADMIN_OBJECT(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, const uint8_t* ac) noexcept {
  vx::Trace t(kComponent, "vxj_ADMIN_OBJECT");
  t.ptr("context", ctx).ptr("keys", keys).hex("id", id).buf("ac", ac, ac ? 8 : 0).enter();
  if (ctx == nullptr || ac == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  // An existing object is addressed through P2, whereas the create commands pass the id in tag 19.
  apduInit(&buf, 0x80, 0x0B, 0x00, id, 0);
  addAc(&buf, ac);
  return t.leave(vxj_apduSend(ctx, keys, &buf));
}

unsigned long vxj_RSA_DECRYPT(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, const uint8_t* input,
                              uint8_t* output, int length) noexcept {
  vx::Trace t(kComponent, "vxj_RSA_DECRYPT");
  t.ptr("context", ctx).ptr("keys", keys).hex("id", id).secret("input", input, input ? uint32_t(length) : 0);
  t.enter();
  if (ctx == nullptr || input == nullptr || output == nullptr || length <= 0) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  // The result comes inside a TLV and is longer than length by its header, so the maximum is
  // requested instead of length.
  apduInit(&buf, 0x80, 0x0C, 0x03, id, APDU_LE_MAX);
  apduAddLongTag(&buf, 0x10, input, length);
  unsigned long rv = vxj_apduSend(ctx, keys, &buf);
  if (rv != 0 || ctx->dryRun) return t.leave(rv);
  const uint8_t* v = nullptr;
  // The result must be as long as the input. A missing tag and a different length both end in
  // VX_E_BAD_LENGTH.
  if (!findTlv(&buf, 0x10, length, &v, nullptr)) return t.leave(VX_E_BAD_LENGTH);
  // The whole block is handed over as the card sent it; any padding in it is left to the caller.
  std::memcpy(output, v, size_t(length));
  t.leaving().secret("output", output, uint32_t(length));
  return t.leave(0UL);
}

unsigned long vxj_SET_OBJECT_DATA(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, uint8_t tag,
                                  const uint8_t* value, int length) noexcept {
  vx::Trace t(kComponent, "vxj_SET_OBJECT_DATA");
  t.ptr("context", ctx).ptr("keys", keys).hex("id", id).hex("tag", tag);
  t.secret("value", value, value ? uint32_t(length) : 0).enter();
  if (ctx == nullptr || value == nullptr || length < 0) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x0F, 0x00, id, 0);
  // The caller chooses the tag and so which property of the object is set; neither tag nor value
  // is interpreted here.
  apduAddLongTag(&buf, tag, value, length);
  return t.leave(vxj_apduSend(ctx, keys, &buf));
}

unsigned long vxj_EXTERNAL_AUTHENTICATE(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, const uint8_t* data,
                                        int length) noexcept {
  vx::Trace t(kComponent, "vxj_EXTERNAL_AUTHENTICATE");
  t.ptr("context", ctx).ptr("keys", keys).hex("id", id).secret("data", data, data ? uint32_t(length) : 0).enter();
  if (ctx == nullptr || data == nullptr || length < 0) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x11, 0x00, id, 0);
  apduAddLongTag(&buf, 0x10, data, length);
  // A refusal reaches the caller through the status table: 6300 becomes VX_E_PIN_INCORRECT and
  // 6983 becomes VX_E_PIN_LOCKED.
  return t.leave(vxj_apduSend(ctx, keys, &buf));
}

unsigned long vxj_DELETE_OBJECT(CardContext* ctx, const AppletSmKeys* keys, uint8_t id) noexcept {
  vx::Trace t(kComponent, "vxj_DELETE_OBJECT");
  t.ptr("context", ctx).ptr("keys", keys).hex("id", id).enter();
  if (ctx == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x12, 0x00, id, 0);
  // The id in P2 is the whole request; with an empty data field the accounting adds just the fixed
  // 9 bytes.
  return t.leave(vxj_apduSend(ctx, keys, &buf));
}

unsigned long vxj_UNBLOCK_OBJECT(CardContext* ctx, const AppletSmKeys* keys, uint8_t id,
                                 const uint8_t* value) noexcept {
  vx::Trace t(kComponent, "vxj_UNBLOCK_OBJECT");
  t.ptr("context", ctx).ptr("keys", keys).hex("id", id).secret("value", value, value ? 24 : 0).enter();
  if (ctx == nullptr || value == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  ApduBuffer buf;
  apduInit(&buf, 0x80, 0x13, 0x00, id, 0);
  // Reads exactly 24 bytes from value; there is no length argument, so a shorter buffer must not
  // be passed.
  apduAddTag(&buf, 0x10, value, 24);
  return t.leave(vxj_apduSend(ctx, keys, &buf));
}
