// A token firmware behind the simulate slot engine's CardOS card: the maker's
// OTP-capable USB token (product id 0x0700, firmware 1.3, so the host uses
// its own configuration block, which shows a display). A simulated slot has
// no token firmware; this double stands in for it in tests of the host's
// HOTP calls, through the engine's Ioctl seam (slots/simseam.h). With it the
// engine reports the maker's token reader.
//
// It answers:
//   function 2   basic information (product id, firmware word, serial)
//   function 3   card reset (the simulated card is reset)
//   0x27, 0x25   OTP guard and arming; 0xA7 the status of the arming (0 once
//                the guard and the arming came in that order)
//   0xA5         HMAC-SHA1 of the counter of DF 6666/5000/0071 with its key
//                object 0x11, read from the simulated card: index 1 the
//                counter of file 0F00, which is advanced on the card before
//                the value leaves the firmware (an interrupted request never
//                gives a value twice); index 2 a zero counter, nothing moved
// Everything else is refused (status byte 1, or a failed control code).
// Another product's identity (product id and firmware word of the basic
// information) may be given to install: a product below 0x600 has a packed
// firmware word and no configuration block of its own, and the words 0x850C
// and 0x8514 are the firmware of the maker's FIPS product, which runs the
// legacy layout's FIPS token.
//
// install(kOtpProduct, kBlockFirmwareWord, true) makes it a later firmware of
// the same token (2.0) that keeps its configuration block (request 0xAA: index 0 the length word, index 1
// the block; a display and colour 4), so the host asks the token for it.
//
//   vxtest::simfw::install();   // before C_Initialize
//   ...
//   vxtest::simfw::remove();
#pragma once

#include "PKCS11/pkcs.h"

namespace vxtest::simfw {

constexpr uint16_t kOtpProduct = 0x0700;
constexpr uint16_t kOtpFirmwareWord = 0x0301;  // major 1, minor 3
constexpr uint16_t kBlockFirmwareWord = 0x0002;  // major 2: keeps a configuration block
void install(uint16_t productId = kOtpProduct, uint16_t firmwareWord = kOtpFirmwareWord, bool cfgBlock = false);
void remove();
bool installed();

// Faults of firmware requests (function 1 and 3), asked once per request
// with the request's control input (the function word, little-endian, then
// for function 1 the setup packet and its data).
enum class Fault {
  None,
  NotSent,     // the request never reaches the token: the control code fails
  AnswerLost,  // the token runs it, its answer is lost: the control code fails
  Refused,     // the token refuses it without running it (status byte 1)
};
using FaultFn = Fault (*)(void* user, const unsigned char* request, CK_ULONG length);
void setFaultHook(FaultFn fn, void* user);

}  // namespace vxtest::simfw
