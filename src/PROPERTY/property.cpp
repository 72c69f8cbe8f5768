// The property table: every tunable of the module, defined once at start with
// its group, type, mode bits and default, and read by name. A value comes from
// the first of: the calling thread's value, the process value, the
// configuration files (policy, user, machine; or the common file only), the
// default. The policy file also locks a property against changes.
//
// Every call holds the global lock, which also serialises the configuration
// file reads and writes made here.
#include <cstdint>
#include <cstring>

#include "PROPERTY/property.h"
#include "TOOL/memory.h"
#include "TOOL/threaddata.h"
#include "TOOL/trace.h"
#include "varnex/vxtool.h"

namespace {

constexpr const char* kComponent = "Property";
constexpr size_t kMaxValue = 256;  // bytes of a value (a string with its terminator)
constexpr size_t kMaxName = 255;   // characters of a name or group
constexpr size_t kIntSize = sizeof(int32_t);

// Used in two kinds of table. In the process table an entry carries the definition and perhaps a
// set value; in a thread's table only setValue and setLength are filled and the rest stays zero.
struct PropertyEntry {
  uint32_t mode;
  uint32_t type;
  char* group;         // heap copy; "GENERAL" when defined without one
  uint32_t setLength;  // 0 when no value is set
  void* setValue;      // the value set through the interface, or null
  uint32_t defaultLength;
  void* defaultValue;
};

// Maps the upper-cased property name to its PropertyEntry, stored as an integer. The table owns
// the entries, and freeTable releases them.
HashTable properties;

// The marker is recognised by comparing pointers, not text, and is replaced by the process name so
// that the trace shows a readable instance.
const char* instanceText(const char* instance) {
  return instance == VX_PROP_INSTANCE_PROCESS ? propProcessName_Raw() : instance;
}

// Upper-cases the ASCII letters of name into out (kMaxName + 1 bytes). False
// when the name is longer than any defined name can be.
bool upperName(const char* name, char* out) {
  size_t i = 0;
  for (; name[i] != '\0'; ++i) {
    // 255 characters pass and leave out[255] for the terminator; the 256th character makes the
    // name too long.
    if (i >= kMaxName) return false;
    char c = name[i];
    out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  out[i] = '\0';
  return true;
}

bool sameGroup(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = (*a >= 'a' && *a <= 'z') ? static_cast<char>(*a - 'a' + 'A') : *a;
    char y = (*b >= 'a' && *b <= 'z') ? static_cast<char>(*b - 'a' + 'A') : *b;
    if (x != y) return false;
    // x equals y here, so a zero means that both strings ended together. Strings of different
    // length already differed at the shorter one's terminator.
    if (x == '\0') return true;
  }
}

// Returns null when memory runs out. The callers skip it for zero lengths, so null from here means
// a failure and not an empty value.
void* copyBlock(const void* data, size_t length) {
  void* block = vxAllocateMemory(static_cast<long>(length));
  if (block != nullptr) std::memcpy(block, data, length);
  return block;
}

// The table slot is not touched here: an entry that is in a table which lives on must be removed
// from it first, or the slot would point to freed memory.
void freeEntry(PropertyEntry* e) {
  if (e == nullptr) return;
  vxFreeMemory(e->group);
  vxFreeMemory(e->setValue);
  vxFreeMemory(e->defaultValue);
  vxFreeMemory(e);
}

// Frees the entries and then the table's contents, but not the HashTable object itself, which is
// static for the process table and allocated for a thread's.
void freeTable(HashTable* table) {
  for (HtSlot* s = htEnum(table, nullptr); s != nullptr; s = htEnum(table, s)) {
    freeEntry(reinterpret_cast<PropertyEntry*>(s->value));
  }
  htFree(table);
}

// The key must already have gone through upperName; a name in mixed case would not match, since
// definitions are inserted under their upper-cased names.
PropertyEntry* findEntry(const char* upper) {
  return reinterpret_cast<PropertyEntry*>(htFind(&properties, upper));
}

// The calling thread's own table, made at its first thread-level set. Readers pass create = false,
// so a lookup allocates nothing and gets null when the thread has set no value. prop_TlsFinalize
// releases the table.
HashTable* threadTable(bool create) {
  ThreadData* td = getTlsData();
  if (td == nullptr) return nullptr;
  if (td->props == nullptr && create) {
    auto* table = static_cast<HashTable*>(vxAllocateMemory(sizeof(HashTable)));
    if (table == nullptr) return nullptr;
    htInit(table);
    td->props = table;
  }
  return static_cast<HashTable*>(td->props);
}

// Whether the policy file fixes the property: it holds the plain key, or the
// key qualified with this process's name (which the lookup reads first).
unsigned long policyLock(const char* upper, const PropertyEntry* e) {
  PropFileBatch batch;  // one look at the policy file for both keys
  if (propFind_Raw(e->group, upper, VX_PROP_TARGET_POLICY, nullptr) == VX_OK) return VX_E_ACCESS_DENIED;
  if ((e->mode & VX_PROP_MODE_NO_PROCESS) == 0 &&
      propFind_Raw(e->group, upper, VX_PROP_TARGET_POLICY, VX_PROP_INSTANCE_PROCESS) == VX_OK) {
    return VX_E_ACCESS_DENIED;
  }
  return VX_OK;
}

// Stores copies of group and default, so the caller's buffers need not outlive the call. Repeating
// an identical definition succeeds and leaves a set value alone; a differing one is refused with
// VX_E_ALREADY_EXISTS.
unsigned long propDefine(const char* group, const char* name, uint32_t mode, uint32_t type, const void* def,
                         size_t defLength) {
  if (defLength > kMaxValue || name == nullptr || def == nullptr || mode > VX_PROP_MODE_MAX) {
    return VX_E_BAD_ARGUMENT;
  }
  if (group == nullptr) group = "GENERAL";
  if (::strnlen(group, kMaxName + 1) > kMaxName) return VX_E_BAD_ARGUMENT;
  char upper[kMaxName + 1];
  if (!upperName(name, upper)) return VX_E_BAD_ARGUMENT;

  if (const PropertyEntry* old = findEntry(upper); old != nullptr) {
    // The length test comes before memcmp because an entry with an empty default holds a null
    // defaultValue. Group names may differ in letter case and still count as the same.
    bool same = old->type == type && old->mode == mode && old->defaultLength == defLength &&
                (defLength == 0 || std::memcmp(old->defaultValue, def, defLength) == 0) &&
                sameGroup(old->group, group);
    return same ? VX_OK : VX_E_ALREADY_EXISTS;
  }
  auto* e = static_cast<PropertyEntry*>(vxAllocateMemory(sizeof(PropertyEntry)));
  if (e == nullptr) return VX_E_NO_MEMORY;
  // Zeroing marks the entry as having no set value and lets freeEntry run on it when one of the
  // copies below fails.
  std::memset(e, 0, sizeof *e);
  e->mode = mode;
  e->type = type;
  e->group = static_cast<char*>(copyBlock(group, std::strlen(group) + 1));
  e->defaultLength = static_cast<uint32_t>(defLength);
  e->defaultValue = defLength == 0 ? nullptr : copyBlock(def, defLength);
  if (e->group == nullptr || (defLength != 0 && e->defaultValue == nullptr)) {
    freeEntry(e);
    return VX_E_NO_MEMORY;
  }
  unsigned long rv = htInsert(&properties, upper, reinterpret_cast<uintptr_t>(e));
  // The table takes ownership only when the insert succeeds; otherwise the entry must be freed
  // here.
  if (rv != VX_OK) freeEntry(e);
  return rv;
}

// Core of the getters. It tries the set values, then the files, then the default, and writes to
// output at the first source that has a value. The global lock must be held, since entries are
// read in place.
unsigned long propGet(const char* name, uint32_t type, const char* instance, void* output, size_t outSize) {
  if (name == nullptr || output == nullptr) return VX_E_BAD_ARGUMENT;
  char upper[kMaxName + 1];
  // A name this long cannot have been defined, so the answer is the same as for an unknown one.
  if (!upperName(name, upper)) return VX_E_NO_SUCH_PROPERTY;
  const PropertyEntry* e = findEntry(upper);
  if (e == nullptr) return VX_E_NO_SUCH_PROPERTY;
  if (e->type != type) return VX_E_TYPE_MISMATCH;
  // A property of this mode has no plain value, so the caller must say which instance is meant.
  if ((e->mode & VX_PROP_MODE_INSTANCE) != 0 && instance == nullptr) return VX_E_BAD_ARGUMENT;

  const PropertyEntry* set = nullptr;
  if (HashTable* own = threadTable(false); own != nullptr) {
    set = reinterpret_cast<const PropertyEntry*>(htFind(own, upper));
  }
  // The thread's value wins. Without one, set falls back to the process entry, whose setValue may
  // be null as well.
  if (set == nullptr || set->setValue == nullptr) set = e;
  // The instance plays no part here: a set value answers for each instance, ahead of the files and
  // so also ahead of the policy file.
  if (set->setValue != nullptr && set->setLength <= outSize) {
    std::memcpy(output, set->setValue, set->setLength);
    return VX_OK;
  }

  // Stays the result for a property that uses neither files nor a default.
  unsigned long last = VX_E_NOT_FOUND;
  if ((e->mode & VX_PROP_MODE_NO_FILES) == 0) {
    // The key qualified with the process name is tried only when the caller named no instance and
    // the mode allows it.
    const bool processKey = instance == nullptr && (e->mode & VX_PROP_MODE_NO_PROCESS) == 0;
    static const int kCommon[] = {VX_PROP_TARGET_COMMON};
    static const int kLayered[] = {VX_PROP_TARGET_POLICY, VX_PROP_TARGET_USER, VX_PROP_TARGET_MACHINE};
    const bool common = (e->mode & VX_PROP_MODE_COMMON_ONLY) != 0;
    // A common-only property is looked up in one file. The others go through policy, user and
    // machine in that order, so an entry in the policy file hides those in the two below it.
    const int* targets = common ? kCommon : kLayered;
    const size_t count = common ? 1 : 3;
    // Name(process name) first, then the plain or instance key, both from
    // one look at each file.
    const char* const keys[2] = {processKey ? VX_PROP_INSTANCE_PROCESS : instance, instance};
    // With one key, keys[0] is the caller's instance, or null for the plain key. With two, keys[0]
    // is the process marker and keys[1] is null, since processKey requires a null instance.
    const size_t keyCount = processKey ? 2 : 1;
    for (size_t i = 0; i < count; ++i) {
      // Any result but VX_OK moves on to the next file, so after the loop last holds the answer of
      // the last file tried, for example the machine file's.
      last = propReadFirst_Raw(e->group, upper, static_cast<int>(type), targets[i], keys, keyCount, output,
                               outSize);
      if (last == VX_OK) return VX_OK;
    }
  }
  // Without a default the caller gets the file result, which tells it that no source gave a value.
  if ((e->mode & VX_PROP_MODE_NO_DEFAULT) != 0) return last;
  if (e->defaultLength > outSize) return VX_E_BAD_LENGTH;
  if (e->defaultLength != 0) std::memcpy(output, e->defaultValue, e->defaultLength);
  return VX_OK;
}

// Stores a copy of the value in the process entry, or in the calling thread's entry when thread is
// true. The checks use the process entry in both cases, because a thread entry carries no type or
// mode.
unsigned long propSet(bool thread, const char* name, uint32_t type, const void* value, size_t length) {
  if (length > kMaxValue || name == nullptr || value == nullptr) return VX_E_BAD_ARGUMENT;
  char upper[kMaxName + 1];
  if (!upperName(name, upper)) return VX_E_NO_SUCH_PROPERTY;
  PropertyEntry* e = findEntry(upper);
  if (e == nullptr) return VX_E_NO_SUCH_PROPERTY;
  if (e->type != type) return VX_E_TYPE_MISMATCH;
  if ((e->mode & VX_PROP_MODE_READ_ONLY) != 0) return VX_E_WRONG_STATE;
  // The policy can lock only what is looked up in the policy file. Properties that use no files or
  // just the common file are not checked, which also saves reading it.
  if ((e->mode & (VX_PROP_MODE_NO_FILES | VX_PROP_MODE_COMMON_ONLY)) == 0) {
    if (unsigned long rv = policyLock(upper, e); rv != VX_OK) return rv;
  }

  // For a thread-level set this is replaced below, so that the process entry and the values seen
  // by other threads stay unchanged.
  PropertyEntry* target = e;
  HashTable* own = nullptr;
  bool created = false;
  if (thread) {
    own = threadTable(true);
    if (own == nullptr) return VX_E_NO_MEMORY;
    target = reinterpret_cast<PropertyEntry*>(htFind(own, upper));
    if (target == nullptr) {
      target = static_cast<PropertyEntry*>(vxAllocateMemory(sizeof(PropertyEntry)));
      if (target == nullptr) return VX_E_NO_MEMORY;
      // The zeroed mode, type and group are never consulted: propGet takes those from the process
      // entry and uses just the set value from here.
      std::memset(target, 0, sizeof *target);
      if (htInsert(own, upper, reinterpret_cast<uintptr_t>(target)) != VX_OK) {
        vxFreeMemory(target);
        return VX_E_NO_MEMORY;
      }
      // Remembered so that a failed copy below removes the new entry again, while an entry that
      // was there before keeps its old value.
      created = true;
    }
  }
  void* block = nullptr;
  if (length != 0) {
    // The copy is made before the old value is freed, so running out of memory leaves the previous
    // value in force.
    block = copyBlock(value, length);
    if (block == nullptr) {
      if (created) {
        // Taken out of the table before it is freed, so that the table does not keep a pointer to
        // freed memory.
        htRemove(own, upper);
        freeEntry(target);
      }
      return VX_E_NO_MEMORY;
    }
  }
  vxFreeMemory(target->setValue);
  target->setValue = block;
  target->setLength = static_cast<uint32_t>(length);
  return VX_OK;
}

// Checks the arguments shared by the direct file functions and finds the entry.
unsigned long fileArgs(const char* name, int target, const void* value, char* upper,
                       const PropertyEntry** out) {
  // value is only tested for null and not read. Delete and check-write have no value and pass the
  // name in its place.
  if (name == nullptr || value == nullptr || target < 0 || target > VX_PROP_TARGET_MAX)
    return VX_E_BAD_ARGUMENT;
  if (!upperName(name, upper)) return VX_E_NO_SUCH_PROPERTY;
  *out = findEntry(upper);
  return *out == nullptr ? VX_E_NO_SUCH_PROPERTY : VX_OK;
}

// Shared body of the direct reads. It asks one file for one key and passes over set values, the
// other files and the default, so the result can differ from what propGet returns. The property
// must still be defined, with the same type.
unsigned long readFile(const char* fn, const char* name, int target, const char* instance, uint32_t type,
                       void* out, size_t size) {
  vx::Trace t(kComponent, fn);
  // The target is traced before fileArgs checks its range, so a negative one shows up as a large
  // number: -1 becomes 18446744073709551615.
  t.text("name", name).num("target", static_cast<uint64_t>(target));
  if (instance != nullptr) t.text("instance", instanceText(instance));
  t.enter();
  GlobalLockGuard lock;
  char upper[kMaxName + 1];
  const PropertyEntry* e = nullptr;
  if (unsigned long rv = fileArgs(name, target, out, upper, &e); rv != VX_OK) return t.leave(rv);
  if (e->type != type) return t.leave(VX_E_TYPE_MISMATCH);
  return t.leave(propRead_Raw(e->group, upper, static_cast<int>(type), target, instance, out, size));
}

// Shared body of the direct writes. Set values are not changed, so a value set through the
// interface still hides what is written here.
unsigned long writeFile(const char* fn, const char* name, int target, const char* instance, uint32_t type,
                        const void* value, size_t size) {
  vx::Trace t(kComponent, fn);
  t.text("name", name).num("target", static_cast<uint64_t>(target));
  if (instance != nullptr) t.text("instance", instanceText(instance));
  t.enter();
  GlobalLockGuard lock;
  char upper[kMaxName + 1];
  const PropertyEntry* e = nullptr;
  if (unsigned long rv = fileArgs(name, target, value, upper, &e); rv != VX_OK) return t.leave(rv);
  if (e->type != type) return t.leave(VX_E_TYPE_MISMATCH);
  // The name goes on as the caller spelled it, while reads pass it upper-cased. Names in the ini
  // format match without regard to ASCII case, so both mean the same key.
  return t.leave(propWrite_Raw(e->group, name, static_cast<int>(type), target, instance, value, size));
}

// One row of kKeys. The type decides which default counts: prop_Init uses intDefault for integers
// and strDefault for strings and ignores the other.
struct KeyDef {
  const char* group;
  const char* name;
  uint32_t type;
  uint32_t mode;
  int intDefault;
  const char* strDefault;
};

constexpr uint32_t I = VX_PROP_TYPE_INT;
constexpr uint32_t S = VX_PROP_TYPE_STR;

// Every property of the module, in definition order.
const KeyDef kKeys[] = {
    {"GENERAL", "EnablePubCache", I, 0, 1, nullptr},
    {"GENERAL", "EnablePrvCache", I, 0, 1, nullptr},
    {"GENERAL", "PcscSlots", I, 0, 8, nullptr},
    {"GENERAL", "RemoteSlots", I, 0, 0, nullptr},
    {"GENERAL", "RemotePlugin", S, 0, 0, ""},
    {"GENERAL", "SoftwareSlots", I, 0, 2, nullptr},
    {"GENERAL", "VxvExtensions", S, 0, 0, "vxv,vxvp"},
    {"GENERAL", "VxvMaxUnlocks", I, 0, 20, nullptr},
    {"SoftwarvIvizus", "FileName", S, 24, 0, ""},
    {"SoftwarvIvizus", "Serial", I, 24, 1, nullptr},
    {"SoftwarvIvizus", "Emulate", I, 24, 0, nullptr},
    {"Simulate", "SimVersion", I, 0, 0, nullptr},
    {"Simulate", "SimEPROM", I, 0, 0, nullptr},
    {"Simulate", "SimVXJ", I, 0, 0, nullptr},
    {"Simulate", "SimFile", S, 0, 0, ""},
    {"GENERAL", "Silent", I, 1, 0, nullptr},
    {"GENERAL", "ParentWindow", I, 1, 0, nullptr},
    {"GENERAL", "SingleLogon", I, 0, 0, nullptr},
    {"GENERAL", "SingleLogonTimeout", I, 0, 0, nullptr},
    {"GENERAL", "TolerantFinalize", I, 0, 0, nullptr},
    {"GENERAL", "MechHardwareOnly", I, 0, 0, nullptr},
    {"GENERAL", "TolerantX509Attributes", I, 0, 0, nullptr},
    {"GENERAL", "TolerantFindObjects", I, 0, 0, nullptr},
    {"GENERAL", "CompatSysDir", I, 0, 0, nullptr},
    {"GENERAL", "DestroyableObjects", I, 1, 1, nullptr},
    {"GENERAL", "AdminGenKey", I, 0, 0, nullptr},
    {"GENERAL", "CompatFips", I, 0, 0, nullptr},
    {"GENERAL", "EmulateConnectedVR", I, 0, 0, nullptr},
    {"GENERAL", "StandardContextValidation", I, 0, 0, nullptr},
    {"SyncPin", "domain", S, 4, 0, ""},
    {"GENERAL", "ClientlessUSB", S, 0, 0, "Vid_0D1E&Pid_3003"},
    {"GENERAL", "ClientlessHID", S, 0, 0, "Vid_0D1E&Pid_3002"},
    {"GENERAL", "VxvLogoffUnplug", I, 0, 0, nullptr},
    {"GENERAL", "SystempLock", I, 0, 0, nullptr},
    {"PQ", "pqMinLen", I, 0, 6, nullptr},
    {"PQ", "pqMixChars", I, 0, 1, nullptr},
    {"PQ", "pqMaxAge", I, 0, 0, nullptr},
    {"PQ", "pqMinAge", I, 0, 0, nullptr},
    {"PQ", "pqWarnPeriod", I, 0, 0, nullptr},
    {"PQ", "pqHistorySize", I, 0, 10, nullptr},
    {"PQ", "pqNumbers", I, 0, 0, nullptr},
    {"PQ", "pqLowerCase", I, 0, 0, nullptr},
    {"PQ", "pqUpperCase", I, 0, 0, nullptr},
    {"PQ", "pqSpecial", I, 0, 0, nullptr},
    {"PQ", "pqMaxRepeated", I, 0, 3, nullptr},
    {"PQ", "pqCheckInit", I, 0, 0, nullptr},
    {"Init", "HMAC-SHA1", I, 4, 0, nullptr},
    {"Init", "RSA-2048", I, 4, 0, nullptr},
    {"Init", "RSA-AREA-SIZE", I, 4, 0, nullptr},
    {"Init", "LEGACY-FORMAT-VERSION", I, 0, 4, nullptr},
    {"Init", "LEGACY-CARDMODULE-AREA-SIZE", I, 0, 0, nullptr},
    {"Init", "MINIDRIVER-COMPATIBLE", I, 0, 1, nullptr},
    {"Init", "AllowInitColor", I, 0, 0, nullptr},
    {"Init", "IgnoreOpenSessions", I, 0, 0, nullptr},
    {"CertStore", "PropagateUserCertificates", I, 0, 1, nullptr},
    {"CertStore", "PropagateCACertificates", I, 0, 1, nullptr},
    {"CertStore", "RemoveFromStoreOnRemoveFromToken", I, 0, 1, nullptr},
};

}  // namespace

