// The card file-system engine: one constant table of operations per card kind
// (CardOS V4, the Java Card token applet), through which the cached card file
// system (cardfs/cardfs.h) reaches a card's files, key and PIN objects and
// card data. The token engine puts its table into the context (fsEngine).
//
// Access conditions travel as a 10-byte array, one byte per position: 0x00
// always allowed, 0xFF never, any other value the id of the key or PIN object
// whose verification grants the access. A fresh array is all 0xFF. The
// positions mean different things on each card kind, so the layouts name a
// condition by an abstract access kind (FS_AC_*) that the engine's acIndex
// turns into a position, or -1 when the card kind has no such condition.
//
// Every operation takes the token context first and acts on the file the card
// has selected (select changes it); results are 0 or a status code. The
// adapters send their commands plain; operations that need secure messaging
// go to the command layers directly.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

struct CardContext;

// Card kinds (FileSystemEngine::kind).
enum : uint32_t { FS_KIND_CARDOS = 1, FS_KIND_APPLET = 2 };

// Positions of FileSystemEngine::fileType.
enum : int {
  FS_TYPE_DF = 0,        // file type byte of a directory (DF)
  FS_TYPE_EF = 1,        // file type byte of a transparent file
  FS_TYPE_FREE_MEM = 2,  // GET DATA tag of the card's free-memory figure
};

// Length of an access-condition array.
constexpr int FS_AC_SIZE = 10;

// Abstract access kinds; anything else (0, 16 and above) has no position.
enum : int {
  FS_AC_DELETE = 1,       // delete a file or DF
  FS_AC_CHANGE_AC = 2,    // change the access conditions
  FS_AC_READ = 3,         // read a file
  FS_AC_UPDATE = 4,       // update a file
  FS_AC_RESIZE = 5,       // resize a file
  FS_AC_OS4_POS4 = 6,     // CardOS position 4
  FS_AC_OS4_DF_POS0 = 7,  // CardOS position 0 of a DF
  FS_AC_CREATE = 8,       // create a file in a DF
  FS_AC_ADD_OBJECT = 9,   // add an object to a DF
  FS_AC_OS4_POS8 = 10,    // CardOS position 8
  FS_AC_USE = 11,         // use an object
  FS_AC_GENERATE = 12,    // generate a key pair in a DF
  FS_AC_UNBLOCK = 13,     // unblock an object
  FS_AC_OBJECT_AC = 14,   // change an object's access conditions
  FS_AC_ADMIN = 15,       // administrate (CardOS position 6)
};

// File information as select fills it (16 bytes, kept unchanged in the token
// data cache): file id and size little-endian, file type, a zero byte (the
// adapters do not set it; callers pass the record zeroed), the access
// conditions. An all-zero record stands for a file known not to exist.
struct FsFileInfo {
  uint8_t fid[2];
  uint8_t size[2];
  uint8_t type;
  uint8_t zero;
  uint8_t ac[FS_AC_SIZE];
};
static_assert(sizeof(FsFileInfo) == 16, "file information is 16 bytes");

// Object information of a key or PIN object (14 bytes, cached the same way).
struct FsObjectInfo {
  uint8_t id;
  uint8_t zero;
  uint8_t retries;   // tries left
  uint8_t retryMax;  // retry maximum
  uint8_t ac[FS_AC_SIZE];
};
static_assert(sizeof(FsObjectInfo) == 14, "object information is 14 bytes");

inline uint16_t fsInfoFid(const FsFileInfo* i) noexcept { return uint16_t(i->fid[0] | (i->fid[1] << 8)); }
inline uint16_t fsInfoSize(const FsFileInfo* i) noexcept { return uint16_t(i->size[0] | (i->size[1] << 8)); }
inline void fsInfoSetFid(FsFileInfo* i, uint16_t v) noexcept {
  i->fid[0] = uint8_t(v);
  i->fid[1] = uint8_t(v >> 8);
}
inline void fsInfoSetSize(FsFileInfo* i, uint16_t v) noexcept {
  i->size[0] = uint8_t(v);
  i->size[1] = uint8_t(v >> 8);
}

