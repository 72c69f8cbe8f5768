// PIN-to-key derivation of the legacy card layouts.
#pragma once

// Fills the 24-byte output from the PIN: bits of MD5(00 || PIN) || MD5(01 || PIN),
// least significant bit of each byte first, seven at a time into bits 0..6 of
// each output byte (bit 7 stays 0, no DES parity). Never fails; returns 0.
int legacyPinToKeyNormal(const void* pin, int pinLen, unsigned char out[24]) noexcept;