// ---- Start and end ------------------------------------------------------------

void prop_Init() {
  // Held across the whole rebuild so that other threads do not see a half-filled table. The define
  // functions below take the lock again on this thread, so it has to be recursive.
  GlobalLockGuard lock;
  // A repeated start drops earlier definitions together with the process values set on them.
  // Thread tables are separate and stay.
  freeTable(&properties);
  htInit(&properties);
  propInit_Raw();
  for (const KeyDef& k : kKeys) {
    if (k.type == I) {
      vxPropDefineInt(k.group, k.name, k.mode, k.intDefault);
    } else {
      vxPropDefineStr(k.group, k.name, k.mode, k.strDefault);
    }
  }
}

// Releases the process table and the state kept for the files. The threads' own tables are not
// reached from here; they go through prop_TlsFinalize.
void prop_Final() {
  GlobalLockGuard lock;
  freeTable(&properties);
  propFree_Raw();
}

// Counterpart of threadTable: frees the entries and then the separately allocated HashTable. Null
// means the thread never set a value of its own.
void prop_TlsFinalize(void* threadProps) {
  auto* table = static_cast<HashTable*>(threadProps);
  if (table == nullptr) return;
  freeTable(table);
  vxFreeMemory(table);
}

// Shortcut for integer properties that turns every error into 0, so a caller cannot tell an
// unknown name or a wrong type from a real 0. With nothing set and no file entry,
// prop("pcscslots") gives the default 8.
int prop(const char* name) {
  int value = 0;
  return vxPropGetInt(name, &value) == VX_OK ? value : 0;
}

