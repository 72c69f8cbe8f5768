// The simulated CardOS card: creation, reset, ATR, the command dispatcher with
// the command tables of each OS version and the life-cycle phases, the
// administration commands and the card image.
#include <cstring>

#include "card/os4keys.h"
#include "TOOL/trace.h"
#include "simulators/os4sim_internal.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace {

// Runs card commands against state held in memory. os4simulateApdu parses the bytes into
// ctx->apdu, dispatch looks up a handler for class and instruction and checks the life-cycle
// phase, and the handler's status becomes the last two bytes of the response. The context carries
// everything between commands: the file tree under root, the current DF and EF, the security
// entries, system keys and life cycle. os4simulateInit comes first and gives a card without files
// in the manufacturing phase; FORMAT then creates the MF and moves the card to administration.
// Handlers return 0 for success, or a status word that ends the command.
constexpr const char* kComponent = "os4simulate";
constexpr uint32_t kSecretBytes = 0x80000009u;

// ---- Versions ----------------------------------------------------------------------

struct CommandRow {
  // A pattern rather than a plain value: claMatches gives the low half-bytes 0xF and 0x0 a wider
  // meaning.
  uint8_t cla;
  uint8_t ins;
  // Null marks the end row of a table, so a real row needs a handler even when the command is not
  // supported.
  Os4SimHandler handler;
  // Phases in which the command runs, as a mask. With 0 the row is found but dispatch answers
  // SW_INS in every phase.
  uint8_t phases;
};
// One bit per life-cycle phase, as currentPhase returns them, so a row can combine them: A | O is
// 6 and covers administration and operational.
constexpr uint8_t M = 1, A = 2, O = 4, D = 8;

// Serves rows for commands that are known but not simulated. Such a row ends the lookup, so the
// host gets SW_NOT_SUPPORTED instead of SW_INS or SW_CLA.
uint16_t notSupported(Os4SimContext*) { return SW_NOT_SUPPORTED; }

uint16_t os4SimInsFormat(Os4SimContext* ctx);
uint16_t os4SimInsChangeSystemKey(Os4SimContext* ctx);
uint16_t os4SimInsEraseFiles(Os4SimContext* ctx);
uint16_t os4SimInsPhaseControl(Os4SimContext* ctx);
uint16_t os4SimInsLoadExecutable(Os4SimContext* ctx);
uint16_t os4SimInsSetDataFieldLength(Os4SimContext* ctx);
uint16_t os4SimInsGetData(Os4SimContext* ctx);

// Holds just the end row, so the lookup finds no command at all for version 0x02C8.
const CommandRow cmd400[] = {{0, 0, nullptr, 0}};

// The base set of commands. Later versions reach it too, because the lookup goes on from a
// version's own table to those of the versions before it.
const CommandRow cmd401[] = {
    {0x00, 0x44, notSupported, A | O},  // ACTIVATE FILE
    {0x0F, 0xE2, os4SimInsAppendRecord, A | O},
    {0x84, 0x24, os4SimInsChangeSystemKey, M},
    {0x0F, 0x24, os4SimInsChangeReferenceData, A | O},
    {0x0F, 0xE0, os4SimInsCreateFile, A},
    {0x00, 0x04, notSupported, A | O},  // DEACTIVATE FILE
    {0x8F, 0x30, notSupported, A | O},  // DECREASE
    {0x0F, 0xE4, os4SimInsDeleteFile, A},
    {0x80, 0x16, os4SimInsDirectory, A | O},
    {0x84, 0x06, os4SimInsEraseFiles, M | A},
    {0x0F, 0x82, os4SimInsExternalAuthenticate, A | O},
    {0x84, 0x40, os4SimInsFormat, M},
    {0x0F, 0x46, os4SimInsGenerateKeyPair, A},
    {0x00, 0x84, os4SimInsGetChallenge, A | O},
    {0x00, 0xCA, os4SimInsGetData, M | A | O | D},
    {0x80, 0x86, os4SimInsGiveRandom, A | O},
    {0x8F, 0x32, notSupported, A | O},  // INCREASE
    {0x80, 0x02, notSupported, 0},      // INITIALIZE EEPROM
    {0x84, 0x02, notSupported, 0},
    {0x84, 0x00, notSupported, 0},      // INITIALIZE END
    {0x0F, 0x88, notSupported, A | O},  // INTERNAL AUTHENTICATE
    {0x80, 0x20, os4SimInsLoadExecutable, A},
    {0x84, 0x20, os4SimInsLoadExecutable, A},
    {0x00, 0x70, os4SimInsManageChannel, A | O},
    {0x00, 0x22, os4SimInsManageSecurityEnvironment, A | O},
    {0x0F, 0x2A, os4SimInsPerformSecurityOperation, A | O},
    {0x1F, 0x2A, os4SimInsPerformSecurityOperation, A | O},
    {0x80, 0x08, notSupported, 0},  // PERSONALIZE
    {0x84, 0x08, notSupported, 0},
    {0x80, 0x10, os4SimInsPhaseControl, A | O},
    {0x0F, 0xDA, os4SimInsPutData, A},
    {0x0F, 0xB0, os4SimInsReadBinary, A | O},
    {0x0F, 0xB2, os4SimInsReadRecord, A | O},
    {0x0F, 0x2C, notSupported, A | O},  // RESET RETRY COUNTER
    {0x80, 0xEA, os4SimInsResetSecurityStatus, A | O},
    {0x00, 0xA4, os4SimInsSelectFile, A | O},
    {0x80, 0xE4, notSupported, A},  // UNINSTALL PACKAGE
    {0x84, 0xE4, notSupported, A},
    {0x0F, 0xD6, os4SimInsUpdateBinary, A | O},
    {0x0F, 0xDC, notSupported, A | O},  // UPDATE RECORD
    {0x0F, 0x20, os4SimInsVerify, A | O},
    {0, 0, nullptr, 0},
};
static_assert(sizeof cmd401 / sizeof cmd401[0] == 42, "41 rows and the end row");

