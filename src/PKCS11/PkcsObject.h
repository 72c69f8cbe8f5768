// Object records of the front end and the object layer's shared routines:
// the read path, session objects, searching, creation, writing, the key and
// certificate classes, the hardware feature objects and the CAPI container.
//
// Every routine here runs inside an exported call after the calling thread
// has entered the object's token, so one thread at a time works on a token's
// object list.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/classdef.h"
#include "PKCS11/pkcs.h"

struct PkcsObject {
  ListNode links;                        // place in the token's object list (first member)
  CK_OBJECT_HANDLE handle;               // object handle (handle table, kind 2)
  PkcsSession* session;                  // owning session of a session object, else null
  PkcsToken* token;                      // owning token
  EngineHandle engineHandle;             // the engine's handle; 0 for session objects and proxies
  uint32_t proxyType;                    // 0, vxckh_PinPolicy or vxckh_Capi for a proxy
  Template tmpl;                         // all attributes of a session object
  const ClassDefListEntry* classDef;     // cached class row, null until resolved
  uint32_t isPrivate;                    // cached CKA_PRIVATE of a storage object
  char serial[16];                       // the token's serial when the record was made
};

// ---- Records (object records and the read path) ------------------------------

PkcsObject* allocatePkcsObject(PkcsToken* token, EngineHandle engineHandle) noexcept;
void freePkcsObject(PkcsObject* object) noexcept;
PkcsObject* findPkcsObject(PkcsToken* token, CK_OBJECT_HANDLE handle) noexcept;
PkcsObject* findPkcsProxyObject(PkcsToken* token, uint32_t featureType) noexcept;
CK_RV obCheckClassDef(PkcsObject* object) noexcept;
CK_RV obReadTemplateRaw(PkcsObject* object, Template* t) noexcept;
CK_RV obReadRaw(PkcsObject* object, CK_ATTRIBUTE_TYPE type, CK_ULONG* value) noexcept;
CK_RV obReadTemplate(PkcsObject* object, Template* t) noexcept;
CK_RV obReadAttr(PkcsObject* object, TemplateAttr* node, CK_ATTRIBUTE_TYPE type) noexcept;
CK_RV obAllocAndReadAttr(PkcsObject* object, TemplateAttr* node, CK_ATTRIBUTE_TYPE type) noexcept;
CK_RV obAllocAndReadTemplate(PkcsObject* object, Template* t) noexcept;
CK_ULONG obRead(PkcsObject* object, CK_ATTRIBUTE_TYPE type) noexcept;
// Merged result of the per-attribute errors (0x11 over 0x12 over the first other).
CK_RV obMergeErrors(Template* t) noexcept;
// Whether the object hides its sensitive attributes (not extractable, or sensitive).
bool obIsProtected(PkcsObject* object) noexcept;

// Access to private objects: isUserAuthenticated and checkPrivateAccess
// (PKCS11/login.h).

// ---- Session objects ---------------------------------------------------------

CK_RV sess_createObject(PkcsSession* session, Template* t, PkcsObject** object) noexcept;
CK_RV sess_destroyObject(PkcsObject* object) noexcept;
CK_RV sess_readObject(PkcsObject* object, Template* t) noexcept;
CK_RV sess_writeObject(PkcsObject* object, Template* t) noexcept;
int sess_fitToTemplate(PkcsObject* object, Template* t) noexcept;
CK_RV sess_getObjectSize(PkcsObject* object, CK_ULONG* size) noexcept;

// ---- Searching, creating, writing ------------------------------------------

