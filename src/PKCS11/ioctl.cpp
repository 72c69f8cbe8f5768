// Device and token control calls (VXC_DeviceIOCTL, VXC_TokenIOCTL) and token
// information (C_GetTokenInfo).
#include <cstring>

#include "PKCS11/PkcsObject.h"
#include "PKCS11/login.h"
#include "PKCS11/pinpolicy.h"
#include "PKCS11/slotlist.h"
#include "SOFTTOKEN/softslot.h"
#include "TOOL/conv.h"
#include "TOOL/trace.h"
#include "varnex/vxc.h"
#include "varnex/vxck.h"

// The formatting layer's progress callback of a formatting session (called
// when that layer is linked in).
CK_RV formatSetProgressCallback(PkcsSession* session, VXC_PROGRESS_CALLBACK callback,
                                CK_ULONG context) noexcept __attribute__((weak));

namespace {

constexpr const char* kComponent = "PKCS11.token";
constexpr size_t kNameBuffer = 260;

// The cast adjusts no offset, so it holds only while the list node is the first member of
// PkcsToken.
inline PkcsToken* tokenOf(ListNode* n) noexcept { return reinterpret_cast<PkcsToken*>(n); }

// A zero-terminated text that lies wholly inside the caller's len bytes.
const char* boundedText(const unsigned char* p, CK_ULONG len) noexcept {
  // Callers take nullptr as a bad argument, so a missing input and an empty one are refused alike.
  if (p == nullptr || len == 0) return nullptr;
  // The search stops at len bytes: 'a','b',0 with len 3 passes, while 'a','b','c' with len 3
  // yields nullptr. The result points into the caller's buffer and lives no longer than it does.
  return std::memchr(p, 0, len) != nullptr ? reinterpret_cast<const char*>(p) : nullptr;
}

// Blank padded; a text cut at the field size ends on a whole character.
void padCopy(CK_UTF8CHAR* dst, size_t size, const void* text, size_t n) noexcept {
  // The fill comes first so that whatever the copy does not reach stays blank; these fields carry
  // no terminator.
  std::memset(dst, ' ', size);
  std::memcpy(dst, text, utf8_whole_length(text, n < size ? n : size));
}

// Length without the trailing blanks padCopy adds: "AB  " with n 4 gives 2, and an all-blank field
// gives 0.
size_t trimmed(const CK_UTF8CHAR* p, size_t n) noexcept {
  while (n > 0 && p[n - 1] == ' ') --n;
  return n;
}

// Follows the PKCS #11 length convention: a null pOutput asks for the size, and a short buffer
// gets CKR_BUFFER_TOO_SMALL with the needed size already stored. An engine that cannot name the
// reader is no error here; the caller then receives an empty text of length 1.
CK_RV readerName(PkcsToken* token, CK_BYTE_PTR pOutput, CK_ULONG_PTR pulOutputLen) noexcept {
  if (pulOutputLen == nullptr) return CKR_ARGUMENTS_BAD;
  SlotEngine* e = token->context.slotEngine;
  char name[kNameBuffer] = {};
  // The engine may fill the whole buffer: the last byte stays the terminator.
  if (e->Description == nullptr || e->Description(token->context.slot.index, name, sizeof name - 1) != CKR_OK)
    name[0] = '\0';
  name[sizeof name - 1] = '\0';
  // The count includes the terminator: an eight-character name needs 9 bytes.
  const CK_ULONG need = CK_ULONG(std::strlen(name)) + 1;
  // The caller's capacity must be read before the same variable is overwritten with the needed
  // size.
  const CK_ULONG capacity = *pulOutputLen;
  *pulOutputLen = need;
  if (pOutput == nullptr) return CKR_OK;
  if (capacity < need) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(pOutput, name, need);
  return CKR_OK;
}

CK_RV getEmulate(PkcsToken* token, CK_BYTE_PTR pOutput, CK_ULONG_PTR pulOutputLen) noexcept {
  if (pulOutputLen == nullptr) return CKR_ARGUMENTS_BAD;
  // Same convention as readerName, with a fixed answer of one byte. The engine is asked only once
  // there is room for that byte, so a size query succeeds even where GetEmulate is absent.
  const CK_ULONG capacity = *pulOutputLen;
  *pulOutputLen = 1;
  if (pOutput == nullptr) return CKR_OK;
  if (capacity == 0) return CKR_BUFFER_TOO_SMALL;
  SlotEngine* e = token->context.slotEngine;
  uint32_t v = 0;
  CK_RV rv = e->GetEmulate != nullptr ? e->GetEmulate(token->context.slot.index, &v) : CKR_FUNCTION_NOT_SUPPORTED;
  if (rv != CKR_OK) return rv;
  // Any nonzero engine value is reported as exactly 1.
  pOutput[0] = v != 0 ? 1 : 0;
  return CKR_OK;
}

// Takes one input byte: nonzero switches emulation on, zero switches it off. Switching on is
// refused while any listed slot reports emulation, which keeps it to one slot at a time.
CK_RV setEmulate(vx::Trace& t, PkcsToken* token, CK_BYTE_PTR pInput, CK_ULONG ulInputLen) noexcept {
  if (ulInputLen != 1 || pInput == nullptr) return CKR_ARGUMENTS_BAD;
  SlotEngine* e = token->context.slotEngine;
  if (e->SetEmulate == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  const uint32_t index = token->context.slot.index;
  if (pInput[0] != 0) {
    ListNode* head = pkcsTokens();
    // The list is circular and its head is a sentinel, not a token. The walk does not skip the
    // requested token, so switching on a slot that already emulates fails as well.
    for (ListNode* p = head->next; p != head; p = p->next) {
      PkcsToken* other = tokenOf(p);
      SlotEngine* oe = other->context.slotEngine;
      // A slot that cannot report its mode does not block the request; neither does one whose
      // query fails below.
      if (oe == nullptr || oe->GetEmulate == nullptr) continue;
      uint32_t v = 0;
      if (oe->GetEmulate(other->context.slot.index, &v) == CKR_OK && v != 0) {
        t.num("slotEngine->offset+index", other->slotID).out("There is a slot in emulation mode");
        return CKR_FUNCTION_FAILED;
      }
    }
    return e->SetEmulate(index, 1);
  }
  uint32_t v = 1;
  // Switching off is refused only when the engine positively reports 0. If the mode cannot be
  // read, the request still goes to SetEmulate.
  if (e->GetEmulate != nullptr && e->GetEmulate(index, &v) == CKR_OK && v == 0) {
    t.num("token->context.slot.index", index).out("The slot isn't in emulation mode");
    return CKR_FUNCTION_FAILED;
  }
  return e->SetEmulate(index, 0);
}

}  // namespace

// Addresses a slot rather than a session. Each case leaves its result in rv and falls through to
// the shared exit, where call.finish closes the call; only the plug-out case enters the token lock
// itself.
VX_API CK_RV VXC_DeviceIOCTL(CK_SLOT_ID slotID, CK_ULONG code, CK_BYTE_PTR pInput, CK_ULONG ulInputLen,
                             CK_BYTE_PTR pOutput, CK_ULONG_PTR pulOutputLen) noexcept {
  vx::Trace t(kComponent, "VXC_DeviceIOCTL");
  t.num("slotID", slotID).num("code", code);
  if (pInput != nullptr) t.secret("pInput", pInput, ulInputLen);
  t.enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  PkcsToken* token = findTokenBySlotID(slotID);
  // The engine pointer is checked once here because the cases and their helpers dereference it
  // without another test.
  if (token == nullptr || token->context.slotEngine == nullptr) return t.leave(call.finish(CKR_SLOT_ID_INVALID));
  SlotEngine* e = token->context.slotEngine;
  const uint32_t index = token->context.slot.index;
  CK_RV rv = CKR_OK;
  switch (code) {
    case VXC_DEVICE_IOCTL_PLUG_IN:
    case VXC_DEVICE_IOCTL_PLUG_IN_PREVIEW: {
      // Only soft slots can be plugged in; a slot of another kind is rejected before the path is
      // looked at.
      if (!isSoftSlot(token)) {
        rv = CKR_SLOT_ID_INVALID;
        break;
      }
      const char* path = boundedText(pInput, ulInputLen);
      rv = path == nullptr ? CKR_ARGUMENTS_BAD
                           : softSlotPlugIn(index, code == VXC_DEVICE_IOCTL_PLUG_IN_PREVIEW ? 1 : 0, path);
      break;
    }
    case VXC_DEVICE_IOCTL_PLUG_OUT: {
      // No input means plug out without deleting. A single byte chooses: 0 keeps, any other value
      // deletes. Longer input is refused.
      if (!(ulInputLen == 0 || (ulInputLen == 1 && pInput != nullptr))) {
        rv = CKR_ARGUMENTS_BAD;
        break;
      }
      const uint32_t doDelete = ulInputLen == 1 && pInput[0] != 0 ? 1 : 0;
      rv = call.enterForClose(slotID, 0, nullptr);  // the slot, not a session
      if (rv != CKR_OK) break;
      // Tested after entering, so this exit has to leave the call again before reporting the
      // error.
      if (!isSoftSlot(token)) {
        call.leave();
        rv = CKR_SLOT_ID_INVALID;
        break;
      }
      // The order matters: sessions are freed and the login dropped while the call is still
      // entered, and releaseNow is set before call.leave, which acts on it. Only then is the slot
      // plugged out, with the file lock already given up.
      freeTokenSessions(token);
      logoutToken(token);
      token->releaseNow = 1;
      call.leave();  // releases the file lock at once
      rv = softSlotPlugOut(index, doDelete);
      break;
    }
    case VXC_DEVICE_IOCTL_READER_NAME:
      rv = readerName(token, pOutput, pulOutputLen);
      break;
    case VXC_DEVICE_IOCTL_GET_EMULATE:
      rv = getEmulate(token, pOutput, pulOutputLen);
      break;
    case VXC_DEVICE_IOCTL_SET_EMULATE:
      rv = setEmulate(t, token, pInput, ulInputLen);
      break;
    case VXC_DEVICE_IOCTL_CHECK_NAME: {
      const char* name = boundedText(pInput, ulInputLen);
      // CheckName is optional in the engine; the name is validated first, so a malformed one gives
      // CKR_ARGUMENTS_BAD even where the check is unsupported.
      if (name == nullptr) rv = CKR_ARGUMENTS_BAD;
      else rv = e->CheckName != nullptr ? e->CheckName(index, name) : CKR_FUNCTION_NOT_SUPPORTED;
      break;
    }
    default:
      rv = CKR_ARGUMENTS_BAD;
      break;
  }
  if (rv == CKR_OK && pOutput != nullptr && pulOutputLen != nullptr)
    t.leaving().buf("pOutput", pOutput, *pulOutputLen);
  return t.leave(call.finish(rv));
}

// Session-level counterpart of VXC_DeviceIOCTL. Each case checks its arguments before it enters
// the session or object, then checks whether the session is a formatting one: the progress
// callback requires that, the other codes refuse it.
VX_API CK_RV VXC_TokenIOCTL(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG code, CK_BYTE_PTR pInput,
                            CK_ULONG ulInputLen, CK_BYTE_PTR pOutput, CK_ULONG_PTR pulOutputLen) noexcept {
  vx::Trace t(kComponent, "VXC_TokenIOCTL");
  t.hex("hSession", hSession).hex("hObject", hObject).num("code", code);
  // For VXC_TOKEN_IOCTL_PIN_EVALUATE the input is a PIN, so it must go to the trace through secret
  // and not through buf.
  if (pInput != nullptr) t.secret("pInput", pInput, ulInputLen);
  t.enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  PkcsSession* s = nullptr;
  CK_RV rv = CKR_OK;
  switch (code) {
    case VXC_TOKEN_IOCTL_PIN_EVALUATE: {
      vx::Trace ti(kComponent, "ioctl_pinEvaluate");
      ti.enter();
      // The score goes only into a buffer whose size the caller gave: a 32-bit
      // or a CK_ULONG word.
      const bool outputOk =
          pOutput == nullptr || (pulOutputLen != nullptr && (*pulOutputLen == 4 || *pulOutputLen == sizeof(CK_ULONG)));
      // An empty PIN may come without any buffers, but a non-empty one needs somewhere to put its
      // score.
      const bool inputOk = ulInputLen == 0 || (pInput != nullptr && pOutput != nullptr && pulOutputLen != nullptr);
      if (!outputOk || !inputOk || ulInputLen > kMaxPinLen) {
        rv = CKR_ARGUMENTS_BAD;
      } else if ((rv = call.enterSession(hSession, &s)) == CKR_OK) {
        if (s->formatting != 0) {
          ti.out("Formatting session");
          rv = CKR_SESSION_HANDLE_INVALID;
        } else {
          // Starts at 0 so that the caller's buffer gets a defined value even if evaluatePin fails
          // before setting a score.
          CK_ULONG score = 0;
          rv = evaluatePin(s, pInput, CK_LONG(ulInputLen), pOutput != nullptr ? &score : nullptr);
          // The score is copied out whatever rv holds, so it can accompany an error code.
          if (pOutput != nullptr) {
            // Where CK_ULONG is itself four bytes, both accepted sizes coincide and this branch
            // serves them.
            if (*pulOutputLen == 4) {
              const uint32_t v = uint32_t(score);
              std::memcpy(pOutput, &v, 4);
            } else {
              std::memcpy(pOutput, &score, sizeof score);
            }
            ti.leaving().num("quality", score);
          }
        }
      }
      (void)ti.leave(rv);
      break;
    }
    case VXC_TOKEN_IOCTL_CHECK_BROKEN_KEY: {
      vx::Trace ti(kComponent, "ioctl_checkBrokenKey");
      ti.enter();
      PkcsObject* o = nullptr;
      rv = call.enterObject(hSession, &s, hObject, &o);
      if (rv == CKR_OK) {
        CK_ULONG cls = 0;
        if (s->formatting != 0) {
          ti.out("Formatting session");
          rv = CKR_SESSION_HANDLE_INVALID;
        } else if (obReadRaw(o, CKA_CLASS, &cls) != CKR_OK || cls != CKO_PRIVATE_KEY) {
          rv = CKR_KEY_HANDLE_INVALID;
        } else if (o->session == nullptr) {
          // Only objects not bound to a session reach the engine. A session's own key, or an
          // engine without CheckBrokenPrvKey, yields CKR_OK with nothing examined.
          const TokenEngine* e = call.token()->tokenEngine;
          rv = e->CheckBrokenPrvKey != nullptr ? e->CheckBrokenPrvKey(&call.token()->context, o->engineHandle)
                                               : CKR_OK;
        }
      }
      (void)ti.leave(rv);
      break;
    }
    case VXC_TOKEN_IOCTL_PIN_GENERATE: {
      vx::Trace ti(kComponent, "ioctl_pinGenerate");
      ti.enter();
      if (pulOutputLen == nullptr) {
        rv = CKR_ARGUMENTS_BAD;
      } else if ((rv = call.enterSession(hSession, &s)) == CKR_OK) {
        if (s->formatting != 0) {
          ti.out("Formatting session");
          rv = CKR_SESSION_HANDLE_INVALID;
        } else {
          // Keeps the low 31 bits of the length, so 0x80000008 is taken as 8.
          CK_ULONG len = *pulOutputLen & 0x7FFFFFFFUL;
          rv = generatePin(s, pOutput, &len);
          // The length goes back on success and when the buffer was too small, so the caller can
          // retry with the right size. Other errors leave the caller's value untouched.
          if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) *pulOutputLen = len;
        }
      }
      (void)ti.leave(rv);
      break;
    }
    case VXC_TOKEN_IOCTL_SET_PROGRESS: {
      vx::Trace ti(kComponent, "ioctl_setProcessCallback");
      ti.enter();
      // The callback is a function pointer: the input is pointer wide.
      if (ulInputLen != sizeof(VXC_PROGRESS_CALLBACK) || pInput == nullptr) {
        rv = CKR_ARGUMENTS_BAD;
      } else if ((rv = call.enterSession(hSession, &s)) == CKR_OK) {
        if (s->formatting == 0) {
          ti.out("Not-formatting session");
          // The function is declared weak, so its address is null when the formatting layer is not
          // linked in; calling it untested would jump to null.
          rv = CKR_SESSION_HANDLE_INVALID;
        } else if (formatSetProgressCallback == nullptr) {
          rv = CKR_FUNCTION_FAILED;
        } else {
          VXC_PROGRESS_CALLBACK cb = nullptr;
          // The pointer is copied bytewise because pInput is a plain byte buffer with no promised
          // alignment.
          std::memcpy(&cb, pInput, sizeof cb);
          // The session handle travels as the context argument. An input of all zero bytes passes
          // on a null callback.
          rv = formatSetProgressCallback(s, cb, hSession);
        }
      }
      (void)ti.leave(rv);
      break;
    }
    default:
      rv = CKR_ARGUMENTS_BAD;
      break;
  }
  if (rv == CKR_OK && pOutput != nullptr && pulOutputLen != nullptr)
    t.leaving().secret("pOutput", pOutput, *pulOutputLen);
  return t.leave(call.finish(rv));
}