// Searched before cmd401 for 0x05C8 and later, so its rows add to that table or take precedence
// over it. Instruction 0x44, for example, has class pattern 0x0F here, which also admits class
// 0x0C, while the 0x00 in cmd401 does not.
const CommandRow cmd410[] = {
    {0x0F, 0x44, notSupported, A | O},  // ACTIVATE FILE
    {0x80, 0x12, notSupported, A},      // ALLOCATE TRANSACTION BUFFER
    {0x9F, 0x24, os4SimInsChangeKeyData, A | O},
    {0x0F, 0x24, os4SimInsChangeReferenceData, A | O},
    {0x0F, 0x04, notSupported, A | O},  // DEACTIVATE FILE
    {0x94, 0x20, os4SimInsLoadExecutable, A},
    {0x0F, 0x83, notSupported, A | O},  // MUTUAL AUTHENTICATE
    {0x00, 0x12, notSupported, A | O},  // PERFORM TRANSACTION OPERATION
    {0x80, 0x18, os4SimInsSetDataFieldLength, A | O},
    {0x80, 0x14, notSupported, A | O},  // SET TRANSACTION STATE
    {0x8F, 0x24, notSupported, A | O},  // SIGN BY DECRYPTION KEY
    {0, 0, nullptr, 0},
};
static_assert(sizeof cmd410 / sizeof cmd410[0] == 12, "11 rows and the end row");

const CommandRow cmd420[] = {{0x84, 0x44, notSupported, A}, {0, 0, nullptr, 0}};  // ENABLE PACKAGE
const CommandRow cmd430[] = {{0x80, 0x88, notSupported, M | A}, {0, 0, nullptr, 0}};  // CARD AUTHENTICATE
const CommandRow cmd420b[] = {
    {0x90, 0x88, notSupported, A | O},  // PROOF OF CORRESPONDENCE
    {0x94, 0x88, notSupported, A | O},
    {0, 0, nullptr, 0},
};

constexpr char kText400[] = "CardOS M4.0 (C) the card maker 2001, all rights r.";
constexpr char kText401[] = "CardOS M4.01 (C) the card maker 2002.";
constexpr char kText420[] = "CardOS V4.2 (C) the card maker 2005.";
constexpr char kText420b[] = "CardOS V4.2B (C) the card maker 2006.";
// GET DATA sends a text with its terminating null, so these lengths fix the size of the answer: 36
// characters give 37 bytes.
static_assert(sizeof kText400 - 1 == 50 && sizeof kText401 - 1 == 37 && sizeof kText420 - 1 == 36 &&
              sizeof kText420b - 1 == 37);

// What sets one OS version apart: its own command rows, its text and its ATR.
struct VersionRow {
  uint16_t version;
  const CommandRow* commands;
  // Whether system key 1 can be reset with the plain 32-byte load key change data, as key 0 can
  // with the transport code.
  bool hasLoadKeyChange;
  const char* text;
  // Number of bytes used in atr; the first version has 12, the others 13.
  uint8_t atrLen;
  uint8_t atr[13];
};

// Kept from oldest to newest, because versionIndex is a position in this array and
// os4SimFindCommand walks from it down to 0. A row inserted out of order would give versions the
// commands of newer ones. 0x07C8 and 0x08C8 share cmd430; searching it twice for the later version
// changes nothing.
const VersionRow versions[] = {
    {0x02C8, cmd400, false, kText400, 12, {0x3B, 0xE2, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x02, 0x9C}},
    {0x03C8, cmd401, false, kText401, 13,
     {0x3B, 0xF2, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x03, 0x15}},
    {0x05C8, cmd410, false, "", 13, {0x3B, 0xF2, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x05, 0x13}},
    {0x06C8, cmd420, false, kText420, 13,
     {0x3B, 0xF2, 0x18, 0x00, 0xFF, 0xC1, 0x0A, 0x31, 0xFE, 0x55, 0xC8, 0x06, 0x8A}},
    {0x07C8, cmd430, false, "", 13, {0x3B, 0xF2, 0x18, 0x00, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x55, 0xC8, 0x07, 0x76}},
    {0x08C8, cmd430, true, "", 13, {0x3B, 0xF2, 0x18, 0x00, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x58, 0xC8, 0x08, 0x74}},
    {0x09C8, cmd420b, true, kText420b, 13,
     {0x3B, 0xF2, 0x18, 0x00, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x58, 0xC8, 0x09, 0x75}},
};
constexpr int kVersionCount = int(sizeof versions / sizeof versions[0]);

