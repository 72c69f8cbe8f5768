// Token formatting: C_InitToken, the formatting session (VXC_InitTokenInit,
// C_CreateObject in it, VXC_InitTokenFinal) and the format request.
#include "PKCS11/format.h"

#include <cstring>

#include "PKCS11/PkcsObject.h"
#include "PKCS11/login.h"
#include "PKCS11/pinpolicy.h"
#include "PKCS11/slotlist.h"
#include "TOOL/trace.h"
#include "varnex/vxc.h"
#include "varnex/vxtool.h"

namespace {

// Gathers what a token needs for formatting into one request and hands it to the token engine's
// InitToken. C_InitToken does this in a single call, with the request on its stack. The session
// way spreads it out: VXC_InitTokenInit allocates a request and hangs it on a new session,
// obCreate_Format and the formatSet hooks fill it between the calls, and VXC_InitTokenFinal
// completes it, runs the engine and ends the session. Both ways refuse a token with valid sessions
// at the start, and once the engine has run they set the token to logged out and mark it for
// release.
constexpr const char* kComponent = "PKCS11.format";
constexpr CK_ULONG kLabelSize = 32;

// Gives the templates a common index, so that formatInit and formatFree walk the same set. i must
// be below kTemplates. A template added to the request has to be added here and counted there, or
// it is neither set up by tInit nor wiped.
Template* templatesOf(TokenFormatParams* p, size_t i) noexcept {
  Template* all[] = {&p->tokenObject, &p->battery, &p->pinPolicy, &p->secondAuth,
                     &p->prvCaching,  &p->oldKey,  &p->newKey};
  return all[i];
}
constexpr size_t kTemplates = 7;

// A null PIN is traced with length 0, so nothing is read through the pointer, while ulPinLen still
// shows what the caller passed.
void tracePin(vx::Trace& t, const char* name, const void* pin, CK_ULONG len) noexcept {
  t.secret(name, pin, pin != nullptr ? len : 0).num("ulPinLen", len);
}

// Both bounds are inclusive. The entry points apply it to a non-null PIN only, since formatting
// without an SO PIN is allowed.
bool pinLenOk(CK_ULONG len) noexcept { return len >= kMinPinLen && len <= kMaxPinLen; }

// The sessions rule of both formatting entry points: with "IgnoreOpenSessions"
// every session of the token is marked invalid first; any session still valid
// is in the way.
CK_RV checkSessions(PkcsToken* token) noexcept {
  if (obPropInt("IgnoreOpenSessions", 0) != 0) {
    pkcsLock();
    // The list is circular with token->sessions as its head, so an empty list ends the walk at
    // once. The cast from node to session needs the links to stay at the very start of
    // PkcsSession.
    for (ListNode* n = token->sessions.next; n != &token->sessions; n = n->next)
      reinterpret_cast<PkcsSession*>(n)->invalid = 1;
    pkcsUnlock();
  }
  return countValidSessions(token) != 0 ? CKR_SESSION_EXISTS : CKR_OK;
}

CK_RV setLabel(vx::Trace& t, const char* name, unsigned char* dst, CK_ULONG* len, const CK_UTF8CHAR* label) noexcept {
  // dst must have room for kLabelSize bytes. Callers go by *len and not by a terminator.
  CK_RV rv = copyInputLabel(dst, len, label, kLabelSize);
  if (rv == CKR_OK) t.buf(name, dst, *len, VXLOG_TEXT);
  return rv;
}

// Runs InitToken with the progress callback around it.
CK_RV runInitToken(PkcsToken* token, TokenFormatParams* p, CK_SESSION_HANDLE hSession) noexcept {
  // The callback's result is dropped both times, so it cannot stop a format. The closing 100 is
  // sent on failure as well, even when the engine has no InitToken; only rv tells the outcome.
  if (p->progress != nullptr) (void)p->progress(hSession, 0);
  CK_RV rv = token->tokenEngine->InitToken != nullptr ? token->tokenEngine->InitToken(&token->context, p)
                                                      : CKR_FUNCTION_NOT_SUPPORTED;
  if (p->progress != nullptr) (void)p->progress(hSession, 100);
  return rv;
}

// Replaces the stored template dst by a copy of src (an earlier one is
// discarded; on failure dst is left empty).
CK_RV storeTemplate(Template* dst, Template* src) noexcept {
  CK_RV rv = tCopy(dst, src);
  if (rv != CKR_OK) tFree(dst);
  return rv;
}

// Compares without regard to ASCII case, so "OldKey" matches "OLDKEY". Only the attribute's bytes
// are folded, so text must be six upper-case characters. A value that includes a terminating zero
// has size 7 and does not match.
bool labelIs(const TemplateAttr* a, const char* text) noexcept {
  if (a == nullptr || a->data == nullptr || a->size != 6) return false;
  const auto* p = static_cast<const unsigned char*>(a->data);
  for (int i = 0; i < 6; ++i) {
    unsigned char c = p[i];
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(text[i])) return false;
  }
  return true;
}

}  // namespace

