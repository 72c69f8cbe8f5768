// Class definitions of the object model and the checks of caller templates.
//
// Each object kind is a chain of ClassDefItems (one per attribute it has)
// ending at the CKA_CLASS item of classDef_Root; classDefList maps (object
// class, sub-class value) to a chain.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "PKCS11/PkcsTemplate.h"

// Flag bits of a ClassDefItem.
enum : uint32_t {
  CD_REQUIRED_CREATE = 0x1,      // must be given when the object is created
  CD_FORBIDDEN_CREATE = 0x2,     // must not be given when created or copied
  CD_REQUIRED_GENERATE = 0x4,    // must be given when a key pair is generated
  CD_FORBIDDEN_GENERATE = 0x8,   // must not be given when a key pair is generated
  CD_REQUIRED_UNWRAP = 0x10,     // carried only
  CD_FORBIDDEN_UNWRAP = 0x20,    // carried only
  CD_SENSITIVE = 0x80,           // hidden while the object is sensitive / not extractable
  CD_MODIFIABLE = 0x100,         // may be set and given in a copy
  CD_STICKY_TRUE = 0x800,        // cannot be changed once TRUE
  CD_STICKY_FALSE = 0x1000,      // cannot be changed once FALSE
  CD_DEFAULT_TRUE = 0x10000000,  // completion adds it as TRUE
  CD_PUBLIC = 0x40000000,        // a private object reveals it without login
};

struct ClassDefItem {
  CK_ATTRIBUTE_TYPE type;
  uint32_t flags;
  const ClassDefItem* link;  // base definition; set only on the last item
};

struct ClassDefListEntry {
  const ClassDefItem* def;
  CK_OBJECT_CLASS objectClass;
  CK_ATTRIBUTE_TYPE subType;  // 0 for none
  CK_ULONG subValue;
};

extern const ClassDefItem classDef_Root[];
extern const ClassDefItem classDef_Storage[];
extern const ClassDefItem classDef_Key[];
extern const ClassDefItem classDef_Data[];
extern const ClassDefItem classDef_CertX509[];
extern const ClassDefItem classDef_PubKeyRsa[];
extern const ClassDefItem classDef_PrvKeyRsa[];
extern const ClassDefItem classDef_SecretKey[];
extern const ClassDefItem classDef_SecretKeyWithLength[];
extern const ClassDefItem classDef_HOTP[];
extern const ClassDefItem classDef_HwFeature[];
extern const ClassDefItem classDef_TokenObject[];
extern const ClassDefItem classDef_PinPolicy[];
extern const ClassDefItem classDef_PrvCaching[];
extern const ClassDefItem classDef_2ndAuth[];
extern const ClassDefItem classDef_SoUnlock[];
extern const ClassDefItem classDef_Battery[];
extern const ClassDefItem classDef_Capi[];

constexpr int CLASSDEF_ROWS = 18;
extern const ClassDefListEntry classDefList[CLASSDEF_ROWS];

// The item after it in chain order, or null after the CKA_CLASS item.
const ClassDefItem* cdNextItem(const ClassDefItem* item) noexcept;
// Calls fn(item) for every item of the row's chain in order.
template <class F>
void cdForEachItem(const ClassDefListEntry* row, F&& fn) {
  for (const ClassDefItem* it = row->def; it != nullptr; it = cdNextItem(it)) fn(it);
}

CK_ATTRIBUTE_TYPE tGetSubClassType(CK_ULONG objectClass) noexcept;
const ClassDefListEntry* tFindClassDef(CK_ULONG objectClass, CK_ULONG subValue) noexcept;
const ClassDefItem* tFindClassDefItem(const ClassDefListEntry* row, CK_ATTRIBUTE_TYPE type) noexcept;

// Checks of a caller's CK_ATTRIBUTE array (interface form).
CK_RV templCheckDuplicates(const CK_ATTRIBUTE* array, CK_ULONG count) noexcept;
CK_RV templCheckFormat(const CK_ATTRIBUTE* array, CK_ULONG count) noexcept;
CK_RV templCheckClassDef(const ClassDefListEntry* row, const CK_ATTRIBUTE* array, CK_ULONG count) noexcept;
CK_RV templCheckClassDefWithLog(const ClassDefListEntry* row, const CK_ATTRIBUTE* array, CK_ULONG count,
                                bool log) noexcept;
CK_RV templCheckAnyClassDef(const CK_ATTRIBUTE* array, CK_ULONG count) noexcept;
CK_RV templCheckInput(const CK_ATTRIBUTE* array, CK_ULONG count) noexcept;

// Checks the given attributes of a new object and completes the template
// with the class's other attributes.
CK_RV tAdjust_Regular(Template* t, CK_ULONG objectClass, CK_ULONG subValue, uint32_t requiredMask,
                      uint32_t forbiddenMask) noexcept;