// The position of an entry is its bit number in ctx->packages, which the card image stores, so a
// new order would change the meaning of saved images. Entry 2, for example, is bit value 4.
const uint8_t os4SimKnownPackages[4][6] = {
    {0x01, 0x04, 0x1C, 0x01, 0xC8, 0x06},
    {0x70, 0x04, 0x64, 0x01, 0xC8, 0x06},
    {0x40, 0x04, 0x64, 0x03, 0xC8, 0x08},
    {0x40, 0x04, 0x64, 0x03, 0xC8, 0x09},
};

void transportCode(uint16_t version, uint8_t out[32]) { os4SimTransportCode(version, out); }
void loadKeyChange(uint16_t version, uint8_t out[32]) { os4SimLoadKeyChange(version, out); }

const VersionRow& row(const Os4SimContext* ctx) { return versions[ctx->versionIndex]; }
// Versions compare as plain numbers, their high byte rising with each one. From 0x05C8 on, FORMAT
// expects other tags and GET DATA knows 0x8D.
bool newer(const Os4SimContext* ctx) { return ctx->osVersion >= 0x05C8; }

// ---- Dispatcher ------------------------------------------------------------------------

bool claMatches(uint8_t pattern, uint8_t cla) {
  // Low half-byte 0xF accepts all four channels, with bits 2 and 3 both clear or both set. Pattern
  // 0x8F thus matches 0x80 to 0x83 and 0x8C to 0x8F, but not 0x84, which needs a row of its own.
  if ((pattern & 0x0F) == 0x0F)
    return (pattern >> 4) == (cla >> 4) && ((cla & 0x0C) == 0x00 || (cla & 0x0C) == 0x0C);
  // A command on a logical channel (CLA bits 0 and 1) finds the row of the
  // basic channel's form.
  if ((pattern & 0x0F) == 0x00) return pattern == (cla & 0xFC);
  // Other patterns match exactly: a row with 0x84 is not found for 0x85.
  return pattern == cla;
}

// The first match wins, starting at the card's own version. A row with the right instruction but
// another class only sets SW_CLA and the search goes on: on 0x05C8, class 0x84 with instruction
// 0x20 passes the 0x94 row of cmd410 and is found in cmd401. SW_INS remains when no table has the
// instruction.
const CommandRow* os4SimFindCommand(const Os4SimContext* ctx, uint16_t* status) {
  *status = SW_INS;
  for (int v = ctx->versionIndex; v >= 0; --v) {
    for (const CommandRow* r = versions[v].commands; r->handler != nullptr; ++r) {
      if (r->ins != ctx->apdu.ins) continue;
      if (claMatches(r->cla, ctx->apdu.cla)) {
        *status = 0;
        return r;
      }
      *status = SW_CLA;
    }
  }
  return nullptr;
}

// An unknown life cycle gives 0, which shares no bit with any row, so every command is then
// refused.
uint8_t currentPhase(uint8_t lifeCycle) {
  switch (lifeCycle) {
    case LC_ADMINISTRATION: return A;
    case LC_OPERATIONAL: return O;
    case LC_MANUFACTURING: return M;
    case LC_DEATH: return D;
    default: return 0;
  }
}

// Runs one parsed command and returns 0 or a status word. The channel must be set before the
// handler runs, and response protection comes last because it works on the handler's finished
// output.
uint16_t dispatch(Os4SimContext* ctx) {
  SimApduCtx* a = &ctx->apdu;
  ctx->channel = a->cla & 0x03;
  // Response keys of an earlier command never protect this one.
  ctx->respEnc = nullptr;
  ctx->respMac = nullptr;
  ctx->savedLe = a->le;
  // Extended lengths are refused before 0x05C8, and on every version for classes whose low
  // half-byte is 4, such as 0x84 and 0x94.
  if (a->extended != 0 && (ctx->osVersion < 0x05C8 || (a->cla & 0x0F) == 0x04)) return SW_WRONG_DATA;
  uint16_t sw = 0;
  const CommandRow* r = os4SimFindCommand(ctx, &sw);
  if (r == nullptr) return sw;
  // A command outside its phase is answered like an unknown one: CREATE FILE, allowed in
  // administration only, gives SW_INS on an operational card.
  if ((r->phases & currentPhase(ctx->lifeCycle)) == 0) return SW_INS;
  sw = r->handler(ctx);
  if (sw != 0) return sw;
  // Tested before secure messaging is applied, so it is the length of the plain answer that has to
  // fit Le.
  if (a->responseLength > a->le) return SW_LE;
  if (os4SimIsSecureMessaging(ctx)) return os4SimSecureMessage_Resp(ctx);
  return 0;
}

// ---- Administration ------------------------------------------------------------------------

