// Inside the simulated Java Card token applet: the card tree, the simulator
// context and the helpers shared by its instruction files (vxjsim.cpp: entry,
// dispatcher, secure messaging, administrative MAC, card image;
// vxjsim_tree.cpp: files and card data; vxjsim_obj.cpp: objects and
// security instructions).
#pragma once

#include <cstdint>

#include "simulators/vxjsim.h"
#include "slots/simtoolkit.h"

namespace vxjsim {

// Status words of the simulated applet (0 is success inside the simulator;
// the dispatcher appends 9000).
enum : uint16_t {
  SW_OK = 0,
  SW_SM_WRONG = 0x6300,
  SW_WRONG_LENGTH = 0x6700,
  SW_TREE_STATE = 0x6701,
  SW_EXISTS = 0x6703,
  SW_OUTSIDE = 0x6704,
  SW_BAD_ADMIN_MAC = 0x6705,
  SW_UNSUPPORTED = 0x6706,
  SW_NO_OBJECT = 0x6707,
  SW_SM_CHALLENGE_LE = 0x6709,
  SW_ACCESS = 0x6982,
  SW_BLOCKED = 0x6983,
  SW_NO_CHALLENGE = 0x6985,
  SW_NOT_SELECTED = 0x6986,
  SW_BAD_DATA = 0x6A80,
  SW_FILE_NOT_FOUND = 0x6A82,
  SW_NO_ROOM = 0x6A84,
  SW_P1P2 = 0x6B00,
  SW_DOES_NOT_FIT = 0x6C00,
  SW_INS = 0x6D00,
  SW_CLA = 0x6E00,
};

// Object classes and types.
constexpr uint8_t CLASS_TEST = 0;
constexpr uint8_t CLASS_SM_KEY = 1;
constexpr uint8_t CLASS_RSA = 3;
constexpr uint8_t TYPE_LOGICAL = 2;
constexpr uint8_t TYPE_MAC3 = 3;  // MAC3 test object, or secure-messaging MAC key
constexpr uint8_t TYPE_ENC = 4;
constexpr uint8_t TYPE_RSA = 5;

// Nodes past this depth are refused when a card image is read back, and
// directories cannot be created below it.
constexpr int MAX_TREE_DEPTH = 32;

// One node of the card tree: a directory, a transparent file or an object.
// The body follows the record in the same heap block.
struct Node {
  Node* parent;
  Node* next;   // next sibling, creation order
  Node* child;  // first child (directories)
  uint16_t id;
  uint32_t object;
  uint32_t directory;
  uint8_t cls;
  uint8_t type;
  uint32_t flag10;
  uint32_t cmdDirection;
  uint16_t size;
  uint8_t ac[8];
  uint8_t sm[16];
  uint32_t granted;
  uint8_t retry;
  uint8_t retryMax;
  uint16_t usesLeft;
  uint16_t usesPerAuth;
  uint16_t authsLeft;
  uint16_t authsAllowed;
  uint32_t keyBits;
  uint8_t* body;  // size bytes, right after the record
};

// Makes a node with a zeroed body of size bytes (access conditions FF,
// secure-messaging array 0); null without memory.
Node* vxjSimAllocNode(uint16_t size) noexcept;
// Appends node as the last child of dir.
void vxjSimAppend(Node* dir, Node* node) noexcept;
// Unlinks node from its parent and frees it with every node below it.
void vxjSimFreeNode(Node* node) noexcept;

Node* vxjSimFindFile(Node* dir, uint16_t id) noexcept;
Node* vxjSimFindObject(Node* dir, uint16_t id) noexcept;
// The nearest object with the id among the children of node, then of its
// parent, and so on to the master file.
Node* vxjSimBackTrack(Node* node, uint16_t id) noexcept;
// Calls fn for node and every node below it, in pre-order.
void vxjSimCardTree(Node* node, void (*fn)(Node*, void*), void* arg) noexcept;

}  // namespace vxjsim

// The command as the instructions see it: the plain class, the
// secure-messaging bit apart, and the data (after unwrapping, in place).
struct VxjSimCommand {
  uint8_t CLA, INS, P1, P2;
  uint32_t sm;           // the command carried the secure-messaging bit
  uint8_t* data;         // command data (inside the context's work buffer)
  int32_t Lc;
  int32_t realCapacity;  // room of a protected response
};

