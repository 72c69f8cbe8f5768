// In-memory token engine for the object layer's tests (see objects_engine.h).
#include "support/doubles/objects_engine.h"

#include <cstring>

namespace objdouble {

namespace {

State g;

bool loggedIn(TokenContext* ctx) { return tokenOfContext(ctx)->login >= 0; }

Stored* find(EngineHandle h) {
  auto it = g.objects.find(h);
  return it == g.objects.end() ? nullptr : it->second;
}

CK_RV readObject(TokenContext*, EngineHandle h, Template* t) noexcept {
  ++g.readCalls;
  Stored* s = find(h);
  if (s == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  T_FOR_EACH(t, a) {
    if (a->done) continue;
    TemplateAttr* v = tFind(&s->t, a->type);
    if (v != nullptr && v->size >= 0) aStore(a, v->data, v->size);
    else aError(a, CKR_ATTRIBUTE_TYPE_INVALID);
  }
  return CKR_OK;
}

CK_RV writeObject(TokenContext* ctx, EngineHandle h, Template* t) noexcept {
  ++g.writeCalls;
  Stored* s = find(h);
  if (s == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  bool feature = tGet(&s->t, CKA_CLASS, 0) == CKO_HW_FEATURE;
  bool priv = tGet(&s->t, CKA_PRIVATE, 0) != 0;
  if ((feature || priv) && !loggedIn(ctx)) return CKR_USER_NOT_LOGGED_IN;
  T_FOR_EACH(t, a) {
    TemplateAttr* v = tFind(&s->t, a->type);
    if (v == nullptr && tAdd(&s->t, a->type, &v) != CKR_OK) return CKR_HOST_MEMORY;
    int32_t len = a->size < 0 ? 0 : a->size;
    if (aAlloc(v, len) != CKR_OK) return CKR_HOST_MEMORY;
    if (len > 0) std::memcpy(v->data, a->data, size_t(len));
  }
  return CKR_OK;
}

CK_RV createObject(TokenContext* ctx, Template* t, EngineHandle* out) noexcept {
  ++g.createCalls;
  if (tGet(t, CKA_CLASS, 0) == CKO_HW_FEATURE && !loggedIn(ctx)) return CKR_USER_NOT_LOGGED_IN;
  *out = addObject(t);
  return *out != 0 ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV destroyObject(TokenContext*, EngineHandle h) noexcept {
  Stored* s = find(h);
  if (s == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  tFree(&s->t);
  delete s;
  g.objects.erase(h);
  std::erase(g.order, h);
  return CKR_OK;
}

CK_RV getObjectSize(TokenContext*, EngineHandle h, CK_ULONG* size) noexcept {
  Stored* s = find(h);
  if (s == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  CK_ULONG n = 0;
  T_FOR_EACH(&s->t, a) n += a->size > 0 ? CK_ULONG(a->size) : 0;
  *size = n;
  return CKR_OK;
}

CK_RV findObjects(TokenContext*, Template*, ListNode* found) noexcept {
  for (EngineHandle h : g.order) {
    if (ptrListInsertBefore(h, found) != 0) return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

CK_RV getTokenFlag(TokenContext*, CK_FLAGS flag, CK_ULONG* value) noexcept {
  if (flag == CKF_LOGIN_REQUIRED) *value = g.loginRequired;
  else if (flag == CKF_USER_PIN_INITIALIZED) *value = g.pinInitialized;
  else *value = 0;
  return CKR_OK;
}

CK_RV getHardwareCaps(TokenContext*, HardwareCaps* caps) noexcept {
  *caps = g.caps;
  return CKR_OK;
}

CK_RV getKeyTypeSupported(TokenContext*, CK_KEY_TYPE) noexcept { return g.keyTypeResult; }

TokenEngine makeEngine() {
  TokenEngine e{};
  e.GetTokenFlag = getTokenFlag;
  e.GetHardwareCaps = getHardwareCaps;
  e.GetKeyTypeSupported = getKeyTypeSupported;
  e.DestroyObject = destroyObject;
  e.ReadObject = readObject;
  e.GetObjectSize = getObjectSize;
  e.FindObjects = findObjects;
  e.CreateObject = createObject;
  e.WriteObject = writeObject;
  return e;
}

}  // namespace

const TokenEngine engine = makeEngine();

State& state() { return g; }

void reset() {
  for (auto& [h, s] : g.objects) {
    tFree(&s->t);
    delete s;
  }
  g = State{};
  g.caps.rsaMinKeyBitSize = 0;  // a software token reports no lower bound
  g.caps.rsaMaxKeyBitSize = 2048;
  g.caps.hotpMinKeySize = 20;
  g.caps.hotpMaxKeySize = 32;
}

EngineHandle addObject(Template* t) {
  auto* s = new Stored;
  tInit(&s->t);
  if (tCopy(&s->t, t) != CKR_OK) {
    tFree(&s->t);
    delete s;
    return 0;
  }
  EngineHandle h = g.next++;
  g.objects[h] = s;
  g.order.push_back(h);
  return h;
}

Template* stored(EngineHandle h) {
  Stored* s = find(h);
  return s == nullptr ? nullptr : &s->t;
}

}  // namespace objdouble
