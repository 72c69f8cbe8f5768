// Configuration properties and the configuration files behind them.
//
// The property table (vxProp* in varnex/vxprop.h) is defined at module start
// by prop_Init and freed by prop_Final; a thread's own values are freed by
// prop_TlsFinalize when the thread ends. The *_Raw functions read and edit one
// key of one configuration file; callers hold the global lock.
#pragma once

#include <cstddef>

#include "varnex/vxprop.h"

// Module start and end (called by the module's initializer and terminator).
void prop_Init();
void prop_Final();
// Frees a thread's property table (ThreadData word 1); null is ignored.
void prop_TlsFinalize(void* threadProps);

// The integer value of a property, or 0 when the lookup fails.
int prop(const char* name);

// --- Configuration files -------------------------------------------------
//
// target: VX_PROP_TARGET_* (0 user, 1 machine, 3 policy, 4 common; others
// stand for no file). type: VX_PROP_TYPE_INT (value is an int) or
// VX_PROP_TYPE_STR (value is text; a read needs VX_PROP_VALUE_SIZE bytes).
// instance: null for the plain key, VX_PROP_INSTANCE_PROCESS for
// Name(process name), else Name(instance). Results: 0 or a status code.

// Stores the process name used for Name(process name) keys.
void propInit_Raw();
void propFree_Raw();

// Reads one key of section `group`. size: capacity of value (4 for an
// integer, VX_PROP_VALUE_SIZE for a string). A missing file, section or key
// gives VX_E_NOT_FOUND and leaves value untouched.
unsigned long propRead_Raw(const char* group, const char* name, int type, int target, const char* instance,
                           void* value, size_t size);
// propRead_Raw for the first of up to two keys of one file (instances[i] as
// `instance` above), all looked for in one content of the file, so the file
// is checked once for them.
unsigned long propReadFirst_Raw(const char* group, const char* name, int type, int target,
                                const char* const* instances, size_t count, void* value, size_t size);
// Sets one key (replacing it in place, or adding it first in its section, or
// adding the section at the end). The file is replaced whole or not at all.
unsigned long propWrite_Raw(const char* group, const char* name, int type, int target, const char* instance,
                            const void* value, size_t size);
// Removes one key line; 0 also when the file or key is absent.
unsigned long propDelete_Raw(const char* group, const char* name, int target, const char* instance);
// Whether the file holds the key (0), else the read's status code.
unsigned long propFind_Raw(const char* group, const char* name, int target, const char* instance);
// Whether the file exists and may be written.
unsigned long propCheckWrite_Raw(const char* group, const char* name, int target, const char* instance);
// Listing and removing the instances of a group: not supported (VX_E_GENERIC).
unsigned long propEnumInstance_Raw(const char* group, int target, int index, char* instance);
unsigned long propDeleteInstance_Raw(const char* group, int target, const char* instance);

// The process name as stored by propInit_Raw (at most 16 characters).
const char* propProcessName_Raw();

// A lookup batch of the calling thread: while one is open, each
// configuration file is checked (stat, or read when changed) at most once,
// and the later lookups of the batch use the content found then. A write or
// removal through this process, or another path of the file, ends that reuse.
// Open one around a few lookups that belong together (all the values of one
// policy), never across calls of the module: a change made by another process
// is seen by the first lookup after the batch. Batches nest.
class PropFileBatch {
 public:
  PropFileBatch() noexcept;
  ~PropFileBatch();
  PropFileBatch(const PropFileBatch&) = delete;
  PropFileBatch& operator=(const PropFileBatch&) = delete;

 private:
  bool open_ = false;
};
