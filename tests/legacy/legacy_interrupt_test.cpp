// Legacy layout calls interrupted on the simulated CardOS card: the k-th card
// command of one call fails (not sent, sent with the answer lost, answered
// 6581 or 6A84; alone or with the card gone for the rest of the call), for
// every k. After the card is back: at least one PIN works and the result told
// the truth, every object is whole (old or new), and repeating the call
// completes it without losing an index slot or file id.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "PKCS11/PkcsTemplate.h"
#include "TOOL/memory.h"
#include "cardfs/cardfs.h"
#include "legacy/legacy.h"
#include "legacy/legacy_internal.h"
#include "legacy/lg_internal.h"
#include "legacy_card.h"
#include "support/doubles/tmpl_builder.h"
#include "varnex/vxck.h"
#include "varnex/vxdefs.h"

namespace {

using vxtest::Bytes;
using vxtest::LegacyCard;
using vxtest::LegacyFormat;
using vxtest::Tmpl;
using vxtest::toHex;

const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

enum class Fault { NotSent, AnswerLost, Sw6581, Sw6A84 };
const char* faultName(Fault f) {
  switch (f) {
    case Fault::NotSent:
      return "not sent";
    case Fault::AnswerLost:
      return "answer lost";
    case Fault::Sw6581:
      return "6581";
    default:
      return "6A84";
  }
}
constexpr Fault kFaults[] = {Fault::NotSent, Fault::AnswerLost, Fault::Sw6581, Fault::Sw6A84};

// A self-signed certificate of a new 1024-bit key, with its key's numbers.
struct CertKey {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  Bytes der, n, e, d;
  CertKey() {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Interrupted"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, key, EVP_sha256());
    unsigned char* p = nullptr;
    const int len = i2d_X509(x, &p);
    der.assign(p, p + len);
    OPENSSL_free(p);
    X509_free(x);
    n = num(OSSL_PKEY_PARAM_RSA_N, 128);
    e = num(OSSL_PKEY_PARAM_RSA_E, 0);
    d = num(OSSL_PKEY_PARAM_RSA_D, 128);
  }
  ~CertKey() { EVP_PKEY_free(key); }
  Bytes num(const char* name, int pad) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes out(pad > 0 ? size_t(pad) : size_t(BN_num_bytes(bn)));
    BN_bn2binpad(bn, out.data(), int(out.size()));
    BN_free(bn);
    return out;
  }
};

