// Start and end of the persistent card data cache files.
#pragma once

// Called last by the module initializer; nothing to set up.
void cacheFile_Init();
// Called by the module terminator right after the front end is finalised.
void cacheFile_Final();
