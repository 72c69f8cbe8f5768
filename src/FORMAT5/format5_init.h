// Start-up routine of the format5 card layout, run once by the module
// initializer after vxj_Init.
#pragma once

// Fills the format5 layout's constant card paths.
void format5_Init();
