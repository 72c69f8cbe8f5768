// Object store of a software token through the engine operations: ids,
// public and secret parts, reading with its per-attribute errors and
// defaults, changing, sizes, listing and destroying.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "PKCS11/PkcsTemplate.h"
#include "SOFTTOKEN/softslot.h"
#include "TOOL/memory.h"
#include "softtoken_fixture.h"
#include "varnex/vxck.h"

namespace {

using namespace sttest;

// Fixture for the object tests. Each helper builds a Template, makes one engine call on ctx_ and
// frees the Template again, so a test only handles byte vectors and ids. Tests call start first,
// or plug and open by hand.
class SoftObjects : public SoftEngineFixture {
 protected:
  // Plugs a token file built from s and opens it, then logs in with the PIN of the same s unless
  // told not to. A failed ASSERT in here leaves only this helper, not the calling test.
  void start(const TokenSpec& s = TokenSpec{}, bool loggedIn = true) {
    plug(buildTokenFile(s));
    ASSERT_EQ(open(), CKR_OK);
    if (loggedIn) {
      ASSERT_EQ(vxSoftLoginUser(&ctx_, reinterpret_cast<const unsigned char*>(s.pin.data()), s.pin.size()), CKR_OK);
    }
  }
  struct Attr {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
  };
  // Four bytes in host order, the form in which these tests pass and read back integer attributes.
  // Integers in the file are compared with be instead.
  static Bytes u32(uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  }
  // Passes on the engine's return code, so tests can check refusals too. The nodes end up in the
  // order of attrs, which the tag order checks rely on.
  CK_RV create(const std::vector<Attr>& attrs, EngineHandle* h) {
    Template t;
    tInit(&t);
    // Added last to first: tAdd links each node in front.
    for (auto a = attrs.rbegin(); a != attrs.rend(); ++a)
      tAddAttr(&t, a->type, a->value.data(), int32_t(a->value.size()), nullptr);
    CK_RV rv = vxSoftCreateObject(&ctx_, &t, h);
    tFree(&t);
    return rv;
  }
  // The engine's return code is the result; an attribute that cannot be changed shows up there,
  // not as a mark on the attribute.
  CK_RV update(EngineHandle h, const std::vector<Attr>& attrs) {
    Template t;
    tInit(&t);
    for (auto a = attrs.rbegin(); a != attrs.rend(); ++a)
      tAddAttr(&t, a->type, a->value.data(), int32_t(a->value.size()), nullptr);
    CK_RV rv = vxSoftUpdateObject(&ctx_, h, &t);
    tFree(&t);
    return rv;
  }
  // Reads one attribute: its value, or its error mark in *err.
  Bytes read(EngineHandle h, CK_ATTRIBUTE_TYPE type, CK_RV* err) {
    Template t;
    tInit(&t);
    TemplateAttr* a = nullptr;
    tAddAllocAttr(&t, type, 512, &a);
    // The call as a whole must succeed even when the attribute cannot be given; that failure is
    // found only in the attribute's own error field.
    EXPECT_EQ(vxSoftReadObject(&ctx_, h, &t), CKR_OK);
    *err = a->error;
    Bytes v;
    // An empty value and a failed read both come back as empty Bytes, so callers must look at *err
    // to tell them apart. The bytes are copied out before tFree.
    if (a->error == 0 && a->size > 0) v.assign(static_cast<uint8_t*>(a->data), static_cast<uint8_t*>(a->data) + a->size);
    tFree(&t);
    return v;
  }
  // The listing of every object, or with a class, of the objects that may
  // be of that class.
  std::vector<EngineHandle> find(const CK_ULONG* cls = nullptr) {
    Template t;
    tInit(&t);
    if (cls != nullptr) tAddValue(&t, CKA_CLASS, *cls);
    ListNode list;
    listInit(&list);
    EXPECT_EQ(vxSoftFindObjects(&ctx_, cls != nullptr ? &t : nullptr, &list), CKR_OK);
    tFree(&t);
    std::vector<EngineHandle> ids;
    // The list is a ring with the local head in it, so the walk ends on coming back to the head.
    // The cast needs the link to be the first part of a PtrListNode.
    for (ListNode* n = list.next; n != &list; n = n->next) ids.push_back(reinterpret_cast<PtrListNode*>(n)->value);
    listFreeAllByOffset(&list, 0);
    return ids;
  }
  // The child tags of an OBJECT node, in stored order.
  static std::vector<uint32_t> tags(const TlvNode& obj) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < TLVGetChildCounter(obj); ++i) v.push_back(TLVGetChildByNumber(obj, i).type);
    return v;
  }
};

