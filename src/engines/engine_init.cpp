#include "engines/engine_init.h"

void cardos_Init() {
  // The CardOS engine's constant card paths are filled here once its layouts
  // are part of the module; until then there is nothing to set up.
}

void vxj_Init() {}
