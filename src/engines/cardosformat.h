// Formatting of CardOS tokens (the InitToken operation of cardosToken): the
// format options completed and checked, the card forgotten, then the whole
// format sequence run twice, first as a dry run that only counts command
// bytes, then for real with progress reports against that count. The
// sequence brings the card to a known CardOS state (transport code, ERASE
// FILES, system key, load key, FORMAT, ATR, card OS packages) and hands over
// to the layout that builds the token's file system. Trace component
// "CardOSEngine".
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "PKCS11/pkcs.h"

struct Template;

// Card state bytes read before the passes.
enum : int {
  CARDOS_STATE_LIFE_CYCLE = 0,  // GET DATA 0x83 byte 0
  CARDOS_STATE_LOAD_KEY = 1,    // GET DATA 0x96 byte 0: nonzero, the load key is already changed
  CARDOS_STATE_TRANSPORT = 2,   // GET DATA 0x96 byte 2: nonzero, the transport code is already used
  CARDOS_STATE_SIZE = 3
};

// Card OS packages (command scripts of short APDUs stored back to back,
// each CLA INS P1 P2 Lc and Lc data bytes).
enum CardosPackage : int {
  CARDOS_PKG_V400_SERVICE_PACK,
  CARDOS_PKG_V400_GENERATE_KEY_PAIR,
  CARDOS_PKG_V400_LEADING_ZEROES,
  CARDOS_PKG_V400_PCSC,
  CARDOS_PKG_V400_MANAGE_CHANNEL,
  CARDOS_PKG_V400_DELETE_FILE,
  CARDOS_PKG_V400_USE_COUNTER,
  CARDOS_PKG_V42_SERVICE_PACK,
  CARDOS_PKG_V42_RSA2048,
  CARDOS_PKG_V43_SERVICE_PACK,
  CARDOS_PKG_V43B_SERVICE_PACK,
  CARDOS_PKG_V42_HMAC,
  CARDOS_PKG_V43B_HMAC,
  CARDOS_PKG_V42B_HMAC,
  CARDOS_PKG_V42B_PLKA_CAT,   // FIPS format5 cards (format5FormatFS)
  CARDOS_PKG_V42B_PLKA_DRNG,  // FIPS format5 cards (format5FormatFS)
  CARDOS_PKG_COUNT
};

// The script of a package and its length; false for an unknown package.
bool cardosPackageScript(int package, const uint8_t** script, uint32_t* length) noexcept;

// InitToken of CardOS tokens: 0 or a CKR_* / status code value.
CK_RV cardosInitToken(CardContext* ctx, TokenFormatParams* params) noexcept;
// One pass of the format sequence (dryRun nonzero: count only); 0 or the
// first failure.
CK_RV formatToken(CardContext* ctx, const uint8_t state[CARDOS_STATE_SIZE], TokenFormatParams* params,
                  int dryRun) noexcept;
// Runs a package script through the slot engine's APDU operation (counting
// its bytes in both passes, reporting progress in the real pass), then
// selects the master file; 0 or a failure.
CK_RV cardosProcessCSF(CardContext* ctx, const uint8_t* script, uint32_t length) noexcept;
// cardosResetCard inside a format pass; in a dry run only the selection of
// the master file that follows the reset is counted.
CK_RV cardosFormatReset(CardContext* ctx) noexcept;
// The first 16 bytes of the template's CKA_VALUE, or the default system key
// when the template carries no value. CKR_ATTRIBUTE_VALUE_INVALID for a
// value shorter than 16 bytes.
CK_RV getStartKeyFromTemplate(Template* tmpl, uint8_t key[16]) noexcept;
