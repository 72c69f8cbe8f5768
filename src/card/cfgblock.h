// Token configuration block and product identity.
//
// A card token describes itself in a configuration block of at most 256
// bytes: items of a tag byte, a length byte and the value, with nothing
// between them. Tokens whose firmware keeps a block (fw type flag 32) give it
// through firmware request 0xAA; other CardOS tokens and plain cards get a
// block made on the host from their fw type flags; applet tokens keep theirs
// in the applet. Numbers inside values are little-endian on CardOS tokens and
// big-endian on applet tokens; tag 0 is never stored and asks for the whole
// block.
//
// The readers below take their tag through the cached card file system
// (cardfs_getCfgBlock) and so work alike on both card kinds; they never fail
// and answer a default when the block or the tag is missing or malformed, or
// the block cannot be read (the fwQuery* forms tell that case apart).
// A buffer argument that is null asks for the size only; a given buffer must
// hold the size that the size query answered. Trace component "Firmware".
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "PKCS11/pkcs.h"

// Largest configuration block.
inline constexpr CK_ULONG CFG_BLOCK_MAX = 256;

// Tags of the configuration block.
enum : uint8_t {
  CFG_TAG_ALL = 0,             // the whole block (never stored)
  CFG_TAG_SERIAL = 1,          // 4 bytes token serial number
  CFG_TAG_SERIAL_PREFIX = 2,   // 2 bytes shown as four hex digits before the serial
  CFG_TAG_HW_VERSION = 3,      // 4 bytes h0 h1 h2 h3
  CFG_TAG_PRODUCTION = 4,      // 4 bytes production time, seconds since 1970
  CFG_TAG_COLOR = 5,           // 1 byte colour code
  CFG_TAG_CASE_MODEL = 6,      // 2 bytes case model number
  CFG_TAG_PRODUCT_NAME = 7,    // product name text, normally ending in a zero byte
  CFG_TAG_DISPLAY = 8,         // 1 byte, display present when nonzero
  CFG_TAG_MASS_STORAGE = 9,    // 1 byte, mass storage present when nonzero
  CFG_TAG_BATTERY = 11,        // 1 byte, see fwHasBattery and the two below
  CFG_TAG_FIRMWARE_MARK = 12,  // presence only (applet tokens)
  CFG_TAG_OS_RELEASE = 13,     // 2 bytes OS release version
};

// The token's configuration block as the CardOS file-system engine gives it
// (its getCfgBlock operation). Without a buffer only *length is set to the
// block length. With a buffer, *length is its capacity on entry (256 bytes
// always suffice): the block is copied and *length set to its length; a
// smaller capacity gives 0xFFFF0006 with the needed length and copies
// nothing. A failed firmware request gives its error with *length 0 (the
// token could not be asked: the block is not known to be empty); a block
// declared 255 or 256 bytes long, more than a request carries, reads empty;
// a firmware block that declares more than 256 bytes gives 0xFFFF0001 (with
// *length set to the declared length and nothing copied).
CK_RV fwReadCfgBlock(CardContext* ctx, unsigned char* buffer, CK_ULONG* length) noexcept;

// The host-made block of a token without a firmware block, from its fw type
// flags; out must hold CFG_BLOCK_MAX bytes. Returns the block length.
CK_ULONG fwSyntheticCfgBlock(uint32_t fwType, unsigned char* out) noexcept;

// Hardware version bytes h0..h3 of tag 3; four zero bytes by default.
void fwGetHwInfo(CardContext* ctx, unsigned char hw[4]) noexcept;
// 16-bit CK_VERSION image of the hardware version: low byte h0, high byte h1.
uint16_t fwGetHardwareVersion(CardContext* ctx) noexcept;
// Case model number of tag 6 (exactly 2 bytes); 1 by default.
uint32_t fwGetCaseModel(CardContext* ctx) noexcept;
// The product name of tag 7 with its zero byte; answers its size (1 for the
// empty name by default).
CK_ULONG fwGetProductName(CardContext* ctx, char* buffer) noexcept;
// Colour code of tag 5, or -1.
int fwGetRealColor(CardContext* ctx) noexcept;
// The same questions where "the token could not be asked" must not read as
// "no": the display item (1 or 0) and the colour code (-1 none) of a block
// that was read (or that the token answers it does not keep), or the error
// of a token or firmware that failed the block's read (nothing set).
CK_RV fwQueryLCD(CardContext* ctx, int* hasLcd) noexcept;
CK_RV fwQueryRealColor(CardContext* ctx, int* color) noexcept;
// Production date of tag 4 as CK_DATE digits; eight zero bytes by default
// (also for the time 0xFFFFFFFF, which means none).
void fwGetProductionDate(CardContext* ctx, CK_DATE* date) noexcept;
// 1 or 0 from the one-byte items 9, 8 and 11.
int fwHasMassStorage(CardContext* ctx) noexcept;
int fwHasLCD(CardContext* ctx) noexcept;
// The display item as a question to the token: 1 or 0, or -1 when the block
// cannot be read (a card or reader failure is no answer).
int fwDisplayState(CardContext* ctx) noexcept;
int fwHasBattery(CardContext* ctx) noexcept;
int fwBatteryHwMeasuring(CardContext* ctx) noexcept;   // battery byte has bit 7 set
int fwIsBatteryReplaceable(CardContext* ctx) noexcept;  // battery byte equals 2
// The whole block of tokens with a firmware block (fw type flag 32) and of
// applet tokens; answers its size, 0 for other tokens.
CK_ULONG fwGetHardwareInternal(CardContext* ctx, unsigned char* buffer) noexcept;
// The model text with its zero byte (at most 256 bytes); answers its size.
CK_ULONG fwGetModel(CardContext* ctx, char* buffer) noexcept;