// An engine offers no such operation (never a card's answer, which keeps
// its own code even when it says "not supported"): the cached card file
// system then works around it. It never leaves the cached file system.
constexpr CK_RV FS_E_NOT_OFFERED = 0xFFFF00FEUL;

struct FileSystemEngine {
  uint32_t kind;        // FS_KIND_*
  uint8_t fileType[4];  // [FS_TYPE_DF], [FS_TYPE_EF], [FS_TYPE_FREE_MEM], 0

  // Position of an access kind in the array, or -1.
  int (*acIndex)(int kind);
  // Writes the card marker (16 bytes) to the card.
  CK_RV (*SetMarker)(CardContext* ctx, const unsigned char marker[16]);
  // Selects the file of the path (ids from the master file down; an empty
  // path is the master file); fills the record when one is given.
  CK_RV (*select)(CardContext* ctx, const uint16_t* ids, int length, FsFileInfo* info);
  // The file ids of the selected DF. With *list null the engine allocates the
  // array (vxAllocateMemory; the caller frees it) and *count is ignored on
  // entry; otherwise *count is the capacity of the caller's array. *count
  // receives the number of ids.
  CK_RV (*directory)(CardContext* ctx, uint16_t** list, CK_ULONG* count);
  // Deletes a file of the selected DF.
  CK_RV (*deleteFile)(CardContext* ctx, uint16_t fid);
  // Creates a file in the selected DF, which then becomes the selected file.
  // sm: 24 bytes of secure-messaging conditions or null; data: size bytes of
  // initial contents or null. FS_E_NOT_OFFERED: the engine cannot create with
  // these initial data (the caller creates empty and writes).
  CK_RV (*create)
  (CardContext* ctx, uint8_t type, uint16_t fid, uint16_t size, const uint8_t ac[FS_AC_SIZE],
   const uint8_t* sm, const uint8_t* data);
  // Changes the size of the selected file (FS_E_NOT_OFFERED: the engine has
  // no such command; a card that refuses the command answers its own error).
  CK_RV (*resize)(CardContext* ctx, uint16_t size);
  // Reads / writes the selected file; the file type chooses the access form.
  CK_RV (*read)(CardContext* ctx, uint16_t offset, uint8_t* buffer, uint16_t length, uint8_t type);
  CK_RV (*write)(CardContext* ctx, uint16_t offset, const uint8_t* data, uint16_t length, uint8_t type);
  // Replaces the access conditions of the selected file (type not used).
  CK_RV (*setAC)(CardContext* ctx, uint8_t type, const uint8_t ac[FS_AC_SIZE]);
  // A card data object; *length: in the capacity, out the length.
  CK_RV (*getData)(CardContext* ctx, uint8_t tag, uint8_t* buffer, CK_ULONG* length);
  // The token configuration block (buffer of 256 bytes); *length as getData.
  CK_RV (*getCfgBlock)(CardContext* ctx, uint8_t* buffer, CK_ULONG* length);
  // Information of a key or PIN object of the selected DF.
  CK_RV (*getObjectInfo)(CardContext* ctx, uint8_t objectId, FsObjectInfo* info);
  // Changes an object's access conditions.
  CK_RV (*setObjectAC)(CardContext* ctx, uint8_t objectId, const uint8_t ac[FS_AC_SIZE]);
  // Public key of a key-pair object: bit length, public exponent and, when
  // modulus is given, the modulus (bits / 8 bytes) in a block the engine
  // allocates and the caller frees with vxFreeMemory.
  CK_RV (*getPubKey)
  (CardContext* ctx, uint8_t objectId, uint32_t flag, uint32_t* bits, uint32_t* exponent, uint8_t** modulus);
  // Removes a key or PIN object.
  CK_RV (*deleteObject)(CardContext* ctx, uint8_t objectId);
  // A card challenge of length bytes.
  CK_RV (*getChallenge)(CardContext* ctx, uint8_t* buffer, CK_ULONG length);
  // External authentication with a key object.
  CK_RV (*extAuthenticate)(CardContext* ctx, uint8_t keyId, const uint8_t* cryptogram, CK_ULONG length);
};

