// The applet's default administration key: the 48-byte applet key that a
// blank token applet holds. Bytes 0 to 23 are the MAC key of the
// administrative commands (FORMAT, ERASE FILES, CHANGE APPLET KEY), bytes 24
// to 47 the key that protects a key change.
//
// The value is a build setting (VARNEX_CARD_KEYS_FILE, cmake/CardKeys.cmake):
// an installation that serves applets issued with a given key builds with
// it; without one the build makes a random key. Host and simulated applet
// take it from here, so that both always agree.
#pragma once

#include <cstdint>

inline constexpr int VXJ_APPLET_KEY_SIZE = 48;
inline constexpr int VXJ_ADMIN_KEY_SIZE = 24;

// The whole 48-byte default applet key (the start key of a blank applet and
// of the simulated applet).
extern const uint8_t vxj_defaultAppletKey[VXJ_APPLET_KEY_SIZE];

// The 24-byte default administration key: the first half of
// vxj_defaultAppletKey. The administrative commands take it when their caller
// passes no key.
extern const uint8_t* const defaultKey;
