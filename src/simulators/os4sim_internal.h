// Inside the simulated CardOS card: the card state, the file tree nodes and
// the routines its command handlers share (access checks, lookups, memory
// accounting, security states, secure messaging).
#pragma once

#include <cstdint>

#include "simulators/os4sim.h"
#include "slots/simtoolkit.h"
#include "varnex/vxcrypto.h"

// Status words.
constexpr uint16_t SW_OK = 0x9000;
constexpr uint16_t SW_AUTH_FAILED = 0x6300;
constexpr uint16_t SW_WRONG_LENGTH = 0x6700;
constexpr uint16_t SW_FILE_TYPE = 0x6981;
constexpr uint16_t SW_ACCESS = 0x6982;
constexpr uint16_t SW_BLOCKED = 0x6983;
constexpr uint16_t SW_KEY_UNUSABLE = 0x6984;
constexpr uint16_t SW_NO_CHALLENGE = 0x6985;
constexpr uint16_t SW_NO_EF = 0x6986;
constexpr uint16_t SW_SM_KEY_MISSING = 0x6987;
constexpr uint16_t SW_SM_KEY_KIND = 0x6988;
constexpr uint16_t SW_WRONG_DATA = 0x6A80;
constexpr uint16_t SW_NOT_SUPPORTED = 0x6A81;
constexpr uint16_t SW_FILE_NOT_FOUND = 0x6A82;
constexpr uint16_t SW_RECORD_NOT_FOUND = 0x6A83;
constexpr uint16_t SW_NO_ROOM = 0x6A84;
constexpr uint16_t SW_TLV = 0x6A85;
constexpr uint16_t SW_P1P2 = 0x6A86;
constexpr uint16_t SW_FID_EXISTS = 0x6A89;
constexpr uint16_t SW_NAME_EXISTS = 0x6A8A;
constexpr uint16_t SW_LE = 0x6C00;
constexpr uint16_t SW_INS = 0x6D00;
constexpr uint16_t SW_CLA = 0x6E00;

// Node types.
constexpr uint8_t NODE_DF = 0x38;
constexpr uint8_t NODE_EF = 0x01;
constexpr uint8_t NODE_EXEC = 0x21;
constexpr uint8_t NODE_RECORD = 0x05;
constexpr uint8_t NODE_OBJECT = 0xFF;

// Object flags.
constexpr uint8_t OBJ_ENCIPHER = 0x01;
constexpr uint8_t OBJ_DECIPHER = 0x02;
constexpr uint8_t OBJ_LOCAL = 0x04;
constexpr uint8_t OBJ_KILL = 0x08;
constexpr uint8_t OBJ_STORED_ONLY = 0x10;
constexpr uint8_t OBJ_NO_RESTORE = 0x20;

// Life-cycle bytes.
constexpr uint8_t LC_MANUFACTURING = 0x34;
constexpr uint8_t LC_ADMINISTRATION = 0x20;
constexpr uint8_t LC_OPERATIONAL = 0x10;
constexpr uint8_t LC_DEATH = 0x3F;

// One file, DF or object of the card.
struct Os4SimNode {
  Os4SimNode* parent;
  Os4SimNode* next;
  Os4SimNode* child;
  uint8_t type;
  uint16_t fid;  // FID of a file, id of an object
  uint16_t size;
  uint8_t ac[24];
  uint8_t sm[24];
  uint8_t nameLen;
  uint8_t name[16];
  uint8_t recordSize;
  uint16_t recordCount;
  uint8_t objType;
  uint8_t objClass;
  uint8_t flags;
  uint8_t retryMax;
  uint8_t retryLeft;
  uint8_t alg;
  unsigned char* body;
};

struct Os4SimSystemKey {
  uint8_t key[16];
  uint8_t changed;
  uint8_t retry;
};

struct Os4SimCryptoSlot {
  CryptoContext ctx;
  uint8_t keyId;
  uint32_t active;
};

struct Os4SimChannel {
  bool open;
  Os4SimNode* df;
  Os4SimNode* ef;
};

// Room for command data unwrapped from secure messaging and for a response
// being wrapped: more than the longest command or response the card takes.
constexpr int OS4SIM_WORK_SIZE = 1100;

struct Os4SimContext {
  uint16_t memorySize;
  uint16_t osVersion;
  Os4SimNode* root;
  Os4SimSystemKey keys[3];
  uint8_t serial[6];
  uint8_t lifeCycle;
  uint32_t packages;
  Os4SimNode* security[256];
  Os4SimNode* curDF;
  Os4SimNode* curEF;
  unsigned char* challenge;
  uint32_t challengeLen;
  int32_t recordIndex;
  Os4SimCryptoSlot crypto[6];
  SimApduCtx apdu;
  int32_t savedLe;
  uint8_t channel;
  Os4SimChannel channels[4];  // index 0 unused: the basic channel is curDF/curEF
  Os4SimNode* respEnc;
  Os4SimNode* respMac;
  // Version row and its tables.
  int versionIndex;
  // Unwrapped command data (the command's data pointer then points here).
  unsigned char plain[OS4SIM_WORK_SIZE];
};

using Os4SimHandler = uint16_t (*)(Os4SimContext*);

// ---- Shared constants --------------------------------------------------------------

// The default system key every card starts with.
void os4SimDefaultSystemKey(uint8_t key[16]);
// The transport code (system key 0) and the load key change data (system
// key 1, versions 0x08C8 and 0x09C8) that a new card accepts once.
void os4SimTransportCode(uint16_t version, uint8_t out[32]);
void os4SimLoadKeyChange(uint16_t version, uint8_t out[32]);

// ---- Card state (os4sim.cpp) ------------------------------------------------------