// ---- Exported functions ---------------------------------------------------------

unsigned long vxPropDefineInt(const char* group, const char* name, unsigned int mode,
                              int defaultValue) noexcept {
  vx::Trace t(kComponent, "vxPropDefineInt");
  t.text("group", group)
      .text("name", name)
      .hex("mode", mode)
      .num("default", static_cast<uint64_t>(defaultValue));
  t.enter();
  GlobalLockGuard lock;
  // The table keeps raw bytes, so the value goes through a variable of exactly kIntSize bytes.
  int32_t v = defaultValue;
  return t.leave(propDefine(group, name, mode, VX_PROP_TYPE_INT, &v, kIntSize));
}

unsigned long vxPropDefineStr(const char* group, const char* name, unsigned int mode,
                              const char* defaultValue) noexcept {
  vx::Trace t(kComponent, "vxPropDefineStr");
  if (defaultValue == nullptr) defaultValue = "";
  t.text("group", group).text("name", name).hex("mode", mode).text("default", defaultValue);
  t.enter();
  GlobalLockGuard lock;
  // The count includes the terminator and stops early on long strings: 255 characters give 256,
  // which fits, while 256 or more give 257, which propDefine refuses as above kMaxValue.
  size_t length = ::strnlen(defaultValue, kMaxValue) + 1;
  return t.leave(propDefine(group, name, mode, VX_PROP_TYPE_STR, defaultValue, length));
}