// The one TLV that fills the command data exactly, or null.
const unsigned char* wholeTlv(const Os4SimContext* ctx) {
  const SimApduCtx& a = ctx->apdu;
  // A tag and a length take at least two bytes, so shorter data cannot hold a TLV.
  if (a.data == nullptr || a.lc < 2) return nullptr;
  const unsigned char* t = simTlvAt(a.data, size_t(a.lc));
  if (t == nullptr || simTlvBlockLen(t) != uint32_t(a.lc)) return nullptr;
  return t;
}

// Fills an access or secure-messaging table from a TLV value. A missing TLV leaves the table as it
// was, a value of 10 bytes sets the first 10 entries and leaves the rest, and one of 30 bytes is
// cut to 24.
void copyTable(uint8_t table[24], const unsigned char* tlv) {
  if (tlv == nullptr) return;
  uint32_t n = simTlvLen(tlv);
  if (n > 24) n = 24;
  std::memcpy(table, simTlvData(tlv), n);
}

// Creates the MF from the TLV in the command data and makes it the current DF. All checks come
// before the context is touched, so a refused template leaves the card without a tree and still in
// manufacturing.
uint16_t os4SimInsFormat(Os4SimContext* ctx) {
  if (ctx->apdu.p2 != 0x01) return SW_NOT_SUPPORTED;
  // Secure messaging under system key 0 comes first; a status other than 0 ends the command before
  // the template is read.
  uint16_t sw = os4SimSecureMessage_x4(ctx, 0);
  if (sw != 0) return sw;
  const unsigned char* t = wholeTlv(ctx);
  if (t == nullptr) return SW_TLV;
  if (simTlvTag(t) != (newer(ctx) ? 0x62 : 0x6F)) return SW_WRONG_DATA;
  uint16_t size = 0;
  if (newer(ctx)) {
    const unsigned char* s = simTlvFind(t, 0x81);
    if (s == nullptr || simTlvLen(s) < 2) return SW_WRONG_DATA;
    size = simTlvWord(s, 0);
  } else {
    // In the older form the size follows one leading byte, so the value needs at least 3 bytes;
    // the newer form has it at the start and needs 2.
    const unsigned char* s = simTlvFind(t, 0x85);
    if (s == nullptr || simTlvLen(s) < 3) return SW_WRONG_DATA;
    size = simTlvWord(s, 1);
  }
  Os4SimNode* mf = os4SimNewNode(nullptr, NODE_DF, 0x3F00, size);
  if (mf == nullptr) return SW_NO_ROOM;
  copyTable(mf->ac, simTlvFind(t, 0x86));
  copyTable(mf->sm, simTlvFind(t, newer(ctx) ? 0xCB : 0x8B));
  // No earlier tree is lost here: the row admits only the manufacturing phase, which
  // os4simulateInit and ERASE FILES enter with root null.
  ctx->root = mf;
  ctx->curDF = mf;
  ctx->curEF = nullptr;
  ctx->recordIndex = -1;
  ctx->lifeCycle = LC_ADMINISTRATION;
  return 0;
}

// P2 picks one of the three system keys. A key is either reset to the default by plain 32-byte
// data, or replaced under secure messaging with that same key number.
uint16_t os4SimInsChangeSystemKey(Os4SimContext* ctx) {
  const int k = ctx->apdu.p2;
  if (k > 2) return SW_NOT_SUPPORTED;
  Os4SimSystemKey& key = ctx->keys[k];
  // The plain form is open while the key's changed value is 0, for key 0 on every version and for
  // key 1 where the version row allows it; key 2 never has it. Data that do not match fall through
  // to secure messaging.
  if (ctx->apdu.lc == 32 && key.changed == 0 && (k == 0 || (k == 1 && row(ctx).hasLoadKeyChange))) {
    uint8_t expected[32];
    if (k == 0)
      transportCode(ctx->osVersion, expected);
    else
      loadKeyChange(ctx->osVersion, expected);
    const bool same = std::memcmp(expected, ctx->apdu.data, 32) == 0;
    vxZeroMemory(expected, sizeof expected);
    if (same) {
      // The 32 bytes only prove knowledge of the code and carry no key, so the key becomes the
      // default one. Setting changed closes this path.
      os4SimDefaultSystemKey(key.key);
      key.changed = 1;
      return 0;
    }
  }
  const uint16_t sw = os4SimSecureMessage_x4(ctx, k);
  if (sw != 0) return sw;
  if (ctx->apdu.lc >= 16) std::memcpy(key.key, ctx->apdu.data, 16);
  // A 17th byte is stored as the new changed value; with 16 bytes the old value stays.
  if (ctx->apdu.lc >= 17) key.changed = ctx->apdu.data[16];
  return 0;
}

// Starts at 1 because channel 0 is the basic channel, which needs no opening.
bool anyChannelOpen(const Os4SimContext* ctx) {
  for (int i = 1; i < 4; ++i)
    if (ctx->channels[i].open) return true;
  return false;
}

