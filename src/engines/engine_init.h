// Start-up routines of the card token engines, run once by the module
// initializer after the property table is defined.
#pragma once

// Fills the CardOS engine's and the legacy layout's constant card paths.
void cardos_Init();
// The Java Card applet engine needs no start-up work.
void vxj_Init();