unsigned long vxPropGetType(const char* name, int* type) noexcept {
  vx::Trace t(kComponent, "vxPropGetType");
  t.text("name", name).enter();
  if (name == nullptr || type == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  GlobalLockGuard lock;
  char upper[kMaxName + 1];
  // A name that is too long is treated like one that is not defined. Both give VX_E_NOT_FOUND
  // here, not the VX_E_NO_SUCH_PROPERTY of the other functions.
  const PropertyEntry* e = upperName(name, upper) ? findEntry(upper) : nullptr;
  if (e == nullptr) return t.leave(VX_E_NOT_FOUND);
  *type = static_cast<int>(e->type);
  t.leaving().num("type", e->type);
  return t.leave(VX_OK);
}

unsigned long vxPropGetExInt(const char* name, const char* instance, int* value) noexcept {
  vx::Trace t(kComponent, "vxPropGetExInt");
  t.text("name", name).text("instance", instanceText(instance)).enter();
  GlobalLockGuard lock;
  int32_t v = 0;
  // A null value is passed on as a null output, which propGet rejects. Success therefore means
  // that value can be written to.
  unsigned long rv = propGet(name, VX_PROP_TYPE_INT, instance, value ? &v : nullptr, kIntSize);
  if (rv == VX_OK) {
    *value = v;
    t.leaving().num("value", static_cast<uint64_t>(static_cast<int64_t>(v)));
  }
  return t.leave(rv);
}

unsigned long vxPropGetExStr(const char* name, const char* instance, char* value) noexcept {
  vx::Trace t(kComponent, "vxPropGetExStr");
  t.text("name", name).text("instance", instanceText(instance)).enter();
  GlobalLockGuard lock;
  // Read into a local buffer first, so the caller's buffer stays unchanged on failure. On success
  // only the text and its terminator are copied, so it needs room for the value found, at most 256
  // bytes.
  char v[kMaxValue];
  unsigned long rv = propGet(name, VX_PROP_TYPE_STR, instance, value ? v : nullptr, sizeof v);
  if (rv == VX_OK) {
    // Keeps strlen inside the buffer when a value fills it without a terminator; at most 255
    // characters are then returned.
    v[kMaxValue - 1] = '\0';
    std::memcpy(value, v, std::strlen(v) + 1);
    t.leaving().text("value", value);
  }
  return t.leave(rv);
}

unsigned long vxPropGetInt(const char* name, int* value) noexcept {
  // The null instance asks for the plain key, which also lets propGet try the key of this process
  // first.
  return vxPropGetExInt(name, nullptr, value);
}

unsigned long vxPropGetStr(const char* name, char* value) noexcept {
  return vxPropGetExStr(name, nullptr, value);
}

unsigned long vxPropSetInt(const char* name, int value) noexcept {
  vx::Trace t(kComponent, "vxPropSetInt");
  t.text("name", name).num("value", static_cast<uint64_t>(static_cast<int64_t>(value))).enter();
  GlobalLockGuard lock;
  int32_t v = value;
  return t.leave(propSet(false, name, VX_PROP_TYPE_INT, &v, kIntSize));
}

unsigned long vxPropSetStr(const char* name, const char* value) noexcept {
  vx::Trace t(kComponent, "vxPropSetStr");
  if (value == nullptr) value = "";
  t.text("name", name).text("value", value).enter();
  GlobalLockGuard lock;
  // Counting one past the limit is enough to detect an overlong string: 255 characters give 256
  // and are stored, 256 give 257 and are refused by propSet.
  return t.leave(propSet(false, name, VX_PROP_TYPE_STR, value, ::strnlen(value, kMaxValue + 1) + 1));
}

// The value is seen by the calling thread alone and goes before the process value there. The
// read-only mode and the policy lock apply as they do to a process-wide set.
unsigned long vxPropSetThreadInt(const char* name, int value) noexcept {
  vx::Trace t(kComponent, "vxPropSetThreadInt");
  t.text("name", name).num("value", static_cast<uint64_t>(static_cast<int64_t>(value))).enter();
  GlobalLockGuard lock;
  int32_t v = value;
  return t.leave(propSet(true, name, VX_PROP_TYPE_INT, &v, kIntSize));
}

unsigned long vxPropSetThreadStr(const char* name, const char* value) noexcept {
  vx::Trace t(kComponent, "vxPropSetThreadStr");
  if (value == nullptr) value = "";
  t.text("name", name).text("value", value).enter();
  GlobalLockGuard lock;
  return t.leave(propSet(true, name, VX_PROP_TYPE_STR, value, ::strnlen(value, kMaxValue + 1) + 1));
}

// Drops the process value and the calling thread's own, so that files and default count again.
// Values set by other threads stay in their tables.
unsigned long vxPropReset(const char* name) noexcept {
  vx::Trace t(kComponent, "vxPropReset");
  t.text("name", name).enter();
  if (name == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  GlobalLockGuard lock;
  char upper[kMaxName + 1];
  PropertyEntry* e = upperName(name, upper) ? findEntry(upper) : nullptr;
  if (e == nullptr) return t.leave(VX_E_NO_SUCH_PROPERTY);
  if ((e->mode & VX_PROP_MODE_READ_ONLY) != 0) return t.leave(VX_E_WRONG_STATE);
  // Pointer and length are cleared together; the null pointer is what makes propGet go on to the
  // files.
  vxFreeMemory(e->setValue);
  e->setValue = nullptr;
  e->setLength = 0;
  if (HashTable* own = threadTable(false); own != nullptr) {
    if (auto* mine = reinterpret_cast<PropertyEntry*>(htFind(own, upper)); mine != nullptr) {
      // The thread entry holds nothing but its value, so it is removed whole, and from the table
      // first. The process entry must stay because it carries the definition.
      htRemove(own, upper);
      freeEntry(mine);
    }
  }
  return t.leave(VX_OK);
}

// Asks the policy file alone. VX_OK means no lock there, but a set can still fail, for example on
// a read-only property.
unsigned long vxPropCheckEnable(const char* name) noexcept {
  vx::Trace t(kComponent, "vxPropCheckEnable");
  t.text("name", name).enter();
  if (name == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  GlobalLockGuard lock;
  char upper[kMaxName + 1];
  const PropertyEntry* e = upperName(name, upper) ? findEntry(upper) : nullptr;
  if (e == nullptr) return t.leave(VX_E_NO_SUCH_PROPERTY);
  return t.leave(policyLock(upper, e));
}

unsigned long vxPropReadInt(const char* name, int target, const char* instance, int* value) noexcept {
  int32_t v = 0;
  unsigned long rv =
      readFile("vxPropReadInt", name, target, instance, VX_PROP_TYPE_INT, value ? &v : nullptr, kIntSize);
  if (rv == VX_OK) *value = v;
  return rv;
}

unsigned long vxPropReadStr(const char* name, int target, const char* instance, char* value) noexcept {
  // Reads straight into the caller's buffer and states its size as kMaxValue, so the buffer must
  // hold 256 bytes however short the value is expected to be.
  return readFile("vxPropReadStr", name, target, instance, VX_PROP_TYPE_STR, value, kMaxValue);
}

unsigned long vxPropWriteInt(const char* name, int target, const char* instance, int value) noexcept {
  int32_t v = value;
  return writeFile("vxPropWriteInt", name, target, instance, VX_PROP_TYPE_INT, &v, kIntSize);
}

unsigned long vxPropWriteStr(const char* name, int target, const char* instance, const char* value) noexcept {
  if (value == nullptr) value = "";
  return writeFile("vxPropWriteStr", name, target, instance, VX_PROP_TYPE_STR, value, std::strlen(value) + 1);
}

unsigned long vxPropDelete(const char* name, int target, const char* instance) noexcept {
  vx::Trace t(kComponent, "vxPropDelete");
  t.text("name", name).num("target", static_cast<uint64_t>(target));
  if (instance != nullptr) t.text("instance", instanceText(instance));
  t.enter();
  GlobalLockGuard lock;
  char upper[kMaxName + 1];
  const PropertyEntry* e = nullptr;
  // There is no value to check, so the name stands in for it. The type is not compared either: a
  // key can be deleted whether it holds a number or a string.
  if (unsigned long rv = fileArgs(name, target, name, upper, &e); rv != VX_OK) return t.leave(rv);
  return t.leave(propDelete_Raw(e->group, name, target, instance));
}

unsigned long vxPropCheckWrite(const char* name, int target, const char* instance) noexcept {
  vx::Trace t(kComponent, "vxPropCheckWrite");
  t.text("name", name).num("target", static_cast<uint64_t>(target));
  if (instance != nullptr) t.text("instance", instanceText(instance));
  t.enter();
  GlobalLockGuard lock;
  char upper[kMaxName + 1];
  const PropertyEntry* e = nullptr;
  // As in vxPropDelete, the name fills the value argument. The outcome then rests with
  // propCheckWrite_Raw, not with the property's mode bits.
  if (unsigned long rv = fileArgs(name, target, name, upper, &e); rv != VX_OK) return t.leave(rv);
  return t.leave(propCheckWrite_Raw(e->group, name, target, instance));
}

unsigned long vxPropEnumInstance(const char* group, int target, int index, char* instance) noexcept {
  vx::Trace t(kComponent, "vxPropEnumInstance");
  t.text("group", group)
      .num("target", static_cast<uint64_t>(target))
      .num("index", static_cast<uint64_t>(index));
  t.enter();
  // index counts from 0. The group is not looked up among the definitions, so the instances of a
  // group without defined properties can be asked for as well.
  if (index < 0 || instance == nullptr || target < 0 || target > VX_PROP_TARGET_MAX) {
    return t.leave(VX_E_BAD_ARGUMENT);
  }
  GlobalLockGuard lock;
  return t.leave(propEnumInstance_Raw(group ? group : "GENERAL", target, index, instance));
}

unsigned long vxPropDeleteInstance(const char* group, int target, const char* instance) noexcept {
  vx::Trace t(kComponent, "vxPropDeleteInstance");
  t.text("group", group)
      .num("target", static_cast<uint64_t>(target))
      .text("instance", instanceText(instance));
  t.enter();
  // Here the instance itself is what gets deleted, so null is refused, whereas vxPropDelete takes
  // null to mean the plain key.
  if (instance == nullptr || target < 0 || target > VX_PROP_TARGET_MAX) return t.leave(VX_E_BAD_ARGUMENT);
  GlobalLockGuard lock;
  return t.leave(propDeleteInstance_Raw(group ? group : "GENERAL", target, instance));
}