class LegacyInterrupted : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(lc.setUp());
    ASSERT_EQ(lc.format(LegacyFormat()), 0ul);
    card_ = lc.card.slot.fallback;
    ASSERT_EQ(legacyLoginUser(&lc.ctx, u("1234"), 4), 0ul);
  }

  // From now on the k-th command (1-based) fails; with gone, every command
  // after it fails too (nothing reaches the card).
  void failAt(int k, Fault f, bool gone) {
    sent_ = 0;
    lc.card.slot.fallback = [this, k, f, gone](const Bytes& cmd) -> Bytes {
      ++sent_;
      if (sent_ < k || (sent_ > k && !gone)) return card_(cmd);
      if (sent_ > k) return {};
      switch (f) {
        case Fault::NotSent:
          return {};
        case Fault::AnswerLost:
          (void)card_(cmd);
          return {};
        case Fault::Sw6581:
          return {0x65, 0x81};
        default:
          return {0x6A, 0x84};
      }
    };
  }
  // The call sent fewer than k commands: the fault was never reached.
  bool passed(int k) const { return sent_ < k; }
  // The card is back, seen by a new card transaction (caches and the card's
  // authentication forgotten, the saved login keys kept); the user is logged
  // in again from the saved key.
  void restore(bool login = true) {
    lc.card.slot.fallback = card_;
    lc.ctx.userLoggedIn = lc.ctx.soLoggedIn = 0;
    lc.card.forgetCaches();
    if (login) {
      ASSERT_NE(lc.ctx.userKey, nullptr);
      ASSERT_EQ(legacyEnsureLoginUser(&lc.ctx), 0ul);
    }
  }
  // The file ids of a DF.
  std::vector<uint16_t> dir(const CardPath& p) {
    uint16_t* ids = nullptr;
    CK_ULONG n = 0;
    std::vector<uint16_t> out;
    if (cardfs_directory(&lc.ctx, &p, &ids, &n) == 0)
      for (CK_ULONG i = 0; i < n; ++i) out.push_back(ids[i]);
    if (ids != nullptr) vxFreeMemory(ids);
    return out;
  }
  std::vector<uintptr_t> listed(CK_RV (*list)(CardContext*, ListNode*)) {
    ListNode l;
    listInit(&l);
    EXPECT_EQ(list(&lc.ctx, &l), 0ul);
    std::vector<uintptr_t> v;
    for (ListNode* n = l.next; n != &l; n = n->next) v.push_back(reinterpret_cast<PtrListNode*>(n)->value);
    listFreeAllByOffset(&l, 0);
    return v;
  }
  static CK_RV listData(CardContext* ctx, ListNode* l) {
    return legacyListRegularObj(ctx, LEGACY_KIND_DATA, l);
  }
  static CK_RV listAll(CardContext* ctx, ListNode* l) { return legacyListRegularObj(ctx, -1, l); }
  Bytes attr(CK_RV (*read)(CardContext*, EngineHandle, TemplateAttr*), EngineHandle h,
             CK_ATTRIBUTE_TYPE type) {
    TemplateAttr a;
    aInit(&a, type);
    uint8_t buf[2048];
    a.data = buf;
    a.size = sizeof buf;
    if (read(&lc.ctx, h, &a) != 0 || a.error != 0 || a.size < 0) return {0xEE};
    return Bytes(buf, buf + a.size);
  }
  CK_RV login(const std::string& pin) { return legacyLoginUser(&lc.ctx, u(pin), pin.size()); }

  LegacyCard lc;
  std::function<Bytes(const Bytes&)> card_;
  int sent_ = 0;
};

// Runs call with the k-th command failing, for every fault, alone and with
// the card gone, for every k until the call no longer reaches the fault;
// check gets the result after the card is back.
template <class Call, class Check>
void everyFault(LegacyInterrupted* f, Call call, Check check, int limit = 200) {
  for (Fault fault : kFaults) {
    for (bool gone : {false, true}) {
      for (int k = 1; k <= limit; ++k) {
        SCOPED_TRACE(std::string(faultName(fault)) + (gone ? ", card gone" : "") + ", command " +
                     std::to_string(k));
        f->failAt(k, fault, gone);
        const CK_RV rv = call();
        const bool reached = !f->passed(k);
        check(rv, reached, gone);
        if (::testing::Test::HasFatalFailure() || !reached) break;
      }
    }
  }
}

TEST_F(LegacyInterrupted, CertificateImportLeavesNoFileBehindAFreeEntry) {
  CertKey ck;
  for (CK_ULONG category : {CK_ULONG(2), CK_ULONG(0)}) {
    SCOPED_TRACE(category);
    auto call = [&] {
      Tmpl t;
      t.n(CKA_CLASS, CKO_CERTIFICATE)
          .b(CKA_TOKEN, true)
          .b(CKA_PRIVATE, false)
          .n(CKA_CERTIFICATE_TYPE, CKC_X_509);
      t.b(CKA_MODIFIABLE, true).n(CKA_CERTIFICATE_CATEGORY, uint32_t(category)).s(CKA_VALUE, ck.der);
      t.s(CKA_LABEL, "cert").s(CKA_ID, Bytes{1});
      EngineHandle h = 0;
      return std::make_pair(legacyCreateCert(&lc.ctx, t.t(), &h), h);
    };
    everyFault(
        this, [&] { return call().first; },
        [&](CK_RV, bool, bool) {
          restore();
          // Whatever is listed is whole, and goes again.
          for (uintptr_t h : listed(legacyListCerts)) {
            EXPECT_EQ(attr(legacyReadCertAttr, h, CKA_VALUE), ck.der);
            ASSERT_EQ(legacyDelCert(&lc.ctx, h), 0ul);
          }
          // The repeated import takes the first entry and id.
          const auto again = call();
          ASSERT_EQ(again.first, 0ul);
          EXPECT_EQ(again.second, 0x0500u);
          EXPECT_EQ(attr(legacyReadCertAttr, again.second, CKA_VALUE), ck.der);
          ASSERT_EQ(legacyDelCert(&lc.ctx, again.second), 0ul);
          EXPECT_EQ(dir(vxtest::cardPath(0x6666, 0x1002)), std::vector<uint16_t>{0x1002});
          EXPECT_TRUE(listed(listAll).empty());
        });
  }
}

