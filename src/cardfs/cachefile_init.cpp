/*
 * Both functions are empty, so neither call changes any state.
 */
#include "cardfs/cachefile_init.h"

void cacheFile_Init() {}

void cacheFile_Final() {}
