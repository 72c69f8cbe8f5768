// The token applet on Java Cards: its transport with the applet's own secure
// messaging, the administrative MAC, and one function per command of the
// applet command set.
//
// Every applet command goes through vxj_apduSend, which counts the bytes of a
// card format (and in a format's dry run sends nothing), reports format
// progress, selects the applet when it is not selected, wraps the command in
// the applet's secure messaging when the caller passes an AppletSmKeys,
// sends it, checks and unwraps the protected response and turns the status
// word into a status code.
//
// Protected command data field (CLA with bit 0x04 set, Le the maximum):
//   32 L data-or-cryptogram, [22 08 IV], 34 02 expected length,
//   [33 08 nonce], [0D 08 MAC]
// Protected response: 32 L data-or-cryptogram, [22 08 IV], [0D 08 MAC].
// Ciphers: three-key 3DES, CBC with padding method 2 of ISO/IEC 9797-1;
// MACs: ISO/IEC 9797-1 MAC algorithm 1 over 3DES (secure messaging with
// padding method 2, the administrative MAC with padding method 1).
//
// Results are 0 or a status code (VX_E_*); status words map through
// vxj_statusToError. Trace component "javaApplet".
#pragma once

#include <cstdint>

#include "card/apdu.h"

struct CardContext;

// The applet identifier A0 00 00 0B 7C 02 02.
inline constexpr int VXJ_AID_SIZE = 7;
extern const uint8_t aid[VXJ_AID_SIZE];

// The key set of one protected command. A key is used only when its flag is
// nonzero; a null AppletSmKeys means a plain command. Filled from protected
// memory for one command and wiped by its owner afterwards.
struct AppletSmKeys {
  uint8_t cmdEncKey[24];   // 3DES key that encrypts the command data
  uint8_t respEncKey[24];  // 3DES key that decrypts the response data
  uint8_t cmdMacKey[24];   // 3DES key of the command MAC
  uint8_t respMacKey[24];  // 3DES key of the response MAC
  uint32_t encryptCommand;
  uint32_t decryptResponse;
  uint32_t macCommand;
  uint32_t macResponse;
};

// ---- Transport --------------------------------------------------------------

// Sends one command built in buf with apduInit and the apduAdd* builders.
// On 0 the buffer holds the response data (Le bytes) and SW. In a format's
// dry run (ctx->dryRun) it counts the command and answers 0 at once without
// sending anything: the buffer then holds no answer, and callers leave their
// outputs as they were. Errors:
// VX_E_GENERIC for a command that does not fit its protection, a missing or
// wrong response MAC or a bad response cryptogram; the progress callback's
// answer; the errors of the applet selection, of the secure-messaging
// challenge and of apduSend; the status-word table.
unsigned long vxj_apduSend(CardContext* ctx, const AppletSmKeys* keys, ApduBuffer* buf) noexcept;

// Selects the applet by its AID (not counted as format bytes); sets
// ctx->appletSelected on 9000.
unsigned long vxj_SELECT_APPLET(CardContext* ctx) noexcept;

// Appends the administrative MAC (0D 08 MAC) over the command and the
// challenge with the 24-byte key. VX_E_GENERIC when the MAC does not fit.
unsigned long mac(ApduBuffer* buf, const uint8_t* key, const uint8_t* challenge, uint8_t challengeLen) noexcept;

// Finds the first TLV with the tag in the response data (Le bytes) of buf:
// tag, length byte (FF: two more length bytes, big-endian), value. 1 with
// *value pointing into the buffer and *length set when it is found and
// wantedLength is 0 or its length; 0 otherwise (also when that first TLV has
// another length, or runs past the response data).
int findTlv(const ApduBuffer* buf, uint8_t tag, int wantedLength, const uint8_t** value, int* length) noexcept;

// The status code of an applet status word.
unsigned long vxj_statusToError(uint16_t sw) noexcept;

// ---- Records of the command set --------------------------------------------

// Test object information (GET OBJECT INFO).
struct VxjObjectInfo {
  uint8_t id;
  uint8_t granted;   // proven since the last reset of the security state
  uint8_t retry;     // retries left
  uint8_t retryMax;  // retry maximum (low 4 bits of the flags byte)
  uint8_t ac[8];     // access conditions
};

// File information (SELECT FILE with an information output).
struct VxjFileInfo {
  uint8_t type;   // 1 directory, 2 transparent file
  uint16_t id;
  uint16_t size;
  uint8_t ac[8];
};

// Object types of CREATE SM OBJECT.
inline constexpr uint8_t VXJ_SM_ALG_MAC = 3;
inline constexpr uint8_t VXJ_SM_ALG_ENC = 4;

// Length of one READ BINARY / UPDATE BINARY piece of vxj_READ and vxj_WRITE.
inline constexpr int VXJ_IO_PIECE = 240;

// ---- Commands ---------------------------------------------------------------
// ac: an 8-byte access-condition array (sent without its trailing FF bytes);
// sm: a 16-byte secure-messaging array (without its trailing 00 bytes; null
// sends none). keys: an AppletSmKeys or null. Argument errors are
// VX_E_BAD_ARGUMENT before anything is sent.

// Lists the file ids of the selected directory: mode 0 all files, 1
// directories, 2 transparent files. *list is a new array (vxFreeMemory) or
// null for an empty listing.
unsigned long vxj_DIRECTORY(CardContext* ctx, uint8_t mode, uint16_t** list, int* count) noexcept;
// Administrative commands: challenge from vxj_GET_CHALLENGE with P1 0; key
// null means defaultKey.
unsigned long vxj_FORMAT(CardContext* ctx, const uint8_t* rootAc, const uint8_t* key, const uint8_t* challenge,
                         int challengeLen) noexcept;