// ---- The request ----------------------------------------------------------------

void formatInit(TokenFormatParams* params) noexcept {
  // The zeroing has to come first: tInit then sets up the list heads inside the same record.
  std::memset(params, 0, sizeof *params);
  for (size_t i = 0; i < kTemplates; ++i) tInit(templatesOf(params, i));
}

void formatFree(TokenFormatParams* params) noexcept {
  if (params == nullptr) return;
  for (size_t i = 0; i < kTemplates; ++i) {
    Template* t = templatesOf(params, i);
    // Null list heads are also what this function leaves behind, so a second pass over a freed
    // record skips the templates.
    if (t->head.next == nullptr) continue;  // never initialised
    T_FOR_EACH(t, a) {
      // Only the values the request owns: a borrowed value is the caller's.
      const bool own = a->owned != 0 || a->data == static_cast<void*>(a->inl);
      // Has to happen before tFree, after which the values can no longer be reached.
      if (own && a->data != nullptr && a->size > 0) vxZeroMemory(a->data, a->size);
    }
    tFree(t);
  }
  (void)vxProtectMemFree(params->userPin);
  (void)vxProtectMemFree(params->soPin);
  // Clears the PIN handles and lengths too, so a later formatGetPin on this record finds no PIN
  // instead of a stale handle.
  vxZeroMemory(params, long(sizeof *params));
}

// Success with *len at 0 means that the request holds no such PIN, so a caller has to look at
// both. If protected memory returns another length than the one stored, the call fails, out is
// wiped over its full 256 bytes and *len stays 0.
CK_RV formatGetPin(const TokenFormatParams* params, bool user, unsigned char* out, CK_ULONG* len) noexcept {
  *len = 0;
  out[0] = 0;
  VX_PROTECT_HANDLE h = user ? params->userPin : params->soPin;
  CK_ULONG n = user ? params->userPinLen : params->soPinLen;
  if (h == nullptr || n == 0) return CKR_OK;
  // Goes in as the room for the PIN and comes back as the number of bytes copied. The one extra
  // byte of out is kept for the zero at out[n].
  long got = long(FORMAT_PIN_MAX);
  unsigned long st = vxProtectMemGet(h, out, &got);
  if (st != 0 || got < 0 || CK_ULONG(got) != n) {
    vxZeroMemory(out, long(FORMAT_PIN_MAX + 1));
    return st != 0 ? CK_RV(st) : CKR_GENERAL_ERROR;
  }
  out[n] = 0;
  *len = n;
  return CKR_OK;
}

// The old PIN is dropped before the new one is looked at, so a failure leaves the request without
// an SO PIN and never with the earlier one. A null pin or a length of 0 clears the PIN and
// succeeds.
CK_RV formatSetSoPin(TokenFormatParams* params, const unsigned char* pin, CK_ULONG len) noexcept {
  (void)vxProtectMemFree(params->soPin);
  params->soPin = nullptr;
  params->soPinLen = 0;
  if (pin == nullptr || len == 0) return CKR_OK;
  if (len > FORMAT_PIN_MAX) return CKR_PIN_LEN_RANGE;
  VX_PROTECT_HANDLE h = nullptr;
  unsigned long st = vxProtectMemSet(pin, long(len), VX_PROTECT_LOCKED | VX_PROTECT_ENCRYPT, &h);
  if (st != 0) return CK_RV(st);
  // Handle and length are set together, because formatGetPin compares the stored length with the
  // real one.
  params->soPin = h;
  params->soPinLen = len;
  return CKR_OK;
}