// Appends matching object handles to resultList (a pointer list).
CK_RV obFind(PkcsToken* token, Template* t, ListNode* resultList) noexcept;
CK_RV obCreate(PkcsSession* session, Template* t, CK_OBJECT_HANDLE* handle) noexcept;
CK_RV obCreate_Regular(PkcsSession* session, Template* t, CK_OBJECT_HANDLE* handle) noexcept;
PkcsObject* findPkcsFeatureObject(PkcsToken* token, uint32_t featureType) noexcept;
CK_RV obWriteRaw(PkcsObject* object, Template* t) noexcept;
// The object's CKA_MODIFIABLE must read TRUE ("Object isn't modifiable").
CK_RV obCheckModifiable(PkcsObject* object) noexcept;
// Whether the caller may write the token's feature objects: the owner of the
// token's objects must be logged in (the user, or the SO on a token whose
// feature objects the SO owns).
CK_RV obCheckFeatureWrite(PkcsObject* object) noexcept;
// Integer property with a default when it cannot be read.
int obPropInt(const char* name, int defaultValue) noexcept;
// The "MechHardwareOnly" property, read once for the process.
bool obMechHardwareOnly() noexcept;

// ---- Key and certificate classes -------------------------------------------

CK_RV obCreate_Data(PkcsSession* s, Template* t, CK_OBJECT_HANDLE* h) noexcept;
CK_RV obCreate_Cert(PkcsSession* s, Template* t, CK_OBJECT_HANDLE* h) noexcept;
CK_RV obCreate_PubKey(PkcsSession* s, Template* t, CK_OBJECT_HANDLE* h) noexcept;
CK_RV obCreate_PrvKey(PkcsSession* s, Template* t, CK_OBJECT_HANDLE* h) noexcept;
CK_RV obCreate_SecretKey(PkcsSession* s, Template* t, CK_OBJECT_HANDLE* h) noexcept;
CK_RV obCreate_HOTP(PkcsSession* s, Template* t, CK_OBJECT_HANDLE* h) noexcept;
CK_RV tAdjust_PrvKey(Template* t) noexcept;
CK_RV obWrite_Data(PkcsObject* o, Template* t) noexcept;
CK_RV obWrite_Cert(PkcsObject* o, Template* t) noexcept;
CK_RV obWrite_PubKey(PkcsObject* o, Template* t) noexcept;
CK_RV obWrite_PrvKey(PkcsObject* o, Template* t) noexcept;
CK_RV obWrite_SecretKey(PkcsObject* o, Template* t) noexcept;
CK_RV obWrite_HOTP(PkcsObject* o, Template* t) noexcept;
CK_RV obRead_Data(PkcsObject* o, Template* t) noexcept;
CK_RV obRead_Cert(PkcsObject* o, Template* t) noexcept;
CK_RV obRead_PubKey(PkcsObject* o, Template* t) noexcept;
CK_RV obRead_PrvKey(PkcsObject* o, Template* t) noexcept;
CK_RV obRead_SecretKey(PkcsObject* o, Template* t) noexcept;
CK_RV obRead_HOTP(PkcsObject* o, Template* t) noexcept;
// The RSA size limits of the key's token (fixed values on the virtual token).
CK_RV obRsaLimits(PkcsToken* token, bool privateKey, bool tokenObject, uint32_t* minBits,
                  uint32_t* maxBits) noexcept;

// ---- Hardware feature objects ------------------------------------------------

CK_RV tAdjust_TokenObject(Template* t) noexcept;
CK_RV obRead_TokenObject(PkcsObject* o, Template* t) noexcept;
CK_RV obWrite_TokenObject(PkcsObject* o, Template* t) noexcept;
CK_RV copyInputLabel(unsigned char* dst, CK_ULONG* len, const unsigned char* src, CK_ULONG srcLen) noexcept;
PkcsObject* to_Object(PkcsToken* token) noexcept;
CK_ULONG to_Read(PkcsToken* token, CK_ATTRIBUTE_TYPE type) noexcept;
// formatParams: the format request, or null; soPinLen: its SO PIN length.
CK_RV tAdjust_PinPolicy(Template* t, const TokenFormatParams* formatParams, CK_ULONG soPinLen) noexcept;
CK_RV obRead_PinPolicy(PkcsObject* o, Template* t) noexcept;
CK_RV obWrite_PinPolicy(PkcsObject* o, Template* t) noexcept;
CK_RV obReadProxy_PinPolicy(PkcsObject* o, Template* t) noexcept;
PkcsObject* pq_Object(PkcsToken* token) noexcept;
CK_ULONG pq_Read(PkcsToken* token, CK_ATTRIBUTE_TYPE type) noexcept;
CK_RV checkPeriods(int32_t minAge, int32_t maxAge, int32_t warnPeriod) noexcept;
CK_RV checkGroups(CK_ULONG mixChars, CK_ULONG numbers, CK_ULONG lowerCase, CK_ULONG upperCase,
                  CK_ULONG special) noexcept;
