// The applet's default administration key (see vxjkeys.h); its value comes
// from the build setting (cmake/CardKeys.cmake).
#include "card/vxjkeys.h"

#include "vx_card_keys_gen.h"

namespace {
constexpr uint8_t kKey[] = {VX_CARD_KEY_APPLET};
static_assert(sizeof(kKey) == VXJ_APPLET_KEY_SIZE, "the applet default key has 48 bytes");
}  // namespace

const uint8_t vxj_defaultAppletKey[VXJ_APPLET_KEY_SIZE] = {VX_CARD_KEY_APPLET};
const uint8_t* const defaultKey = vxj_defaultAppletKey;