// The tables of the two card kinds.
extern const FileSystemEngine os4_FileSystemEngine;  // card/os4fs.cpp
extern const FileSystemEngine vxj_FileSystemEngine;  // card/vxjfs.cpp

// ---- CardOS adapters ---------------------------------------------------------
// The operations of os4_FileSystemEngine, plain commands of the CardOS command
// set. Not offered by CardOS (VX_E_NOT_SUPPORTED): resize, object information,
// object access conditions, public keys, creation with initial data.

int os4_fs_acIndex(int kind) noexcept;
CK_RV os4_fs_select(CardContext* ctx, const uint16_t* ids, int length, FsFileInfo* info) noexcept;
CK_RV os4_fs_directory(CardContext* ctx, uint16_t** list, CK_ULONG* count) noexcept;
CK_RV os4_fs_delete(CardContext* ctx, uint16_t fid) noexcept;
CK_RV os4_fs_create(CardContext* ctx, uint8_t type, uint16_t fid, uint16_t size, const uint8_t ac[FS_AC_SIZE],
                    const uint8_t* sm, const uint8_t* data) noexcept;
CK_RV os4_fs_resize(CardContext* ctx, uint16_t size) noexcept;
// File type 5 (tagged records): the buffer receives the records with tags 0x10
// and 0x11, each as tag, length byte and record; the offset is not used.
CK_RV os4_fs_read(CardContext* ctx, uint16_t offset, uint8_t* buffer, uint16_t length, uint8_t type) noexcept;
// File type 5: the data is a list of tag, length byte, value, appended one
// record each until the data ends or a tag 0 comes.
CK_RV os4_fs_write(CardContext* ctx, uint16_t offset, const uint8_t* data, uint16_t length,
                   uint8_t type) noexcept;
CK_RV os4_fs_setAC(CardContext* ctx, uint8_t type, const uint8_t ac[FS_AC_SIZE]) noexcept;
CK_RV os4_fs_getData(CardContext* ctx, uint8_t tag, uint8_t* buffer, CK_ULONG* length) noexcept;
CK_RV os4_fs_getCfgBlock(CardContext* ctx, uint8_t* buffer, CK_ULONG* length) noexcept;
CK_RV os4_fs_getObjectInfo(CardContext* ctx, uint8_t objectId, FsObjectInfo* info) noexcept;
CK_RV os4_fs_setObjectAC(CardContext* ctx, uint8_t objectId, const uint8_t ac[FS_AC_SIZE]) noexcept;
CK_RV os4_fs_getPubKey(CardContext* ctx, uint8_t objectId, uint32_t flag, uint32_t* bits, uint32_t* exponent,
                       uint8_t** modulus) noexcept;
// CardOS objects go with their DF: nothing is sent, 0.
CK_RV os4_fs_deleteObject(CardContext* ctx, uint8_t objectId) noexcept;
CK_RV os4_fs_getChallenge(CardContext* ctx, uint8_t* buffer, CK_ULONG length) noexcept;
// Key id 0 means the key of the current DF.
CK_RV os4_fs_extAuthenticate(CardContext* ctx, uint8_t keyId, const uint8_t* cryptogram,
                             CK_ULONG length) noexcept;

// The card-marker writer of the CardOS token engine, which fills the
// SetMarker slot of os4_FileSystemEngine (engines/).
CK_RV cardosSetMarker(CardContext* ctx, const unsigned char marker[16]) noexcept;