TEST_F(LegacyInterrupted, AttributeRewriteOfADataObjectNeverLosesIt) {
  Tmpl t;
  t.n(CKA_CLASS, CKO_DATA).b(CKA_TOKEN, true).b(CKA_PRIVATE, false).b(CKA_MODIFIABLE, true);
  t.s(CKA_LABEL, "abc").s(CKA_APPLICATION, "app").s(CKA_VALUE, "12345");
  EngineHandle h = 0;
  ASSERT_EQ(legacyCreateRegularObj(&lc.ctx, t.t(), -1, &h), 0ul);
  const Bytes oldLabel{'a', 'b', 'c'};
  const Bytes newLabel{'a', ' ', 'l', 'o', 'n', 'g', 'e', 'r', ' ', 'l', 'a', 'b', 'e', 'l'};
  auto write = [&](const Bytes& label) {
    Tmpl w;
    w.s(CKA_LABEL, label);
    return legacyWriteRegularObj(&lc.ctx, h, w.t());
  };
  everyFault(
      this, [&] { return write(newLabel); },
      [&](CK_RV rv, bool, bool) {
        restore();
        ASSERT_EQ(listed(listData), std::vector<uintptr_t>{h});
        const Bytes label = attr(legacyReadRegularAttr, h, CKA_LABEL);
        if (rv == 0) {
          EXPECT_EQ(label, newLabel);
        }
        EXPECT_TRUE(label == oldLabel || label == newLabel) << toHex(label);
        EXPECT_EQ(attr(legacyReadRegularAttr, h, CKA_VALUE), (Bytes{'1', '2', '3', '4', '5'}));
        EXPECT_EQ(attr(legacyReadRegularAttr, h, CKA_APPLICATION), (Bytes{'a', 'p', 'p'}));
        // The repeated write completes; the object goes back for the next round.
        ASSERT_EQ(write(newLabel), 0ul);
        EXPECT_EQ(attr(legacyReadRegularAttr, h, CKA_LABEL), newLabel);
        ASSERT_EQ(write(oldLabel), 0ul);
        EXPECT_EQ(dir(lgPkcs11DirPath()), (std::vector<uint16_t>{uint16_t(h), uint16_t(h | 0x4000)}));
      });
}

TEST_F(LegacyInterrupted, DataObjectCreationLeavesNothingHalfMade) {
  auto create = [&] {
    Tmpl t;
    t.n(CKA_CLASS, CKO_DATA).b(CKA_TOKEN, true).b(CKA_PRIVATE, false).b(CKA_MODIFIABLE, true);
    t.s(CKA_LABEL, "made").s(CKA_APPLICATION, "app").s(CKA_VALUE, "12345");
    EngineHandle h = 0;
    return std::make_pair(legacyCreateRegularObj(&lc.ctx, t.t(), -1, &h), h);
  };
  everyFault(
      this, [&] { return create().first; },
      [&](CK_RV rv, bool, bool) {
        restore();
        // Listed under the login: a whole object or none, and no file left.
        const auto objects = listed(listData);
        EXPECT_LE(objects.size(), 1u);
        if (rv == 0) {
          EXPECT_EQ(objects.size(), 1u);
        }
        for (uintptr_t h : objects) {
          EXPECT_EQ(attr(legacyReadRegularAttr, h, CKA_VALUE), (Bytes{'1', '2', '3', '4', '5'}));
          ASSERT_EQ(legacyDelRegularObj(&lc.ctx, h), 0ul);
        }
        EXPECT_TRUE(listed(listData).empty());
        EXPECT_TRUE(dir(lgPkcs11DirPath()).empty());
      });
}