CK_RV adjustFormatObjects(TokenFormatParams* params, const unsigned char* label, CK_ULONG labelLen) noexcept {
  vx::Trace t(kComponent, "adjustFormatObjects");
  t.buf("label", label, labelLen, VXLOG_TEXT).enter();
  CK_RV rv = CKR_OK;
  // A template stored by obCreate_Format has already been through the same tAdjust call, so only
  // an empty one is filled here.
  if (tIsEmpty(&params->tokenObject)) rv = tAdjust_TokenObject(&params->tokenObject);
  if (rv == CKR_OK && tIsEmpty(&params->secondAuth)) rv = tAdjust_2ndAuth(&params->secondAuth);
  if (rv == CKR_OK && tIsEmpty(&params->prvCaching)) rv = tAdjust_PrvCaching(&params->prvCaching);
  if (rv != CKR_OK) return t.leave(rv);
  // A token object supplied by the application may carry a label of its own. Removing it first
  // leaves a single CKA_LABEL, the one given when formatting began.
  tRemove(&params->tokenObject, CKA_LABEL);
  rv = tAddAttr(&params->tokenObject, CKA_LABEL, label, int32_t(labelLen), nullptr);
  return t.leave(rv);
}

CK_RV ensurePinPolicy(TokenFormatParams* params) noexcept {
  vx::Trace t(kComponent, "ensurePinPolicy");
  t.enter();
  if (params->toBeChanged != 0 || params->userPinLen == 0) return t.leave(CK_RV(CKR_OK));
  unsigned char pin[FORMAT_PIN_MAX + 1];
  CK_ULONG len = 0;
  CK_RV rv = formatGetPin(params, true, pin, &len);
  if (rv != CKR_OK) return t.leave(rv);
  Template* p = &params->pinPolicy;
  // An attribute missing from the policy reads as 0, so an empty policy sets no minimum length.
  const CK_ULONG minLen = tGet(p, VXCKA_PIN_MIN_LEN, 0);
  const long chars = pinCodePoints(pin, len);
  bool tooShort = false;
  // The length is judged by code points and not by bytes: four two-byte characters give len 8 but
  // chars 4, which fails a minimum of 6. A negative count is tested first, since the cast would
  // turn it into a huge number that passes.
  if (chars < 0 || minLen > CK_ULONG(chars)) {
    tooShort = true;
    setPqExtInfo(getPqExtInfo() | VXCKF_PIN_MIN_LEN);
  }
  // Runs even when the PIN is too short, so that the extended error info gathers the length flag
  // and the others together. If both checks fail, CKR_PIN_INVALID is returned and not
  // CKR_PIN_LEN_RANGE.
  const uint32_t flags =
      pinCheck(pin, len, int32_t(tGet(p, VXCKA_PIN_UPPER_CASE, 0)), int32_t(tGet(p, VXCKA_PIN_LOWER_CASE, 0)),
               int32_t(tGet(p, VXCKA_PIN_SPECIAL, 0)), int32_t(tGet(p, VXCKA_PIN_NUMBERS, 0)),
               int32_t(tGet(p, VXCKA_PIN_MAX_REPEATED, 0)), int32_t(tGet(p, VXCKA_PIN_MIX_CHARS, 0)));
  // The clear PIN is wiped here, ahead of both ways out below.
  vxZeroMemory(pin, long(sizeof pin));
  if (flags != 0) {
    setPqExtInfo(getPqExtInfo() | flags);
    return t.leave(CK_RV(CKR_PIN_INVALID));
  }
  return t.leave(CK_RV(tooShort ? CKR_PIN_LEN_RANGE : CKR_OK));
}