// Builds the answer in stages: checks on slot and format, values known without asking the token,
// then engine queries, and lastly label and flags for an initialised token. A failure up to the
// root object leaves pInfo untouched; a later one may leave it partly filled.
VX_API CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  vx::Trace t(kComponent, "C_GetTokenInfo");
  t.num("slotID", slotID).ptr("pInfo", pInfo).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if (pInfo == nullptr) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  CK_RV rv = call.enterSlot(slotID);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  PkcsToken* token = call.token();
  if (isVirtualToken(token)) return t.leave(call.finish(CKR_SLOT_ID_INVALID));
  TokenContext* ctx = &token->context;
  const TokenEngine* e = token->tokenEngine;
  rv = e->CheckValidFormat(ctx);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  PkcsObject* to = to_Object(token);
  if (to == nullptr) return t.leave(call.finish(CKR_FUNCTION_FAILED));

  std::memset(pInfo, 0, sizeof *pInfo);
  padCopy(pInfo->label, sizeof pInfo->label, "", 0);
  padCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Talvor Ltd.", 11);
  padCopy(pInfo->model, sizeof pInfo->model, "Varnex", 6);
  padCopy(pInfo->serialNumber, sizeof pInfo->serialNumber, "", 0);
  // In PKCS #11 a session maximum of 0 is CK_EFFECTIVELY_INFINITE, not a ban on sessions.
  pInfo->ulMaxSessionCount = 0;
  pInfo->ulMaxRwSessionCount = 0;
  pInfo->ulMaxPinLen = kMaxPinLen;
  pInfo->ulMinPinLen = CK_ULONG(uint32_t(pq_Read(token, VXCKA_PIN_MIN_LEN)));
  pInfo->ulSessionCount = countSessions(token, false);
  // Read-write sessions are what remains after the read-only ones: 5 sessions with 2 read-only
  // give 3.
  pInfo->ulRwSessionCount = pInfo->ulSessionCount - countSessions(token, true);

  CK_ULONG total = 0, free = 0;
  // The chain stops at the first failing query, and rv then holds that query's error.
  if ((rv = e->GetTokenTotalMem(ctx, &total)) != CKR_OK || (rv = e->GetTokenFreeMem(ctx, &free)) != CKR_OK ||
      (rv = e->GetTokenHW(ctx, &pInfo->hardwareVersion)) != CKR_OK ||
      (rv = e->GetTokenFW(ctx, &pInfo->firmwareVersion)) != CKR_OK)
    return t.leave(call.finish(rv));
  // The engine gives one total and one free figure, so public and private memory show the same
  // numbers and must not be added up.
  pInfo->ulTotalPublicMemory = pInfo->ulTotalPrivateMemory = total;
  pInfo->ulFreePublicMemory = pInfo->ulFreePrivateMemory = free;
  padCopy(pInfo->serialNumber, sizeof pInfo->serialNumber, ctx->serial, sizeof ctx->serial);

  CK_ULONG initialised = 0;
  rv = e->GetTokenFlag(ctx, CKF_TOKEN_INITIALIZED, &initialised);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  // A token that is not initialised still returns CKR_OK, with a blank label and flags of 0.
  if (initialised != 0) {
    TemplateAttr label;
    aInit(&label, CKA_LABEL);
    rv = obAllocAndReadAttr(to, &label, CKA_LABEL);
    // The read can succeed as a call while the attribute itself carries an error; that error is
    // taken over here.
    if (rv == CKR_OK && label.error != 0) rv = label.error;
    if (rv == CKR_OK && label.size > 0 && label.data != nullptr)
      padCopy(pInfo->label, sizeof pInfo->label, label.data, size_t(label.size));
    // Freed before rv is tested, so the error return below does not leak the label.
    aFree(&label);
    if (rv != CKR_OK) return t.leave(call.finish(rv));

    vx::Trace tf(kComponent, "getTokenFlags");
    tf.enter();
    CK_FLAGS flags = 0;
    // Asks for bits 0 to 30 one at a time; bit 31 is not queried.
    for (int i = 0; i <= 30; ++i) {
      const CK_FLAGS bit = CK_FLAGS(1) << i;
      // The preset counts only if the engine returns CKR_OK without writing v: dual crypto
      // operations then read as set, every other flag as clear.
      CK_ULONG v = bit == CKF_DUAL_CRYPTO_OPERATIONS ? 1 : 0;
      // A flag the token did not answer fails the call: the flags of the
      // bits before it would describe another token.
      rv = e->GetTokenFlag(ctx, bit, &v);
      if (rv != CKR_OK) {
        (void)tf.leave(rv);
        return t.leave(call.finish(rv));
      }
      if (v != 0) flags |= bit;
    }
    // The token's own flags do not settle PIN age, so it is checked here. The check runs only for
    // an initialised user PIN not already marked for change.
    if ((flags & CKF_USER_PIN_INITIALIZED) != 0 && (flags & CKF_USER_PIN_TO_BE_CHANGED) == 0 &&
        getPqFlags(token, nullptr, 0, PQ_CHECK_MAX_AGE) != 0)
      flags |= CKF_USER_PIN_TO_BE_CHANGED;
    // Stored only after the whole loop has succeeded, so a failure halfway leaves the flags in
    // pInfo at 0.
    pInfo->flags = flags;
    (void)tf.leave(flags);
  }
  t.leaving()
      .hex("s->flags", pInfo->flags)
      .buf("s->serialNumber", pInfo->serialNumber, trimmed(pInfo->serialNumber, 16), VXLOG_TEXT)
      .buf("s->label", pInfo->label, trimmed(pInfo->label, 32), VXLOG_TEXT)
      .buf("s->model", pInfo->model, trimmed(pInfo->model, 16), VXLOG_TEXT)
      .buf("s->manufacturerID", pInfo->manufacturerID, trimmed(pInfo->manufacturerID, 32), VXLOG_TEXT)
      .num("s->ulMaxSessionCount", pInfo->ulMaxSessionCount)
      .num("s->ulSessionCount", pInfo->ulSessionCount)
      .num("s->ulMaxRwSessionCount", pInfo->ulMaxRwSessionCount)
      .num("s->ulRwSessionCount", pInfo->ulRwSessionCount);
  return t.leave(call.finish(CKR_OK));
}