TEST_F(LegacyInterrupted, KeyImportLosesNoIndexSlot) {
  CertKey ck;
  auto import = [&] {
    Tmpl t;
    t.n(CKA_CLASS, CKO_PRIVATE_KEY).b(CKA_TOKEN, true).b(CKA_PRIVATE, true).n(CKA_KEY_TYPE, CKK_RSA);
    for (CK_ATTRIBUTE_TYPE a :
         {CKA_SENSITIVE, CKA_DECRYPT, CKA_UNWRAP, CKA_SIGN, CKA_SIGN_RECOVER, CKA_DERIVE, CKA_EXTRACTABLE,
          CKA_LOCAL, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE})
      t.b(a, a == CKA_SIGN);
    t.b(CKA_MODIFIABLE, true).s(CKA_START_DATE, "").s(CKA_END_DATE, "");
    t.s(CKA_LABEL, "key").s(CKA_SUBJECT, "").s(CKA_ID, Bytes{0x42});
    t.s(CKA_MODULUS, ck.n).s(CKA_PUBLIC_EXPONENT, ck.e).s(CKA_PRIVATE_EXPONENT, ck.d);
    EngineHandle h = 0;
    return std::make_pair(legacyCreatePrvKey(&lc.ctx, t.t(), &h), h);
  };
  auto emptyIndex = [&] {
    const Bytes index = lc.read(lgRsaFilePath(0x1001), 128);
    EXPECT_EQ(index, Bytes(128, 0));
    EXPECT_EQ(dir(lgRsaDirPath()), (std::vector<uint16_t>{0x1001, 0x1002}));
  };
  everyFault(
      this, [&] { return import().first; },
      [&](CK_RV, bool, bool) {
        restore();
        // A key that is listed can be deleted.
        for (uintptr_t h : listed(legacyListPrvKeys)) ASSERT_EQ(legacyDelPrvKey(&lc.ctx, h), 0ul);
        const auto again = import();
        ASSERT_EQ(again.first, 0ul);
        EXPECT_EQ(again.second, 0x8100u);
        EXPECT_EQ(attr(legacyReadPrvKeyAttr, again.second, CKA_MODULUS), ck.n);
        EXPECT_EQ(attr(legacyReadPrvKeyAttr, again.second, CKA_LABEL), (Bytes{'k', 'e', 'y'}));
        ASSERT_EQ(legacyDelPrvKey(&lc.ctx, again.second), 0ul);
        emptyIndex();
      });
}

TEST_F(LegacyInterrupted, KeyDeletionCanBeRepeated) {
  CertKey ck;
  auto import = [&] {
    Tmpl t;
    t.n(CKA_CLASS, CKO_PRIVATE_KEY).b(CKA_TOKEN, true).b(CKA_PRIVATE, true).n(CKA_KEY_TYPE, CKK_RSA);
    for (CK_ATTRIBUTE_TYPE a :
         {CKA_SENSITIVE, CKA_DECRYPT, CKA_UNWRAP, CKA_SIGN, CKA_SIGN_RECOVER, CKA_DERIVE, CKA_EXTRACTABLE,
          CKA_LOCAL, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE})
      t.b(a, a == CKA_SIGN);
    t.b(CKA_MODIFIABLE, true).s(CKA_START_DATE, "").s(CKA_END_DATE, "");
    t.s(CKA_LABEL, "key").s(CKA_SUBJECT, "").s(CKA_ID, Bytes{0x42});
    t.s(CKA_MODULUS, ck.n).s(CKA_PUBLIC_EXPONENT, ck.e).s(CKA_PRIVATE_EXPONENT, ck.d);
    EngineHandle h = 0;
    EXPECT_EQ(legacyCreatePrvKey(&lc.ctx, t.t(), &h), 0ul);
    return h;
  };
  EngineHandle h = import();
  everyFault(
      this, [&] { return legacyDelPrvKey(&lc.ctx, h); },
      [&](CK_RV rv, bool, bool) {
        restore();
        const auto keys = listed(legacyListPrvKeys);
        if (rv == 0) {
          EXPECT_TRUE(keys.empty());
        }
        // The repeated deletion finishes.
        if (!keys.empty()) {
          ASSERT_EQ(legacyDelPrvKey(&lc.ctx, h), 0ul);
        }
        EXPECT_TRUE(listed(legacyListPrvKeys).empty());
        EXPECT_EQ(lc.read(lgRsaFilePath(0x1001), 128), Bytes(128, 0));
        // The next key takes the slot again; an export file the deletion
        // could not remove any more is replaced.
        restore();
        h = import();
        ASSERT_EQ(h, 0x8100u);
        EXPECT_EQ(dir(lgRsaDirPath()), (std::vector<uint16_t>{0x1001, 0x1002, 0x0002}));
      });
}