// Takes a card back to manufacturing so that it can be formatted again. The system keys and the
// serial number stay as they are.
uint16_t os4SimInsEraseFiles(Os4SimContext* ctx) {
  uint16_t sw = os4SimSecureMessage_x4(ctx, 0);
  if (sw != 0) return sw;
  if (ctx->apdu.lc != 0) return SW_WRONG_DATA;
  // Without a tree there is nothing to erase: the command succeeds and the life cycle stays.
  if (ctx->root == nullptr) return 0;
  if (ctx->curDF != ctx->root) return SW_NOT_SUPPORTED;
  if (anyChannelOpen(ctx)) return SW_FILE_TYPE;
  // Entry 5 of the MF's access table guards erasing. It is checked before the security entries are
  // cleared, since the check reads them.
  sw = os4SimCheckAccessNode(ctx, ctx->root, 5);
  if (sw != 0) return sw;
  os4SimClearSecurity(ctx);
  os4SimCleanCryptoContexts(ctx);
  os4SimFreeNode(ctx, ctx->root);
  // The current DF and EF point into the freed tree and have to go with it, as do the channel
  // tables below; a later command would otherwise follow them into freed memory.
  ctx->root = nullptr;
  ctx->curDF = nullptr;
  ctx->curEF = nullptr;
  ctx->recordIndex = -1;
  ctx->packages = 0;
  ctx->lifeCycle = LC_MANUFACTURING;
  std::memset(ctx->channels, 0, sizeof ctx->channels);
  return 0;
}

// Switches between administration and operational while the MF is the current DF. Leaving
// administration needs no access right; going back needs entry 0 of the MF's access table.
uint16_t os4SimInsPhaseControl(Os4SimContext* ctx) {
  if (ctx->root == nullptr || ctx->curDF != ctx->root) return SW_NOT_SUPPORTED;
  if (ctx->lifeCycle == LC_ADMINISTRATION) {
    ctx->lifeCycle = LC_OPERATIONAL;
    return 0;
  }
  const uint16_t sw = os4SimCheckAccessNode(ctx, ctx->root, 0);
  if (sw != 0) return sw;
  ctx->lifeCycle = LC_ADMINISTRATION;
  return 0;
}

uint16_t os4SimInsLoadExecutable(Os4SimContext* ctx) {
  if (ctx->root == nullptr || ctx->curDF != ctx->root) return SW_NOT_SUPPORTED;
  if (ctx->curEF == nullptr) return SW_NO_EF;
  const uint16_t sw = os4SimCheckAccessNode(ctx, ctx->root, 8);
  if (sw != 0) return sw;
  // The form with class bit 0x10, such as 0x94, ends here with success: the current file's type
  // and content are not looked at.
  if ((ctx->apdu.cla & 0x10) != 0) return 0;
  const Os4SimNode* ef = ctx->curEF;
  if (ef->type != NODE_EXEC) return SW_NO_EF;
  // Looks for the six bytes of each known package at every offset of the file. The first package
  // found sets its bit and ends the search; a file without one is accepted too and sets no bit. A
  // 6-byte file is tested at offset 0 only, a shorter one not at all.
  for (int p = 0; p < 4; ++p) {
    for (uint32_t at = 0; ef->body != nullptr && at + 6 <= ef->size; ++at) {
      if (std::memcmp(ef->body + at, os4SimKnownPackages[p], 6) == 0) {
        ctx->packages |= 1u << p;
        return 0;
      }
    }
  }
  return 0;
}

// The length is P1 and P2 taken as one number, 256 and 1024 included: 0x0200 sets 512. It replaces
// the 300 set at creation, and GET DATA 0x8D reads it back.
uint16_t os4SimInsSetDataFieldLength(Os4SimContext* ctx) {
  const uint16_t n = ctx->apdu.p1p2;
  if (n < 256 || n > 1024) return SW_P1P2;
  ctx->apdu.maxDataLength = n;
  return 0;
}