// Nothing is sent to the token for the template here: it is adjusted, then copied into the place
// in the request that fits its kind, where it replaces an earlier one. The tAdjust calls work on t
// itself, so t may be changed even when a later check refuses it.
CK_RV obCreate_Format(PkcsSession* session, Template* t, CK_OBJECT_HANDLE* phObject) noexcept {
  vx::Trace tr(kComponent, "obCreate_Format");
  tr.enter();
  if (phObject != nullptr) *phObject = 0;
  TokenFormatParams* p = session->formatParams;
  if (p == nullptr) return tr.leave(CK_RV(CKR_SESSION_HANDLE_INVALID));
  const CK_ULONG cls = tGet(t, CKA_CLASS, CK_ULONG(-1));
  if (cls == CKO_HW_FEATURE) {
    const CK_ULONG type = tGet(t, CKA_HW_FEATURE_TYPE, 0);
    CK_RV rv = CKR_OK;
    Template* dst = nullptr;
    switch (type) {
      case vxckh_TokenObject: rv = tAdjust_TokenObject(t); dst = &p->tokenObject; break;
      // The adjustment is given the request and the SO PIN length, so the SO PIN has to be in the
      // request by now. VXC_InitTokenInit stores it before it gives out the session handle.
      case vxckh_PinPolicy: rv = tAdjust_PinPolicy(t, p, p->soPinLen); dst = &p->pinPolicy; break;
      case vxckh_PrivateCaching: rv = tAdjust_PrvCaching(t); dst = &p->prvCaching; break;
      case vxckh_2ndAuth: rv = tAdjust_2ndAuth(t); dst = &p->secondAuth; break;
      case vxckh_Battery: rv = tAdjust_Battery(t); dst = &p->battery; break;
      default:
        tr.hex("hwFeatureType", type).out("Can't create this type of feature object on initialization");
        return tr.leave(CK_RV(CKR_TEMPLATE_INCONSISTENT));
    }
    // A template that cannot be adjusted leaves the one stored earlier untouched.
    if (rv != CKR_OK) return tr.leave(rv);
    return tr.leave(storeTemplate(dst, t));
  }
  if (cls == CKO_SECRET_KEY) {
    PkcsToken* token = session->token;
    HardwareCaps caps{};
    // -1 stands for no start key. An engine that succeeds without setting the field therefore
    // accepts none.
    caps.startKeyType = -1;
    CK_RV rv = token->tokenEngine->GetHardwareCaps != nullptr
                   ? token->tokenEngine->GetHardwareCaps(&token->context, &caps)
                   : CKR_FUNCTION_NOT_SUPPORTED;
    if (rv != CKR_OK) return tr.leave(rv);
    const CK_ULONG keyType = tGet(t, CKA_KEY_TYPE, CK_ULONG(-1));
    // The step through uint32_t keeps a key type with its top bit set from being sign-extended in
    // a 64-bit CK_ULONG, where it would no longer equal keyType.
    if (caps.startKeyType == -1 || keyType != CK_ULONG(uint32_t(caps.startKeyType))) {
      tr.hex("keyType", keyType).out("Invalid start key type");
      return tr.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
    }
    rv = tAdjust_Regular(t, CKO_SECRET_KEY, keyType, CD_REQUIRED_CREATE, CD_FORBIDDEN_CREATE);
    if (rv != CKR_OK) return tr.leave(rv);
    TemplateAttr* v = tFind(t, CKA_VALUE);
    const int32_t size = v != nullptr ? v->size : -1;
    // A missing value counts as size -1 and fails. A key type other than DES2 and DES3 is refused
    // here even if the engine named it.
    if ((keyType == CKK_DES2 && size != 16) || (keyType == CKK_DES3 && size != 24) ||
        (keyType != CKK_DES2 && keyType != CKK_DES3)) {
      tr.num("keySize", uint32_t(size)).out("Invalid start key size");
      return tr.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
    }
    TemplateAttr* label = tFind(t, CKA_LABEL);
    Template* dst = labelIs(label, "OLDKEY") ? &p->oldKey : labelIs(label, "NEWKEY") ? &p->newKey : nullptr;
    if (dst == nullptr) {
      tr.out("Secret key should be OLDKEY or NEWKEY");
      return tr.leave(CK_RV(CKR_TEMPLATE_INCONSISTENT));
    }
    return tr.leave(storeTemplate(dst, t));
  }
  tr.hex("clazz", cls).out("Can't create this object class on initialization");
  return tr.leave(CK_RV(CKR_TEMPLATE_INCONSISTENT));
}

// ---- Hooks of the PIN and control calls -------------------------------------------

bool formatIsOneFactor(PkcsSession* session) noexcept {
  TokenFormatParams* p = session->formatParams;
  return p != nullptr && tGet(&p->tokenObject, VXCKA_ONE_FACTOR, 0) != 0;
}