TEST_F(LegacyInterrupted, UserPinChangeTellsWhichPinIsInForce) {
  std::string current = "1234";
  everyFault(
      this,
      [&] {
        const std::string next = current == "1234" ? "5678" : "1234";
        return legacySetUserPin(&lc.ctx, u(current), 4, u(next), 4, 0);
      },
      [&](CK_RV rv, bool, bool gone) {
        const std::string next = current == "1234" ? "5678" : "1234";
        EXPECT_NE(rv, CKR_PIN_INCORRECT);
        EXPECT_NE(rv, CKR_PIN_INVALID);
        // A failure keeps the saved key: the login survives the card error.
        if (rv != 0) {
          EXPECT_NE(lc.ctx.userKey, nullptr);
        }
        restore(false);
        if (rv == 0) {
          EXPECT_EQ(login(next), 0ul);
          current = next;
        } else if (login(current) != 0) {
          // Only a card gone right after CHANGE KEY leaves the outcome open.
          EXPECT_TRUE(gone);
          ASSERT_EQ(login(next), 0ul);
          current = next;
        }
      });
}

TEST_F(LegacyInterrupted, TokenLabelWriteReportsItsSecondFile) {
  auto label = [&] {
    uint8_t buf[64];
    TemplateAttr a;
    aInit(&a, CKA_LABEL);
    a.data = buf;
    a.size = sizeof buf;
    EXPECT_EQ(legacyReadTokenObjAttr(&lc.ctx, &a), 0ul);
    return std::string(reinterpret_cast<char*>(buf), size_t(a.size > 0 ? a.size : 0));
  };
  everyFault(
      this, [&] { return legacySetTokenLabel(&lc.ctx, u("New label"), 9); },
      [&](CK_RV rv, bool, bool) {
        restore();
        if (rv == 0) {
          EXPECT_EQ(label(), "New label");
        } else {
          EXPECT_TRUE(label() == "Legacy token" || label() == "New label") << label();
        }
        ASSERT_EQ(legacySetTokenLabel(&lc.ctx, u("New label"), 9), 0ul);
        EXPECT_EQ(label(), "New label");
        ASSERT_EQ(legacySetTokenLabel(&lc.ctx, u("Legacy token"), 12), 0ul);
      });
}

TEST_F(LegacyInterrupted, UnreadablePinHistoryRefusesTheChange) {
  ASSERT_EQ(legacyUpdateUserPinHistory(&lc.ctx, u("0000"), 4, 3), 0ul);
  ASSERT_EQ(legacyCheckPinHistory(&lc.ctx, u("0000"), 4, 3), CKR_PIN_INVALID);
  everyFault(
      this,
      [&] {
        lc.card.forgetCaches();
        lc.ctx.userLoggedIn = 1;
        return legacyCheckPinHistory(&lc.ctx, u("9999"), 4, 3);
      },
      [&](CK_RV rv, bool reached, bool) {
        if (reached) {
          EXPECT_NE(rv, 0ul);
          EXPECT_NE(rv, CKR_PIN_INVALID);
        }
        restore();
      });
}

}  // namespace
