// Internal seams of the front end for tests: the registered slot engines and
// probe order, the job worker's thread creation, and counts of live records.
// Nothing here is exported from the module.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "PKCS11/pkcs.h"

namespace vx::seam {

// The engines the first C_Initialize registers and probes. A null
// `slotEngines` restores the module's own set (pcscSlots, softSlots, simSlots,
// probing cardosToken then vxjToken, softToken on soft slots).
struct EngineSet {
  SlotEngine* slotEngines[4];   // registration order, null-terminated
  SlotEngine* softSlotEngine;   // the slot engine whose tokens get softEngine without probing
  const TokenEngine* softEngine;
  const TokenEngine* probeEngines[4];  // probe order for other slots, null-terminated
};
// Takes effect at the next first C_Initialize. Null restores the default set.
void setEngineSet(const EngineSet* set) noexcept;

// Replaces pthread_create for the job worker thread (null: pthread_create).
extern int (*jobThreadCreate)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace vx::seam

// Live thread records (under the global lock).
size_t pkcsThreadRecordCount() noexcept;