const Bytes kTrue = {1}, kFalse = {0};

TEST_F(SoftObjects, IdsComeFromTheHeaderAndOnlyGrow) {
  TokenSpec s;
  s.nextId = 5;
  start(s);
  EngineHandle h = 0;
  ASSERT_EQ(create({{CKA_CLASS, u32(CKO_DATA)}}, &h), CKR_OK);
  // The header was built with 5 as the next id, yet numbering starts at 257.
  EXPECT_EQ(h, 257u);
  ASSERT_EQ(create({{CKA_CLASS, u32(CKO_DATA)}}, &h), CKR_OK);
  EXPECT_EQ(h, 258u);
  ASSERT_EQ(vxSoftFlush(&ctx_), CKR_OK);
  Bytes next;
  ASSERT_TRUE(findNode(readBytes(path_), {E_TLV_TYPE_HEADER, E_TLV_TYPE_NEXT_OBJECTID}, &next, nullptr));
  // 257 and 258 are used up, so the header on file must name 259.
  EXPECT_EQ(next, be(259, 4));
  // A private object while logged out is refused; the id is spent.
  ASSERT_EQ(vxSoftLogout(&ctx_), CKR_OK);
  EXPECT_EQ(create({{CKA_CLASS, u32(CKO_DATA)}, {CKA_PRIVATE, kTrue}}, &h), CKR_USER_NOT_LOGGED_IN);
  // A refused create overwrites the handle with all ones, so the earlier id 258 does not linger in
  // h.
  EXPECT_EQ(h, 0xFFFFFFFFu);
  ASSERT_EQ(create({{CKA_CLASS, u32(CKO_DATA)}}, &h), CKR_OK);
  // 259 went to the refused private object, so the next success gets 260.
  EXPECT_EQ(h, 260u);
  // An integer of a width the file cannot hold changes nothing.
  EXPECT_EQ(create({{CKA_CLASS, Bytes{1, 2, 3}}}, &h), CKR_ATTRIBUTE_VALUE_INVALID);
  ASSERT_EQ(create({{CKA_CLASS, u32(CKO_DATA)}}, &h), CKR_OK);
  // The bad width was turned down before an id was taken: 260 is followed directly by 261.
  EXPECT_EQ(h, 261u);
}