// On success the request takes over the handle, and formatFree releases it later. Both refusals
// come before any change, so the PIN held so far stays and the new handle remains the caller's.
CK_RV formatSetUserPin(PkcsSession* session, VX_PROTECT_HANDLE pin, CK_ULONG pinLen, CK_ULONG retryMax,
                       CK_ULONG toBeChanged) noexcept {
  TokenFormatParams* p = session->formatParams;
  if (p == nullptr) return CKR_FUNCTION_FAILED;
  if (pinLen > FORMAT_PIN_MAX) return CKR_PIN_LEN_RANGE;
  (void)vxProtectMemFree(p->userPin);
  p->userPin = pin;
  p->userPinLen = pinLen;
  p->userRetryMax = retryMax;
  p->toBeChanged = toBeChanged != 0 ? 1 : 0;
  return CKR_OK;
}

CK_RV formatSetProgressCallback(PkcsSession* session, VXC_PROGRESS_CALLBACK callback, CK_ULONG context) noexcept {
  TokenFormatParams* p = session->formatParams;
  if (p == nullptr) return CKR_FUNCTION_FAILED;
  p->progress = callback;
  p->progressContext = context;
  return CKR_OK;
}

// formatFree wipes the record but does not release its memory, because it also serves the stack
// request of C_InitToken. The heap block is freed here, and the cleared pointer makes a second
// call do nothing.
void freeFormatParams(PkcsSession* session) noexcept {
  if (session->formatParams == nullptr) return;
  formatFree(session->formatParams);
  vxFreeMemory(session->formatParams);
  session->formatParams = nullptr;
}

// ---- Entry points -------------------------------------------------------------------

VX_API CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
  vx::Trace t(kComponent, "C_InitToken");
  t.num("slotID", slotID);
  tracePin(t, "pPin", pPin, ulPinLen);
  t.ptr("pLabel", pLabel).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  TokenFormatParams request;
  // Has to run before the first return below, since formatFree then works on this record on every
  // way out.
  formatInit(&request);
  // Declared after call, so the request and its PIN are wiped before call is destroyed.
  struct Wipe {
    TokenFormatParams* p;
    ~Wipe() { formatFree(p); }
  } wipe{&request};
  if (pPin != nullptr && !pinLenOk(ulPinLen)) return t.leave(call.finish(CKR_PIN_LEN_RANGE));
  if (pPin == nullptr && ulPinLen != 0) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  CK_RV rv = call.enterSlot(slotID);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  PkcsToken* token = call.token();
  if (isVirtualToken(token)) return t.leave(call.finish(CKR_SLOT_ID_INVALID));
  rv = checkSessions(token);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  CK_ULONG soMax = to_Read(token, VXCKA_RETRY_SO_MAX);
  // A maximum of 0 or of all ones falls back to 15. Both all-ones forms are tested because
  // 0xFFFFFFFF and -1 differ when CK_ULONG has 64 bits.
  if (soMax == 0 || soMax == CK_ULONG(-1) || soMax == 0xFFFFFFFFUL) soMax = 15;
  request.soRetryMax = soMax;
  unsigned char label[kLabelSize];
  CK_ULONG labelLen = 0;
  rv = setLabel(t, "labelBuf", label, &labelLen, pLabel);
  if (rv == CKR_OK) rv = formatSetSoPin(&request, pPin, ulPinLen);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  // The checks that can refuse the caller's input come before this, so such a refusal leaves the
  // token's objects in place.
  freeTokenObjects(token);
  rv = adjustFormatObjects(&request, label, labelLen);
  if (rv == CKR_OK) {
    rv = token->tokenEngine->InitToken != nullptr ? token->tokenEngine->InitToken(&token->context, &request)
                                                  : CKR_FUNCTION_NOT_SUPPORTED;
    // A formatted token has nobody logged in. The card is released at the
    // end of the call: the next call reads its layout afresh, so a format
    // broken off shows what the card holds, not what the format began.
    token->login = -1;
    token->releaseNow = 1;
  }
  return t.leave(call.finish(rv));
}