// P2 selects the item. Nothing here compares an answer with Le; dispatch does that afterwards and
// turns one that is too long into SW_LE.
uint16_t os4SimInsGetData(Os4SimContext* ctx) {
  SimApduCtx* a = &ctx->apdu;
  if (a->p1 != 0x01) return SW_P1P2;
  switch (a->p2) {
    case 0x80: {
      const char* text = row(ctx).text;
      simApduOut(a, text, int32_t(std::strlen(text)) + 1);
      return 0;
    }
    case 0x81:
      // The three lengths make 32 bytes, with the 6-byte serial number between runs of 10 and 16.
      simApduOut(a, nullptr, 10);
      simApduOut(a, ctx->serial, 6);
      simApduOut(a, nullptr, 16);
      return 0;
    case 0x82: simApduOutWord(a, ctx->osVersion); return 0;
    case 0x83: simApduOutByte(a, ctx->lifeCycle); return 0;
    case 0x84:
      // Lists the identifiers whose security entry is set, the same test os4SimCheckAccess makes.
      // 0 is left out because it stands for free access.
      for (int id = 1; id <= 254; ++id)
        if (ctx->security[id] != nullptr) simApduOutByte(a, uint8_t(id));
      return 0;
    case 0x85:
      if (ctx->curDF == nullptr) return SW_NOT_SUPPORTED;
      simApduOutWord(a, os4SimDFFree(ctx->curDF));
      return 0;
    case 0x86: simApduOutByte(a, 0); return 0;
    case 0x87: {
      // Path from below the MF down to the current DF, top first.
      uint16_t fids[64];
      // The MF has no parent, so the walk stops before adding it, and with the MF current the
      // answer is empty. For 5015 inside 5000 the array holds 5015, 5000 and is sent backwards as
      // 5000, 5015.
      int n = 0;
      for (const Os4SimNode* d = ctx->curDF; d != nullptr && d->parent != nullptr && n < 64; d = d->parent)
        fids[n++] = d->fid;
      while (n > 0) simApduOutWord(a, fids[--n]);
      return 0;
    }
    case 0x88:
      for (int p = 0; p < 4; ++p) {
        if ((ctx->packages & (1u << p)) == 0) continue;
        // The length 0x09 covers the 6 package bytes and the 3 of the tail, so each loaded package
        // takes 11 bytes of the answer.
        const uint8_t head[2] = {0xE1, 0x09};
        const uint8_t tail[3] = {0x8F, 0x01, 0x01};
        simApduOut(a, head, 2);
        simApduOut(a, os4SimKnownPackages[p], 6);
        simApduOut(a, tail, 3);
      }
      return 0;
    case 0x89:
      simApduOutWord(a, 0);
      // Whole kilobytes: os4simulateInit rounds the size to a multiple of 1024, so 32768 gives
      // exactly 32.
      simApduOutWord(a, uint16_t(ctx->memorySize / 1024));
      simApduOutWord(a, 0);
      return 0;
    case 0x8A: simApduOutWord(a, os4SimCardFree(ctx)); return 0;
    case 0x8D:
      if (!newer(ctx)) return SW_P1P2;
      simApduOutWord(a, a->maxDataLength);
      return 0;
    case 0x96: {
      // Key 1 comes before key 0, and key 2 is not reported.
      const uint8_t b[6] = {ctx->keys[1].changed, ctx->keys[1].retry, ctx->keys[0].changed, ctx->keys[0].retry, 0, 0};
      simApduOut(a, b, 6);
      return 0;
    }
    default: return SW_NOT_SUPPORTED;
  }
}

// ---- Card image --------------------------------------------------------------------------

bool saveNode(int fd, const Os4SimNode* n, int depth) {
  // Bounds the recursion: the root is depth 0, a node at depth 64 is still written, and a deeper
  // one makes the whole save fail.
  if (depth > 64) return false;
  bool ok = simSaveTlvByte(fd, 0x30, n->type) >= 0 && simSaveTlvWord(fd, 0x31, n->fid) >= 0 &&
            simSaveTlv(fd, 0x32, n->ac, 24) >= 0 && simSaveTlv(fd, 0x33, n->sm, 24) >= 0;
  if (!ok) return false;
  // Records and objects carry extra fields, which go before the body.
  if (n->type == NODE_RECORD)
    ok = simSaveTlvByte(fd, 0x36, n->recordSize) >= 0 && simSaveTlvWord(fd, 0x37, n->recordCount) >= 0;
  if (ok && n->type == NODE_OBJECT)
    ok = simSaveTlvByte(fd, 0x38, n->objType) >= 0 && simSaveTlvByte(fd, 0x39, n->objClass) >= 0 &&
         simSaveTlvByte(fd, 0x3A, n->flags) >= 0 && simSaveTlvByte(fd, 0x3B, n->retryMax) >= 0 &&
         simSaveTlvByte(fd, 0x3C, n->retryLeft) >= 0 && simSaveTlvByte(fd, 0x3D, n->alg) >= 0;
  if (!ok) return false;
  // A DF has a name and children in place of a body. The children stand between the list marks in
  // sibling order, so nesting in the image mirrors the tree.
  if (n->type == NODE_DF) {
    if (simSaveTlv(fd, 0x35, n->name, n->nameLen) < 0 || simSaveTlvBOL(fd) < 0) return false;
    for (const Os4SimNode* c = n->child; c != nullptr; c = c->next)
      if (!saveNode(fd, c, depth + 1)) return false;
    return simSaveTlvEOL(fd) >= 0;
  }
  // A node without a body is written with length 0, whatever its size field says.
  return simSaveTlv(fd, SIM_TAG_BODY, n->body, n->body != nullptr ? n->size : 0) >= 0;
}

// Writes what belongs to the card itself. Session state such as security entries, open channels
// and the current file is left out. A failed write stops the rest, and what was already written
// stays in the file.
bool saveCard(const Os4SimContext* ctx, int fd) {
  bool ok = simSaveTlvByte(fd, SIM_TAG_KIND, SIM_KIND_CARDOS) >= 0 && simSaveTlvWord(fd, 0x01, ctx->memorySize) >= 0 &&
            simSaveTlvWord(fd, 0x02, ctx->osVersion) >= 0 && simSaveTlv(fd, 0x03, ctx->serial, 6) >= 0 &&
            simSaveTlvByte(fd, 0x04, ctx->lifeCycle) >= 0 && simSaveTlvLong(fd, 0x05, ctx->packages) >= 0;
  // Each key takes three tags in a row: 0x10 to 0x12 for key 0, 0x13 to 0x15 for key 1, 0x16 to
  // 0x18 for key 2.
  for (int k = 0; ok && k < 3; ++k)
    ok = simSaveTlv(fd, uint8_t(0x10 + 3 * k), ctx->keys[k].key, 16) >= 0 &&
         simSaveTlvByte(fd, uint8_t(0x11 + 3 * k), ctx->keys[k].changed) >= 0 &&
         simSaveTlvByte(fd, uint8_t(0x12 + 3 * k), ctx->keys[k].retry) >= 0;
  // The list marks are written even without a tree, so an unformatted card gives an empty list.
  ok = ok && simSaveTlvBOL(fd) >= 0;
  if (ok && ctx->root != nullptr) ok = saveNode(fd, ctx->root, 0);
  return ok && simSaveTlvEOL(fd) >= 0;
}

}  // namespace