TEST_F(SoftObjects, PrivateKeyPartsAndReading) {
  start();
  const Bytes mod(128, 0xC1), exp(128, 0x5E);
  EngineHandle h = 0;
  ASSERT_EQ(create({{CKA_CLASS, u32(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, u32(CKK_RSA)}, {CKA_PRIVATE, kTrue}, {CKA_MODULUS, mod},
                    {CKA_PRIVATE_EXPONENT, exp}},
                   &h),
            CKR_OK);
  TlvNode pub, prv;
  ASSERT_EQ(tlvFindObjectByUser(ctx_.softToken.pBuf, uint32_t(h), 1, &pub), 1);
  ASSERT_EQ(tlvFindObjectByUser(ctx_.softToken.pBuf, uint32_t(h), 0, &prv), 1);
  // The parts store attributes in reverse of the template order, after the id: class, key type,
  // private, modulus becomes modulus, private, key type, class.
  EXPECT_EQ(tags(pub), (std::vector<uint32_t>{E_TLV_TYPE_OBJECTID, CKA_MODULUS, CKA_PRIVATE, CKA_KEY_TYPE, CKA_CLASS}));
  // The modulus is kept in both parts, which is why it can still be read after logout; the
  // exponent is in the secret part alone.
  EXPECT_EQ(tags(prv), (std::vector<uint32_t>{E_TLV_TYPE_OBJECTID, CKA_PRIVATE_EXPONENT, CKA_MODULUS}));
  EXPECT_EQ(tlvIsPrivateObjectID(ctx_.softToken.pBuf, uint32_t(h)), 1);
  ASSERT_EQ(vxSoftFlush(&ctx_), CKR_OK);
  // The saved file holds the exponent only encrypted.
  Bytes f = readBytes(path_);
  // exp is one repeated byte, so a run of 32 of them is enough to show a plain copy.
  EXPECT_EQ(std::search(f.begin(), f.end(), exp.begin(), exp.begin() + 32), f.end());
  CK_RV err = 0;
  // The write-back sealed the private data, but the login still holds, so the secret part can be
  // read without a new PIN.
  EXPECT_EQ(read(h, CKA_PRIVATE_EXPONENT, &err), exp);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(read(h, CKA_CLASS, &err), u32(CKO_PRIVATE_KEY));
  // Logged out: the public part answers, the secret one is marked.
  ASSERT_EQ(vxSoftLogout(&ctx_), CKR_OK);
  EXPECT_EQ(read(h, CKA_MODULUS, &err), mod);
  EXPECT_EQ(read(h, CKA_PRIVATE_EXPONENT, &err), Bytes{});
  EXPECT_EQ(err, CKR_USER_NOT_LOGGED_IN);
  // An attribute the object lacks: the class default, or type invalid.
  EXPECT_EQ(read(h, CKA_LABEL, &err), Bytes{});
  // A missing label reads as empty with no error, unlike the OTP length below, which this class
  // has no default for.
  EXPECT_EQ(err, 0u);
  (void)read(h, CKA_SIGN, &err);
  EXPECT_EQ(err, 0u);
  (void)read(h, CKA_OTP_LENGTH, &err);
  EXPECT_EQ(err, CKR_ATTRIBUTE_TYPE_INVALID);
  // Destroying and sizing both involve the secret part, so they are refused as a whole instead of
  // working on the public part alone.
  EXPECT_EQ(vxSoftDestroyObject(&ctx_, h), CKR_USER_NOT_LOGGED_IN);
  CK_ULONG size = 0;
  EXPECT_EQ(vxSoftGetObjectSize(&ctx_, h, &size), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(SoftObjects, TokenObjectAnswersComputedValues) {
  TokenSpec s;
  s.retryCur = 7;
  s.retryMax = 9;
  start(s, false);
  CK_RV err = 0;
  // Reads a four-byte number from the token object. Any other length, including a failed read,
  // gives 0xEEEE, which no check here expects.
  auto num = [&](CK_ATTRIBUTE_TYPE t) {
    Bytes v = read(TLV_TOKEN_FEATURE_OBJECT_ID, t, &err);
    uint32_t x = 0xEEEE;
    if (v.size() == 4) std::memcpy(&x, v.data(), 4);
    return x;
  };
  EXPECT_EQ(num(VXCKA_RETRY_USER), 7u);
  EXPECT_EQ(num(VXCKA_RETRY_USER_MAX), 9u);
  EXPECT_EQ(num(VXCKA_CRYPTO_LOCK_STATE), 0u);
  // The version is two single bytes, not a four-byte integer, so it cannot go through num.
  EXPECT_EQ(read(TLV_TOKEN_FEATURE_OBJECT_ID, VXCKA_INIT_PKI_VERSION, &err), (Bytes{4, 55}));
  EXPECT_EQ(read(TLV_TOKEN_FEATURE_OBJECT_ID, CKA_LABEL, &err), Bytes(s.label.begin(), s.label.end()));
  EXPECT_EQ(read(TLV_TOKEN_FEATURE_OBJECT_ID, VXCKA_PRODUCT_NAME, &err),
            Bytes(std::begin("Varnex Spare"), std::end("Varnex Spare") - 1));
  // Its label needs a login; other attributes cannot change.
  EXPECT_EQ(update(TLV_TOKEN_FEATURE_OBJECT_ID, {{CKA_LABEL, Bytes{'x'}}}), CKR_USER_NOT_LOGGED_IN);
  // This refusal comes while logged out too, so it does not depend on the login as the label does.
  EXPECT_EQ(update(TLV_TOKEN_FEATURE_OBJECT_ID, {{CKA_TOKEN, kTrue}}), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(update(TLV_TOKEN_FEATURE_OBJECT_ID, {{VXCKA_CRYPTO_LOCK_STATE, u32(1)}}), CKR_ATTRIBUTE_VALUE_INVALID);
  ASSERT_EQ(vxSoftLoginUser(&ctx_, reinterpret_cast<const unsigned char*>("1234"), 4), CKR_OK);
  EXPECT_EQ(update(TLV_TOKEN_FEATURE_OBJECT_ID, {{CKA_LABEL, Bytes{'n', 'e', 'w'}}}), CKR_OK);
  // Room for a 32-byte label and the terminator, which the std::string below relies on.
  unsigned char label[33];
  EXPECT_EQ(tlvGetTokenLabel(ctx_.softToken.pBuf, label), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(label)), "new");
  EXPECT_EQ(vxSoftGetKeyTypeSupported(&ctx_, CKK_RSA), CKR_OK);
  EXPECT_EQ(vxSoftGetKeyTypeSupported(&ctx_, CKK_AES), CKR_OK);
  EXPECT_EQ(vxSoftGetKeyTypeSupported(&ctx_, CKK_HOTP), CKR_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(vxSoftGetKeyTypeSupported(&ctx_, CKK_EC), CKR_KEY_TYPE_INCONSISTENT);
}

TEST_F(SoftObjects, ChangeListSizeAndDestroy) {
  start(TokenSpec{}, false);
  EngineHandle a = 0, b = 0;
  ASSERT_EQ(create({{CKA_CLASS, u32(CKO_DATA)}, {CKA_LABEL, Bytes{'a', 'a', 'a', 'a', 'a'}}}, &a), CKR_OK);
  ASSERT_EQ(create({{CKA_LABEL, Bytes{'b', 'b', 'b', 'b', 'b'}}}, &b), CKR_OK);
  // Id 1 is in the listing although no test created it; created objects follow in id order.
  EXPECT_EQ(find(), (std::vector<EngineHandle>{1, a, b}));
  CK_ULONG size = 0;
  ASSERT_EQ(vxSoftGetObjectSize(&ctx_, b, &size), CKR_OK);
  // 13 equals one eight-byte node header plus the five label bytes; the object's id node is not
  // counted.
  EXPECT_EQ(size, 13u);
  // A user object's label needs no login; attributes are changed, never added.
  EXPECT_EQ(update(b, {{CKA_LABEL, Bytes{'c'}}}), CKR_OK);
  CK_RV err = 0;
  EXPECT_EQ(read(b, CKA_LABEL, &err), Bytes{'c'});
  EXPECT_EQ(update(b, {{CKA_APPLICATION, Bytes{'x'}}}), CKR_ATTRIBUTE_TYPE_INVALID);
  // This object has no modulus either, but the read-only answer wins over the missing-attribute
  // one seen just above.
  EXPECT_EQ(update(b, {{CKA_MODULUS, Bytes{'x'}}}), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(update(999, {{CKA_LABEL, Bytes{'x'}}}), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(vxSoftDestroyObject(&ctx_, a), CKR_OK);
  // A destroyed id is not reused or remembered: the second try gets the same answer as an id that
  // never existed.
  EXPECT_EQ(vxSoftDestroyObject(&ctx_, a), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(find(), (std::vector<EngineHandle>{1, b}));
  ASSERT_EQ(vxSoftFlush(&ctx_), CKR_OK);
  closeToken();
  ASSERT_EQ(open(), CKR_OK);
  EXPECT_EQ(find(), (std::vector<EngineHandle>{1, b}));
  EXPECT_EQ(read(b, CKA_LABEL, &err), Bytes{'c'});
}

// Many public and private objects through creates, destroys and changes of
// length, each step checked against a model: the listing (all and by class),
// every value of both parts, and the same after a write-back and reload.
TEST_F(SoftObjects, ManyObjectsStayFoundThroughEditsAndReload) {
  start();
  struct Want {
    CK_ULONG cls;
    Bytes label, secret;  // secret: the CKA_VALUE of a private object
  };
  // Ordered by id. Ids only grow and the listing follows them, so walking the map gives the
  // expected listing without sorting.
  std::map<EngineHandle, Want> model;
  // The fixed seed makes each run repeat the same edits, so a failure can be reproduced.
  std::mt19937 rng(4711);
  auto text = [&](size_t n) {
    Bytes b(n);
    for (auto& c : b) c = uint8_t('a' + rng() % 26);
    return b;
  };
  // Kind 0 is a public data object, 1 a private one with a value, 2 a certificate. The ASSERT
  // inside leaves only the lambda.
  auto make = [&]() {
    const int kind = int(rng() % 3);
    Want w{kind == 2 ? CK_ULONG(CKO_CERTIFICATE) : CK_ULONG(CKO_DATA), text(1 + rng() % 40), {}};
    std::vector<Attr> attrs = {{CKA_CLASS, u32(uint32_t(w.cls))}, {CKA_LABEL, w.label}};
    if (kind == 1) {
      w.secret = text(8 + rng() % 24);
      attrs.push_back({CKA_PRIVATE, kTrue});
      attrs.push_back({CKA_VALUE, w.secret});
    }
    EngineHandle h = 0;
    ASSERT_EQ(create(attrs, &h), CKR_OK);
    model[h] = w;
  };
  auto expectModel = [&](const char* when) {
    SCOPED_TRACE(when);
    std::vector<EngineHandle> all = {1}, data, certs;
    for (const auto& [h, w] : model) {
      all.push_back(h);
      (w.cls == CKO_DATA ? data : certs).push_back(h);
    }
    EXPECT_EQ(find(), all);
    const CK_ULONG d = CKO_DATA, c = CKO_CERTIFICATE, f = CKO_HW_FEATURE, k = CKO_SECRET_KEY;
    EXPECT_EQ(find(&d), data);
    EXPECT_EQ(find(&c), certs);
    EXPECT_EQ(find(&f), std::vector<EngineHandle>{1});
    EXPECT_EQ(find(&k), std::vector<EngineHandle>{});
    for (const auto& [h, w] : model) {
      CK_RV err = 0;
      EXPECT_EQ(read(h, CKA_LABEL, &err), w.label) << h;
      // Secrets are made at least one byte long, so an empty one marks an object without a private
      // value.
      if (!w.secret.empty()) {
        EXPECT_EQ(read(h, CKA_VALUE, &err), w.secret) << h;
      }
    }
  };
  for (int i = 0; i < 40; ++i) make();
  expectModel("created");
  // HasFatalFailure ends the loop after a failed create in make, whose ASSERT cannot leave the
  // test itself.
  for (int step = 0; step < 120 && !HasFatalFailure(); ++step) {
    auto it = model.begin();
    std::advance(it, long(rng() % model.size()));
    // 0 destroys, 1 changes the label, 2 changes the secret, 3 creates. A 2 that hits an object
    // without a secret creates as well.
    const int op = int(rng() % 4);
    if (op == 0) {
      ASSERT_EQ(vxSoftDestroyObject(&ctx_, it->first), CKR_OK);
      // The erase must come after the destroy call, which still reads the id through this
      // iterator.
      model.erase(it);
    } else if (op == 1) {
      it->second.label = text(1 + rng() % 80);  // shorter or longer
      ASSERT_EQ(update(it->first, {{CKA_LABEL, it->second.label}}), CKR_OK);
    } else if (op == 2 && !it->second.secret.empty()) {
      // New lengths run from 1 to 64 against 8 to 31 at creation, so the secret part has to both
      // shrink and grow in place.
      it->second.secret = text(1 + rng() % 64);
      ASSERT_EQ(update(it->first, {{CKA_VALUE, it->second.secret}}), CKR_OK);
    } else {
      make();
    }
    if (step % 10 == 0) expectModel("after edits");
    // True at steps 39, 79 and 119. The reload is not followed by a login, yet the private values
    // must still be readable.
    if (step % 40 == 39) {
      ASSERT_EQ(vxSoftFlush(&ctx_), CKR_OK);
      ASSERT_EQ(relock(), CKR_OK);
      expectModel("reloaded");
    }
  }
  // An object without a class is left to the front end: every class
  // listing then holds it.
  EngineHandle bare = 0;
  ASSERT_EQ(create({{CKA_LABEL, Bytes{'b'}}}, &bare), CKR_OK);
  const CK_ULONG d = CKO_DATA;
  std::vector<EngineHandle> data;
  for (const auto& [h, w] : model) {
    if (w.cls == CKO_DATA) data.push_back(h);
  }
  // bare was created last and so has the highest id, which puts it at the end of the expected
  // list.
  data.push_back(bare);
  EXPECT_EQ(find(&d), data);
}

TEST_F(SoftObjects, AProxyPinPolicyObjectIsNotListed) {
  TokenSpec s;
  plug(buildTokenFile(s));
  // A PIN policy object that is a proxy, added to the loaded image.
  ASSERT_EQ(open(), CKR_OK);
  TlvNode pub;
  (void)TLVInit(ctx_.softToken.pBuf, &pub);
  ASSERT_EQ(tlvGetSubrootLevel1(E_TLV_TYPE_PUBLIC, &pub), 1);
  const Bytes obj = encode(node(E_TLV_TYPE_OBJECT, {leaf(E_TLV_TYPE_OBJECTID, be(2, 4)), leaf(VXCKA_PIN_PROXY, {1})}));
  // Inserted straight into the tree, since created objects get ids from 257 up and could not have
  // id 2. The insert takes type and length on their own, so the eight-byte header of the encoded
  // node is skipped.
  ASSERT_EQ(TLVInsertChild(&pub, 0, E_TLV_TYPE_OBJECT, long(obj.size() - 8), obj.data() + 8), 1);
  EXPECT_EQ(find(), (std::vector<EngineHandle>{1}));
  const CK_ULONG feature = CKO_HW_FEATURE;
  EXPECT_EQ(find(&feature), (std::vector<EngineHandle>{1}));
}

TEST_F(SoftObjects, KeysAreSealedEvenWhenNotPrivate) {
  start(TokenSpec{}, false);
  const Bytes value = {'a', 'e', 's', '-', 'k', 'e', 'y', '-', 'v', 'a', 'l', 'u', 'e', '!', '!', '!'};
  const std::vector<Attr> key = {{CKA_CLASS, u32(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, u32(CKK_AES)},
                                 {CKA_PRIVATE, kFalse}, {CKA_VALUE, value}};
  EngineHandle h = 0;
  // CKA_PRIVATE is false, but the key value still belongs in the encrypted part, which needs a
  // login.
  EXPECT_EQ(create(key, &h), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(vxSoftLoginUser(&ctx_, reinterpret_cast<const unsigned char*>("1234"), 4), CKR_OK);
  ASSERT_EQ(create(key, &h), CKR_OK);
  // A data object's value stays public.
  EngineHandle d = 0;
  ASSERT_EQ(create({{CKA_CLASS, u32(CKO_DATA)}, {CKA_VALUE, Bytes{'p', 'u', 'b', 'l', 'i', 'c', '!'}}}, &d), CKR_OK);
  ASSERT_EQ(vxSoftFlush(&ctx_), CKR_OK);
  Bytes f = readBytes(path_);
  EXPECT_EQ(std::search(f.begin(), f.end(), value.begin(), value.end()), f.end());
  const Bytes pub = {'p', 'u', 'b', 'l', 'i', 'c', '!'};
  // Finding the data object's plain value also shows that the search above would have met the key
  // if it were stored openly.
  EXPECT_NE(std::search(f.begin(), f.end(), pub.begin(), pub.end()), f.end());
  CK_RV err = 0;
  EXPECT_EQ(read(h, CKA_VALUE, &err), value);
  // Sealing the value leaves the attribute itself alone: it still reads as false.
  EXPECT_EQ(read(h, CKA_PRIVATE, &err), kFalse);
  ASSERT_EQ(vxSoftLogout(&ctx_), CKR_OK);
  EXPECT_EQ(read(h, CKA_VALUE, &err), Bytes{});
  EXPECT_EQ(err, CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(read(d, CKA_VALUE, &err), pub);
}

}  // namespace
