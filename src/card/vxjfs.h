// The file-system engine of Java Card tokens that run the token applet
// (vxj_FileSystemEngine, declared in card/fsengine.h): thin adapters from the
// engine's call form onto the applet command set, every command sent plain.
//
// The applet's access conditions are 8 bytes per file or object; the engine's
// 10-byte array carries them in positions 0 to 7.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "card/fsengine.h"

struct CardContext;

// Largest file whose initial contents travel in its CREATE FILE command.
inline constexpr int VXJ_CREATE_DATA_MAX = 200;

int vxj_fs_acIndex(int kind) noexcept;
// Writes the 16-byte card marker into the applet's volatile data; also the
// SetMarker operation of the applet token engine.
CK_RV vxjSetMarker(CardContext* ctx, const unsigned char marker[16]) noexcept;
CK_RV vxj_fs_select(CardContext* ctx, const uint16_t* ids, int length, FsFileInfo* info) noexcept;
CK_RV vxj_fs_directory(CardContext* ctx, uint16_t** list, CK_ULONG* count) noexcept;
CK_RV vxj_fs_delete(CardContext* ctx, uint16_t fid) noexcept;
// A directory with initial data: VX_E_GENERIC; a file over
// VXJ_CREATE_DATA_MAX bytes with initial data: VX_E_NOT_SUPPORTED.
CK_RV vxj_fs_create(CardContext* ctx, uint8_t type, uint16_t fid, uint16_t size, const uint8_t ac[FS_AC_SIZE],
                    const uint8_t* sm, const uint8_t* data) noexcept;
CK_RV vxj_fs_resize(CardContext* ctx, uint16_t size) noexcept;
CK_RV vxj_fs_read(CardContext* ctx, uint16_t offset, uint8_t* buffer, uint16_t length, uint8_t type) noexcept;
CK_RV vxj_fs_write(CardContext* ctx, uint16_t offset, const uint8_t* data, uint16_t length, uint8_t type) noexcept;
CK_RV vxj_fs_setAC(CardContext* ctx, uint8_t type, const uint8_t ac[FS_AC_SIZE]) noexcept;
CK_RV vxj_fs_getData(CardContext* ctx, uint8_t tag, uint8_t* buffer, CK_ULONG* length) noexcept;
CK_RV vxj_fs_getCfgBlock(CardContext* ctx, uint8_t* buffer, CK_ULONG* length) noexcept;
CK_RV vxj_fs_getObjectInfo(CardContext* ctx, uint8_t objectId, FsObjectInfo* info) noexcept;
CK_RV vxj_fs_setObjectAC(CardContext* ctx, uint8_t objectId, const uint8_t ac[FS_AC_SIZE]) noexcept;
CK_RV vxj_fs_getPubKey(CardContext* ctx, uint8_t objectId, uint32_t flag, uint32_t* bits, uint32_t* exponent,
                       uint8_t** modulus) noexcept;
CK_RV vxj_fs_deleteObject(CardContext* ctx, uint8_t objectId) noexcept;
CK_RV vxj_fs_getChallenge(CardContext* ctx, uint8_t* buffer, CK_ULONG length) noexcept;
CK_RV vxj_fs_extAuthenticate(CardContext* ctx, uint8_t keyId, const uint8_t* cryptogram, CK_ULONG length) noexcept;
