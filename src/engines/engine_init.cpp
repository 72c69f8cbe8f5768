/*
 * Builds global paths at start-up, so cardos_Init has to run before any code uses them; the four
 * HOTP file paths all extend the directory 6666/5000/0071.
 */
#include "engines/engine_init.h"

#include "TOOL/cardPath.h"
#include "engines/cardos.h"
#include "legacy/legacy.h"

void cardos_Init() {
  // The HOTP generator's files of CardOS tokens.
  sc_initPath(&cardosOTPDir, 0x6666, 0x5000, 0x0071);
  sc_initPath(&cardosOTPDuration, 0x6666, 0x5000, 0x0071, 0x0C00);
  sc_initPath(&cardosOTPProtect, 0x6666, 0x5000, 0x0071, 0x0D00);
  sc_initPath(&cardosOTPConfig, 0x6666, 0x5000, 0x0071, 0x0E00);
  sc_initPath(&cardosOTPCounter, 0x6666, 0x5000, 0x0071, 0x0F00);
  legacy_Init();
}

void vxj_Init() {}