CK_RV tAdjust_PrvCaching(Template* t) noexcept;
CK_RV obWrite_PrvCaching(PkcsObject* o, Template* t) noexcept;
CK_RV obRead_PrvCaching(PkcsObject* o, Template* t) noexcept;
CK_RV tAdjust_2ndAuth(Template* t) noexcept;
CK_RV obWrite_2ndAuth(PkcsObject* o, Template* t) noexcept;
CK_RV obRead_2ndAuth(PkcsObject* o, Template* t) noexcept;
CK_RV tAdjust_Battery(Template* t) noexcept;
CK_RV obWrite_Battery(PkcsObject* o, Template* t) noexcept;
CK_RV obRead_Battery(PkcsObject* o, Template* t) noexcept;
CK_RV obWrite_SoUnlock(PkcsObject* o, Template* t) noexcept;
CK_RV obRead_SoUnlock(PkcsObject* o, Template* t) noexcept;

// ---- CAPI key-container object --------------------------------------------

CK_RV obRead_Capi(PkcsObject* o, Template* t) noexcept;
CK_RV obReadProxy_Capi(PkcsObject* o, Template* t) noexcept;
CK_RV obReadProxy_CapiAttr(PkcsObject* o, TemplateAttr* node) noexcept;
CK_RV obWrite_Capi(PkcsObject* o, Template* t) noexcept;
PkcsObject* findKeyByKc(PkcsToken* token, const void* name, int32_t length) noexcept;
// Appends {length, bytes} entries (one heap block each: CertValue) to list.
struct CertValue {
  ListNode links;
  int32_t length;
  unsigned char* data;
};
CK_RV listCertValues(PkcsToken* token, ListNode* list) noexcept;
void freeCertValues(ListNode* list) noexcept;

// ---- The work of the object entry points, once the token is entered ---------
// The caller has checked and imported the caller's array (p, n) into the
// template; results are those of the matching C_* call.

CK_RV objCreateObject(PkcsSession* s, Template* t, CK_OBJECT_HANDLE* h) noexcept;
CK_RV objCopyObject(PkcsSession* s, PkcsObject* src, Template* t, CK_OBJECT_HANDLE* h) noexcept;
CK_RV objDestroyObject(PkcsSession* s, PkcsObject* o) noexcept;
CK_RV objGetAttributeValue(PkcsSession* s, PkcsObject* o, Template* in, CK_ATTRIBUTE* p, CK_ULONG n) noexcept;
CK_RV objSetAttributeValue(PkcsSession* s, PkcsObject* o, Template* in, CK_ATTRIBUTE* p, CK_ULONG n) noexcept;
CK_RV objGetObjectSize(PkcsSession* s, PkcsObject* o, CK_ULONG* size) noexcept;
CK_RV objFindObjectsInit(PkcsSession* s, Template* t, bool findNothing) noexcept;
CK_RV objFindObjects(PkcsSession* s, CK_OBJECT_HANDLE* ph, CK_ULONG max, CK_ULONG* count) noexcept;
CK_RV objFindObjectsFinal(PkcsSession* s) noexcept;
// Frees the session's search results and clears its cursor.
void objEndSearch(PkcsSession* s) noexcept;
