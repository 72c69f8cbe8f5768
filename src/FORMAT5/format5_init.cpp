#include "FORMAT5/format5_init.h"

void format5_Init() {
  // The format5 layout's constant card paths are filled here once the layout
  // is part of the module; until then there is nothing to set up.
}