// ---- Shared routines ------------------------------------------------------------------------

// The 32-byte transport code and load key change data of a version, built at
// run time from the same build settings as the formatting host's, so that
// the simulated card accepts what the host sends.
void os4SimTransportCode(uint16_t version, uint8_t out[32]) { (void)os4TransportCode(version, out); }

void os4SimLoadKeyChange(uint16_t version, uint8_t out[32]) { (void)os4LoadKeyChange(version, out); }

void os4SimDefaultSystemKey(uint8_t key[16]) { os4DefaultSystemKey(key); }

// Ends the card's life: files and security state go, and GET DATA is the only command whose row
// still admits this phase. A reset does not lead out of it.
void os4SimEnterDeath(Os4SimContext* ctx) {
  os4SimClearSecurity(ctx);
  os4SimCleanCryptoContexts(ctx);
  if (ctx->root != nullptr) os4SimFreeNode(ctx, ctx->root);
  ctx->root = nullptr;
  ctx->curDF = nullptr;
  ctx->curEF = nullptr;
  ctx->recordIndex = -1;
  // The channel tables named nodes of the freed tree.
  std::memset(ctx->channels, 0, sizeof ctx->channels);
  ctx->respEnc = nullptr;
  ctx->respMac = nullptr;
  ctx->lifeCycle = LC_DEATH;
}

// An access byte of 0 means free access. Any other value is the identifier whose security entry
// must be set.
uint16_t os4SimCheckAccess(Os4SimContext* ctx, uint8_t ac) {
  if (ac == 0) return 0;
  return ctx->security[ac] != nullptr ? 0 : SW_ACCESS;
}

// The index is an operation's place in the node's 24-byte table, for instance 0 for PHASE CONTROL
// and 8 for LOAD EXECUTABLE. A null node or an index outside the table is refused, not granted.
uint16_t os4SimCheckAccessNode(Os4SimContext* ctx, const Os4SimNode* node, int index) {
  if (node == nullptr || index < 0 || index >= 24) return SW_ACCESS;
  return os4SimCheckAccess(ctx, node->ac[index]);
}

uint16_t os4SimCheckAccessDF(Os4SimContext* ctx, int index) {
  return os4SimCheckAccessNode(ctx, *os4SimChannelDF(ctx), index);
}

// Makes the given bytes the command data for the handler. They live in ctx->plain, which
// os4simulateApdu clears after each command, so they must not be kept longer. The caller keeps
// length within that buffer.
void os4SimSetData(Os4SimContext* ctx, const unsigned char* data, int32_t length) {
  if (length <= 0) {
    ctx->apdu.data = nullptr;
    ctx->apdu.lc = 0;
    return;
  }
  // The source may lie inside plain itself, for example behind a header, so the copy has to allow
  // overlap.
  if (data != ctx->plain) std::memmove(ctx->plain, data, size_t(length));
  ctx->apdu.data = ctx->plain;
  ctx->apdu.lc = length;
}

// ---- Entry points ------------------------------------------------------------------------

