// Fixed values of CardOS card preparation: the transport codes and load-key
// change blocks a new card accepts once, the default system key of a new
// card, the open access-condition array and the ATR written to plain 4.2
// cards.
//
// The card maker ships the transport codes, the load-key change blocks and
// the default system key with each OS release; they are not part of this
// source. They are a build setting (VARNEX_CARD_KEYS_FILE,
// cmake/CardKeys.cmake); without one the build makes random values, which
// only the project's CardOS simulator accepts. Callers wipe the buffers they
// receive.
#pragma once

#include <cstdint>

// Length of a system key and of a CHANGE SYSTEM KEY block sent as stored.
constexpr int OS4_SYSTEM_KEY_SIZE = 16;
constexpr int OS4_KEY_BLOCK_SIZE = 32;

// Ten access-condition bytes of 0x00 (always allowed).
inline constexpr uint8_t OS4_AC_EMPTY[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// The ATR historical part written to plain CardOS 4.2 cards (OS 0x06C8).
inline constexpr uint8_t OS4_NEW_ATR[12] = {0x0B, 0xF2, 0x18, 0x00, 0x00, 0xC1,
                                            0x0A, 0x31, 0xFE, 0x55, 0xC8, 0x06};

// The default system key of a new card (also the start key of a format
// request without a key value).
void os4DefaultSystemKey(uint8_t key[OS4_SYSTEM_KEY_SIZE]) noexcept;
// The transport code of an OS version (CHANGE SYSTEM KEY data for key 0). False
// (out zeroed) for a version without a transport code; the known versions
// are 0x02C8, 0x03C8, 0x05C8, 0x06C8, 0x07C8, 0x08C8 and 0x09C8.
bool os4TransportCode(uint16_t osVersion, uint8_t out[OS4_KEY_BLOCK_SIZE]) noexcept;
// The load-key change block (CHANGE SYSTEM KEY data for key 1) of OS 0x08C8
// and 0x09C8. False (out zeroed) for any other version.
bool os4LoadKeyChange(uint16_t osVersion, uint8_t out[OS4_KEY_BLOCK_SIZE]) noexcept;