VX_API CK_RV VXC_InitTokenInit(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_ULONG ulRetryCounter,
                               CK_UTF8CHAR_PTR pLabel, CK_SESSION_HANDLE_PTR phSession) noexcept {
  vx::Trace t(kComponent, "VXC_InitTokenInit");
  t.num("slotID", slotID);
  tracePin(t, "pPin", pPin, ulPinLen);
  t.num("ulRetryCounter", ulRetryCounter).ptr("pLabel", pLabel).ptr("phSession", phSession).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if ((pPin == nullptr && ulPinLen != 0) || phSession == nullptr) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  if (pPin != nullptr && !pinLenOk(ulPinLen)) return t.leave(call.finish(CKR_PIN_LEN_RANGE));
  CK_RV rv = call.enterSlot(slotID);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  PkcsToken* token = call.token();
  if (isVirtualToken(token)) return t.leave(call.finish(CKR_SLOT_ID_INVALID));
  rv = checkSessions(token);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  CK_ULONG retry = ulRetryCounter;
  // Outside soft slots the counter runs from 1 to 15 and 0 stands for 15: 3 stays 3, 0 becomes 15,
  // 16 is refused. The signed view catches negative numbers passed as CK_ULONG. A soft slot takes
  // the counter as given, 0 included.
  if (!isSoftSlot(token)) {
    const auto signedRetry = static_cast<CK_LONG>(ulRetryCounter);
    if (signedRetry < 0 || signedRetry > 15) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
    if (retry == 0) retry = 15;
  }
  auto* request = static_cast<TokenFormatParams*>(vxAllocateMemory(long(sizeof(TokenFormatParams))));
  if (request == nullptr) return t.leave(call.finish(CKR_HOST_MEMORY));
  formatInit(request);
  pkcsLock();
  PkcsSession* s = allocateSession(token);
  pkcsUnlock();
  if (s == nullptr) {
    vxFreeMemory(request);
    return t.leave(call.finish(CKR_HOST_MEMORY));
  }
  s->formatting = 1;
  // From here the session holds the request, so the failure path below frees the session alone.
  // Until this point the request has to be freed by itself, as after a failed allocateSession.
  s->formatParams = request;
  s->generation = token->generation;
  CK_ULONG labelLen = 0;
  rv = setLabel(t, "session->formatLabel", reinterpret_cast<unsigned char*>(s->formatLabel), &labelLen, pLabel);
  if (rv == CKR_OK) {
    // formatLabel needs room for the 32 label bytes and this zero, from which VXC_InitTokenFinal
    // finds the length again.
    s->formatLabel[labelLen] = 0;
    rv = formatSetSoPin(request, pPin, ulPinLen);
  }
  if (rv != CKR_OK) {
    pkcsLock();
    // Unlinking and freeing happen under one lock, so no walk over the session list meets a freed
    // node.
    listRemove(&s->links);
    freeSession(s);
    pkcsUnlock();
    return t.leave(call.finish(rv));
  }
  request->soRetryMax = retry;
  *phSession = s->handle;
  t.leaving().hex("*phSession", s->handle);
  return t.leave(call.finish(CKR_OK));
}

VX_API CK_RV VXC_InitTokenFinal(CK_SESSION_HANDLE hSession) noexcept {
  vx::Trace t(kComponent, "VXC_InitTokenFinal");
  t.hex("hSession", hSession).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  PkcsSession* s = nullptr;
  CK_RV rv = call.enterSession(hSession, &s);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  if (s->formatting == 0 || s->formatParams == nullptr) {
    t.out("Non formatting session");
    return t.leave(call.finish(CKR_SESSION_HANDLE_INVALID));
  }
  PkcsToken* token = call.token();
  TokenFormatParams* p = s->formatParams;
  freeTokenObjects(token);
  const size_t labelLen = strnlen(s->formatLabel, sizeof s->formatLabel - 1);
  rv = adjustFormatObjects(p, reinterpret_cast<const unsigned char*>(s->formatLabel), labelLen);
  // The PIN check runs only when the property is set. If it fails, the engine is not called, yet
  // the session is still ended below, so the application has to begin again with
  // VXC_InitTokenInit.
  if (rv == CKR_OK && obPropInt("pqCheckInit", 0) != 0) rv = ensurePinPolicy(p);
  if (rv == CKR_OK) rv = runInitToken(token, p, hSession);
  // The formatting session ends here, formatted or not.
  pkcsLock();
  // p goes with the session and must not be used from here on.
  listRemove(&s->links);
  freeSession(s);
  pkcsUnlock();
  token->login = -1;
  token->releaseNow = 1;  // the layout is read afresh, as after C_InitToken
  return t.leave(call.finish(rv));
}