unsigned long os4simulateInit(uint16_t osVersion, uint32_t memorySize, Os4SimContext** instance) noexcept {
  vx::Trace t(kComponent, "os4simulateInit");
  t.hex("osVersion", osVersion).num("memorySize", memorySize).enter();
  if (instance == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  *instance = nullptr;
  int index = -1;
  for (int i = 0; i < kVersionCount; ++i)
    if (versions[i].version == osVersion) index = i;
  // Rounds up to whole kilobytes: 32000 becomes 32768. The 64-bit sum cannot wrap for sizes near
  // the 32-bit limit. The largest size accepted is 64512, since 64513 rounds to 65536 and no
  // longer fits 16 bits.
  const uint64_t rounded = (uint64_t(memorySize) + 1023) & ~uint64_t(1023);
  if (index < 0 || rounded > 0xFFFF) return t.leave(VX_E_BAD_ARGUMENT);
  auto* ctx = static_cast<Os4SimContext*>(vxAllocateMemory(long(sizeof(Os4SimContext))));
  if (ctx == nullptr) return t.leave(VX_E_NO_MEMORY);
  // Reset and free test pointers such as root and challenge for null, so they must start out
  // zeroed.
  vxZeroMemory(ctx, long(sizeof(Os4SimContext)));
  ctx->memorySize = uint16_t(rounded);
  ctx->osVersion = osVersion;
  ctx->versionIndex = index;
  (void)vxCryptoRandomGenerate(nullptr, ctx->serial, 6);
  ctx->lifeCycle = LC_MANUFACTURING;
  ctx->recordIndex = -1;
  ctx->apdu.maxDataLength = 300;
  // Every key starts as the default with changed at 0, the state in which CHANGE SYSTEM KEY takes
  // the plain 32-byte data.
  for (auto& k : ctx->keys) {
    os4SimDefaultSystemKey(k.key);
    k.changed = 0;
    k.retry = 10;
  }
  *instance = ctx;
  return t.leave(0);
}

// Releases what hangs on the context before the context itself, since the tree and the crypto
// contexts are reached through it. Null is accepted and counts as success.
unsigned long os4simulateFree(Os4SimContext* instance) noexcept {
  vx::Trace t(kComponent, "os4simulateFree");
  t.enter();
  if (instance == nullptr) return t.leave(0);
  os4SimCleanCryptoContexts(instance);
  if (instance->challenge != nullptr) vxFreeMemory(instance->challenge);
  instance->challenge = nullptr;
  if (instance->root != nullptr) os4SimFreeNode(instance, instance->root);
  instance->root = nullptr;
  vxFreeMemory(instance);
  return t.leave(0);
}

// Ends the session but keeps files, system keys and packages. The MF becomes the current DF, or
// none on an unformatted card.
unsigned long os4simulateReset(Os4SimContext* instance) noexcept {
  vx::Trace t(kComponent, "os4simulateReset");
  t.enter();
  if (instance == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  // Only the operational phase changes on reset; manufacturing, administration and death stay.
  if (instance->lifeCycle == LC_OPERATIONAL) instance->lifeCycle = LC_ADMINISTRATION;
  if (instance->challenge != nullptr) vxFreeMemory(instance->challenge);
  instance->challenge = nullptr;
  instance->challengeLen = 0;
  instance->curEF = nullptr;
  instance->curDF = instance->root;
  instance->recordIndex = -1;
  instance->respEnc = nullptr;
  instance->respMac = nullptr;
  os4SimClearSecurity(instance);
  os4SimCleanCryptoContexts(instance);
  return t.leave(0);
}

unsigned long os4simulateATR(Os4SimContext* instance, unsigned char* atr, unsigned long* length) noexcept {
  vx::Trace t(kComponent, "os4simulateATR");
  t.enter();
  // The length is output only and is not read as a capacity, so the caller's buffer must have room
  // for 13 bytes.
  if (instance == nullptr || atr == nullptr || length == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  const VersionRow& r = row(instance);
  std::memcpy(atr, r.atr, r.atrLen);
  *length = r.atrLen;
  t.buf("ATR", atr, r.atrLen, kSecretBytes);
  return t.leave(0);
}

// The return value tells only whether the call itself was usable. A command the card refuses still
// returns 0, with the reason in the two status bytes at the end of the response.
unsigned long os4simulateApdu(Os4SimContext* instance, const unsigned char* command, unsigned long commandLength,
                              unsigned char* response, unsigned long* responseLength) noexcept {
  vx::Trace t(kComponent, "os4simulateApdu");
  if (command != nullptr) t.buf("command", command, commandLength, kSecretBytes);
  t.enter();
  if (instance == nullptr || command == nullptr || commandLength < 4 || response == nullptr ||
      responseLength == nullptr || *responseLength < 2)
    return t.leave(VX_E_BAD_ARGUMENT);
  // The card takes at most a little over 1 KB; anything longer cannot be a
  // well-formed command to it.
  const int32_t cmdLen = commandLength > 0x10000 ? 0x10000 : int32_t(commandLength);
  // Two bytes are set aside for the status word, so a 258-byte buffer leaves 256 for data.
  const unsigned long cap = *responseLength - 2;
  const int32_t capacity = cap > 0x10000 ? 0x10000 : int32_t(cap);
  SimApduCtx* a = &instance->apdu;
  uint16_t sw = 0;
  if (simApduParse(a, command, cmdLen, response, capacity) == 0) {
    sw = SW_WRONG_DATA;
    a->responseLength = 0;
  } else {
    sw = dispatch(instance);
  }
  int32_t dataLen = 0;
  // Handlers may report success as 0 or as SW_OK. With any other status dataLen stays 0, and the
  // response is the status word alone, even if the handler had already written output.
  if (sw == 0 || sw == SW_OK) {
    sw = SW_OK;
    dataLen = a->responseLength;
    if (dataLen > a->le) dataLen = a->le;
    if (dataLen > capacity) dataLen = capacity;
  }
  response[dataLen] = uint8_t(sw >> 8);
  response[dataLen + 1] = uint8_t(sw);
  *responseLength = unsigned(dataLen + 2);
  // Command data must not outlast the command, whatever its status was.
  vxZeroMemory(instance->plain, sizeof instance->plain);
  t.buf("response", response, *responseLength, kSecretBytes);
  return t.leave(0);
}

// Writes at the descriptor's current position and leaves it open for the caller to close.
unsigned long os4simulateSave(Os4SimContext* instance, int fd) noexcept {
  if (instance == nullptr || fd < 0) return VX_E_BAD_ARGUMENT;
  return saveCard(instance, fd) ? 0 : VX_E_GENERIC;
}

unsigned long os4simulateLoad(Os4SimContext*, int) noexcept { return 0; }