// Frees the file tree and enters the death phase.
void os4SimEnterDeath(Os4SimContext* ctx);
// 0 when the AC byte is satisfied, else 6982.
uint16_t os4SimCheckAccess(Os4SimContext* ctx, uint8_t ac);
uint16_t os4SimCheckAccessNode(Os4SimContext* ctx, const Os4SimNode* node, int index);
uint16_t os4SimCheckAccessDF(Os4SimContext* ctx, int index);
// The handler's data after unwrapping: replaces the command data.
void os4SimSetData(Os4SimContext* ctx, const unsigned char* data, int32_t length);

// ---- File tree (os4simfs.cpp) -----------------------------------------------------

Os4SimNode* os4SimNewNode(Os4SimNode* parent, uint8_t type, uint16_t fid, uint16_t size);
void os4SimFreeNode(Os4SimContext* ctx, Os4SimNode* node);
Os4SimNode* os4SimFindFile(const Os4SimNode* df, uint16_t fid);
Os4SimNode* os4SimFindObj(const Os4SimNode* df, uint8_t id, uint8_t objClass);
Os4SimNode* os4SimFindName(const Os4SimContext* ctx, const uint8_t* name, uint32_t length);
Os4SimNode* os4SimBackTrackBase(const Os4SimNode* node, uint8_t reference, bool globalRule);
Os4SimNode* os4SimBackTrack(const Os4SimNode* node, uint8_t reference);
uint16_t os4SimCardFree(const Os4SimContext* ctx);
uint16_t os4SimDFFree(const Os4SimNode* df);
// Replaces an object by one of another size in the same DF, moving its
// security state; the old node is freed. Null when there is no room.
Os4SimNode* os4SimResizeObject(Os4SimContext* ctx, Os4SimNode* obj, uint16_t newSize);
// The current DF / EF of the command's channel.
Os4SimNode** os4SimChannelDF(Os4SimContext* ctx);
Os4SimNode** os4SimChannelEF(Os4SimContext* ctx);
// Makes df the basic channel's current DF, clearing the security states that
// no longer apply there, when it changed.
void os4SimChangeDF(Os4SimContext* ctx, Os4SimNode* df);

uint16_t os4SimInsSelectFile(Os4SimContext* ctx);
uint16_t os4SimInsCreateFile(Os4SimContext* ctx);
uint16_t os4SimInsDeleteFile(Os4SimContext* ctx);
uint16_t os4SimInsReadBinary(Os4SimContext* ctx);
uint16_t os4SimInsUpdateBinary(Os4SimContext* ctx);
uint16_t os4SimInsAppendRecord(Os4SimContext* ctx);
uint16_t os4SimInsReadRecord(Os4SimContext* ctx);
uint16_t os4SimInsDirectory(Os4SimContext* ctx);
uint16_t os4SimInsManageChannel(Os4SimContext* ctx);
uint16_t os4SimInsPutData(Os4SimContext* ctx);

// ---- Security (os4simsec.cpp) ----------------------------------------------------

void os4SimCleanCryptoContexts(Os4SimContext* ctx);
void os4SimObjState(Os4SimContext* ctx, Os4SimNode* obj, bool success);
void os4SimUpdateLogicalObjects(Os4SimContext* ctx);
// Clears every security state, then re-evaluates nothing (a reset).
void os4SimClearSecurity(Os4SimContext* ctx);
bool os4SimBlocked(const Os4SimNode* obj);
// MAC of data with a key object of algorithm 0x80 to 0x83 (8 bytes out).
// 0, or 6984 for an unusable key.
uint16_t os4SimMac(const Os4SimNode* key, const unsigned char* data, int32_t length, unsigned char mac[8]);
// Starts a MAC under a key object of algorithm 0x80 to 0x83 and tells its
// padding code; 0, or 6984.
uint16_t os4SimMacInit(CryptoContext* mac, const Os4SimNode* key, int* padding);
// Starts CBC under a key object of algorithm 1 or 3 in the given direction;
// 0, or 6984.
uint16_t os4SimCbcInit(CryptoContext* cbc, const Os4SimNode* key, int direction);

uint16_t os4SimInsManageSecurityEnvironment(Os4SimContext* ctx);
uint16_t os4SimInsPerformSecurityOperation(Os4SimContext* ctx);
uint16_t os4SimInsGenerateKeyPair(Os4SimContext* ctx);
uint16_t os4SimInsVerify(Os4SimContext* ctx);
uint16_t os4SimInsExternalAuthenticate(Os4SimContext* ctx);
uint16_t os4SimInsChangeReferenceData(Os4SimContext* ctx);
uint16_t os4SimInsChangeKeyData(Os4SimContext* ctx);
uint16_t os4SimInsGetChallenge(Os4SimContext* ctx);
uint16_t os4SimInsGiveRandom(Os4SimContext* ctx);
uint16_t os4SimInsResetSecurityStatus(Os4SimContext* ctx);

// ---- Secure messaging (os4simsm.cpp) -------------------------------------------

uint16_t os4SimSecureMessage_x4(Os4SimContext* ctx, int k);
uint16_t os4SimSecureMessage_xC_in(Os4SimContext* ctx, const Os4SimNode* node, int pair);
uint16_t os4SimSecureMessage_xC_out(Os4SimContext* ctx, const Os4SimNode* node, int pair);
uint16_t os4SimSecureMessage_xC(Os4SimContext* ctx, const Os4SimNode* node, int commandPair, int responsePair);
uint16_t os4SimSecureMessage_Resp(Os4SimContext* ctx);
bool os4SimIsSecureMessaging(const Os4SimContext* ctx);