struct VxjSimContext {
  uint16_t memorySize;
  vxjsim::Node* root;
  vxjsim::Node* curDir;
  vxjsim::Node* curFile;
  uint32_t keyRetry;
  uint8_t appletKey[48];
  uint32_t maxDataLength;
  uint32_t selected;
  uint8_t adminChallenge[32];
  uint32_t adminChallengeLen;
  uint8_t smChallenge[8];
  uint8_t smChallengeUses;
  uint8_t nonce[8];
  // The response keys of the current protected command, copied from their
  // key objects (the command may delete the objects themselves).
  uint32_t respEnc;
  uint8_t respEncKey[24];
  uint32_t respMac;
  uint8_t respMacKey[24];
  uint8_t* volatileData;
  uint32_t volatileLen;
  uint8_t serial[6];
  SimApduCtx apdu;  // the parsed command and the response under construction
  VxjSimCommand cmd;
  // A private copy of the command being handled: secure messaging unwraps
  // the data in place.
  uint8_t work[65544];
};

namespace vxjsim {

// Response writers: append to the response, keeping at most Le bytes and
// counting every byte. 1 when everything was kept.
int out(VxjSimContext* s, const void* bytes, int n) noexcept;
int outByte(VxjSimContext* s, uint8_t b) noexcept;
int outWord(VxjSimContext* s, uint16_t w) noexcept;
// A simulator TLV: one length byte below 255, else FF and two bytes.
int outTlv(VxjSimContext* s, uint8_t tag, const void* value, int n) noexcept;

// The first TLV with the tag in the command data; a TLV that runs past the
// end of the data ends the search without a result. Gives its value and
// length.
bool findTlv(const VxjSimContext* s, uint8_t tag, const uint8_t** value, int* length) noexcept;
// The same over any byte range.
bool findTlvIn(const uint8_t* data, int dataLen, uint8_t tag, const uint8_t** value, int* length) noexcept;
// The command data are whole simulator TLVs that end exactly at the end of
// the data (empty data pass).
bool vxjSimTlvCheckCommand(const VxjSimContext* s) noexcept;

// Access check of a node at an access-condition position.
uint16_t vxjSimCheckAC(VxjSimContext* s, Node* node, int position) noexcept;
// Proof state of a test object.
bool vxjSimAuthenticated(Node* object) noexcept;

// Secure messaging of a command governed by node's secure-messaging array;
// positions -1 where the operation has none.
uint16_t vxjSimSecureMessage_in(VxjSimContext* s, Node* node, int cmdMacPos, int cmdEncPos, int respMacPos,
                                int respEncPos) noexcept;
// The administrative MAC at the end of the command data.
uint16_t checkMAC(VxjSimContext* s) noexcept;

// Selects a node: a directory becomes the current directory, a file the
// current file; leaving a directory clears the granted flags of objects that
// are no longer on the path.
void selectNode(VxjSimContext* s, Node* node) noexcept;
// Frees the whole tree.
void eraseTree(VxjSimContext* s) noexcept;

// The instructions (each answers a status word, 0 on success).
uint16_t insSelectFile(VxjSimContext* s) noexcept;
uint16_t insDirectory(VxjSimContext* s) noexcept;
uint16_t insCreateFile(VxjSimContext* s) noexcept;
uint16_t insDeleteFile(VxjSimContext* s) noexcept;
uint16_t insReadBinary(VxjSimContext* s) noexcept;
uint16_t insUpdateBinary(VxjSimContext* s) noexcept;
uint16_t insResizeBinary(VxjSimContext* s) noexcept;
uint16_t insAdminFile(VxjSimContext* s) noexcept;
uint16_t insFormat(VxjSimContext* s) noexcept;
uint16_t insEraseFiles(VxjSimContext* s) noexcept;
uint16_t insPutVolatileData(VxjSimContext* s) noexcept;
uint16_t insGetVolatileData(VxjSimContext* s) noexcept;
uint16_t insGetData(VxjSimContext* s) noexcept;

uint16_t insCreateObject(VxjSimContext* s) noexcept;
uint16_t insGenerateKeyPair(VxjSimContext* s) noexcept;
uint16_t insSetObjectData(VxjSimContext* s) noexcept;
uint16_t insGetObjectInfo(VxjSimContext* s) noexcept;
uint16_t insListObjects(VxjSimContext* s) noexcept;
uint16_t insExportPublicKey(VxjSimContext* s) noexcept;
uint16_t insSecurityOperation(VxjSimContext* s) noexcept;
uint16_t insExternalAuthenticate(VxjSimContext* s) noexcept;
uint16_t insUnblockObject(VxjSimContext* s) noexcept;
uint16_t insDeleteObject(VxjSimContext* s) noexcept;
uint16_t insAdminObject(VxjSimContext* s) noexcept;
uint16_t insResetSecurity(VxjSimContext* s) noexcept;

// The 3DES CBC-MAC (ISO/IEC 9797-1 algorithm 1) of data under a 24-byte key,
// padding VX_PAD_ISO (method 2) or VX_PAD_ZERO (method 1).
void mac3(const uint8_t key[24], const uint8_t* data, int len, int padding, uint8_t out[8]) noexcept;

}  // namespace vxjsim
