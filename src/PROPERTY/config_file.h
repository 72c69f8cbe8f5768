// Paths of the configuration files and the rules for writing them; the
// read and edit operations themselves are declared in PROPERTY/property.h.
#pragma once

#include <cstddef>

// Writes the path of the file of `target` into out (capacity cap). Returns 0,
// ENOENT for a target that stands for no file (2, above 4, or the user file
// without HOME), or ENAMETOOLONG.
int propFilePath_Raw(int target, char* out, size_t cap);

// Mode a configuration file gets when it is created (before the umask).
unsigned propFileMode_Raw(int target);

// How many times a configuration file was opened and read from disk since the
// module was loaded (lookups served from the kept copy do not count).
unsigned long propFileLoads_Raw();
// How many times a configuration file was checked for a lookup (a stat or an
// open) since the module was loaded; lookups answered by their batch (see
// PropFileBatch) do not count.
unsigned long propFileChecks_Raw();