unsigned long vxj_ERASE_FILES(CardContext* ctx, const uint8_t* key, const uint8_t* challenge,
                              int challengeLen) noexcept;
// oldKey and newKey are 48-byte applet keys, iv 8 bytes.
unsigned long vxj_CHANGE_APPLET_KEY(CardContext* ctx, const uint8_t* oldKey, const uint8_t* newKey,
                                    const uint8_t* iv, const uint8_t* challenge, int challengeLen) noexcept;

unsigned long vxj_CREATE_LOGICAL_TEST(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, const uint8_t* ac,
                                      const uint8_t* data, int length) noexcept;
// alg VXJ_SM_ALG_MAC or VXJ_SM_ALG_ENC; in: key of the command direction.
unsigned long vxj_CREATE_SM_OBJECT(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, uint8_t alg, int in,
                                   const uint8_t* ac, const uint8_t* sm, const uint8_t* key) noexcept;
unsigned long vxj_CREATE_MAC3_TEST(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, const uint8_t* ac,
                                   const uint8_t* sm, uint8_t retryCounter, uint16_t accessCounter,
                                   const uint8_t* key) noexcept;
unsigned long vxj_CREATE_RSA_KEY(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, const uint8_t* ac,
                                 const uint8_t* sm, int bits, uint32_t publicExponent) noexcept;
unsigned long vxj_GEN_KEY_PAIR(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, const uint8_t* ac,
                               const uint8_t* sm, int bits, uint32_t publicExponent) noexcept;

unsigned long vxj_GET_TEST_OBJECT_INFO(CardContext* ctx, uint8_t id, VxjObjectInfo* info) noexcept;
unsigned long vxj_GET_PUB_KEY_SIZE(CardContext* ctx, uint8_t id, int* is2048) noexcept;
// modulus: 256 bytes for a 2048-bit key, else 128; the card's modulus must
// have exactly that length.
unsigned long vxj_EXPORT_PUB_KEY(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, int is2048,
                                 uint32_t* exponent, uint8_t* modulus) noexcept;
unsigned long vxj_ADMIN_FILE(CardContext* ctx, const AppletSmKeys* keys, const uint8_t* ac) noexcept;
unsigned long vxj_ADMIN_OBJECT(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, const uint8_t* ac) noexcept;
// Raw private-key operation on a block of the modulus length.
unsigned long vxj_RSA_DECRYPT(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, const uint8_t* input,
                              uint8_t* output, int length) noexcept;
unsigned long vxj_SET_OBJECT_DATA(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, uint8_t tag,
                                  const uint8_t* value, int length) noexcept;
unsigned long vxj_EXTERNAL_AUTHENTICATE(CardContext* ctx, const AppletSmKeys* keys, uint8_t id, const uint8_t* data,
                                        int length) noexcept;
unsigned long vxj_DELETE_OBJECT(CardContext* ctx, const AppletSmKeys* keys, uint8_t id) noexcept;
// value: 24 bytes.
unsigned long vxj_UNBLOCK_OBJECT(CardContext* ctx, const AppletSmKeys* keys, uint8_t id,
                                 const uint8_t* value) noexcept;

unsigned long vxj_UPDATE_BINARY(CardContext* ctx, const AppletSmKeys* keys, uint16_t offset, const uint8_t* data,
                                int length) noexcept;
// Reads exactly length bytes; an answer of another length is VX_E_BAD_LENGTH
// and leaves the output untouched.
unsigned long vxj_READ_BINARY(CardContext* ctx, const AppletSmKeys* keys, uint16_t offset, uint8_t* output,
                              int length) noexcept;
// Pieces of at most VXJ_IO_PIECE bytes at the running offset; stop at the
// first error. A range past offset 0xFFFF is VX_E_BAD_ARGUMENT.
unsigned long vxj_READ(CardContext* ctx, const AppletSmKeys* keys, uint32_t offset, uint8_t* output,
                       int length) noexcept;
unsigned long vxj_WRITE(CardContext* ctx, const AppletSmKeys* keys, uint32_t offset, const uint8_t* data,
                        int length) noexcept;
// type 1 directory, 2 transparent file; the new file becomes the selected one.
unsigned long vxj_CREATE_FILE(CardContext* ctx, const AppletSmKeys* keys, uint8_t type, uint16_t id, uint16_t size,
                              const uint8_t* ac, const uint8_t* sm, const uint8_t* data, int dataLength) noexcept;
unsigned long vxj_RESIZE_BINARY(CardContext* ctx, const AppletSmKeys* keys, uint16_t size) noexcept;
unsigned long vxj_DELETE_FILE(CardContext* ctx, const AppletSmKeys* keys, uint16_t fileId) noexcept;
// path: file ids below the master file (its own id not included); null or
// length 0 selects the master file. info: null, or filled from the answer
// (fields whose tag is missing are left as they were).
unsigned long vxj_SELECT_FILE(CardContext* ctx, const uint16_t* path, int pathLength, VxjFileInfo* info) noexcept;

// forSecureMessaging: P1 1, the challenge of the applet's secure messaging;
// else P1 0, the challenge of the administrative commands and of EXTERNAL
// AUTHENTICATE. length 1 to 255; the answer must have exactly that length.
unsigned long vxj_GET_CHALLENGE(CardContext* ctx, int forSecureMessaging, uint8_t* output, int length) noexcept;

// *length: the output's capacity on entry, the value's length on return.
unsigned long vxj_GET_DATA(CardContext* ctx, uint8_t tag, uint8_t* output, int* length) noexcept;
unsigned long vxj_PUT_VOLATILE_DATA(CardContext* ctx, const uint8_t* data, int length) noexcept;
unsigned long vxj_GET_VOLATILE_DATA(CardContext* ctx, uint8_t* output, int* length) noexcept;
