// Legacy regular objects on the simulated CardOS card: handles and file
// images of data objects and secret keys, reading, writing (in place and
// with a length change), deletion, stray-file removal, redirector search and
// damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/PkcsTemplate.h"
#include "TOOL/memory.h"
#include "cardfs/cardfs.h"
#include "legacy/legacy.h"
#include "legacy/lg_internal.h"
#include "support/doubles/card_slot.h"
#include "support/doubles/tmpl_builder.h"
#include "support/doubles/f5core_card.h"
#include "varnex/vxck.h"
#include "varnex/vxtool.h"

using vxtest::Bytes;
using vxtest::toHex;

namespace {

using vxtest::Tmpl;

// Fills a complete data object template. The application is present but empty, so its length field
// in the dynamic file is 0 and the value follows the label directly. With priv set, the handle
// gets bit 15: number 4 becomes 0x8404 instead of 0x0404.
void dataTemplate(Tmpl& t, bool priv, const std::string& label, const std::string& value) {
  t.n(CKA_CLASS, CKO_DATA).b(CKA_TOKEN, true).b(CKA_PRIVATE, priv).b(CKA_MODIFIABLE, true);
  t.s(CKA_LABEL, label).s(CKA_APPLICATION, "").s(CKA_VALUE, value);
}

// Sets what the secret key kinds share and leaves out CKA_VALUE, which the caller must add. One
// test omits it on purpose to make creation fail halfway.
void secretCommon(Tmpl& t, uint32_t keyType) {
  t.n(CKA_CLASS, CKO_SECRET_KEY).b(CKA_TOKEN, true).b(CKA_PRIVATE, true).n(CKA_KEY_TYPE, keyType);
  // CKA_DERIVE is the single false flag in the row, so reading it back as 0 shows that the flags
  // are not mixed up with their neighbours.
  for (CK_ATTRIBUTE_TYPE a : {CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP, CKA_UNWRAP, CKA_SIGN, CKA_VERIFY,
                              CKA_DERIVE, CKA_EXTRACTABLE, CKA_LOCAL, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE,
                              CKA_MODIFIABLE})
    t.b(a, a != CKA_DERIVE);
  t.s(CKA_START_DATE, "").s(CKA_END_DATE, "20301231").s(CKA_LABEL, "key").s(CKA_ID, "\x01\x02");
}

// Works on the legacy layer directly, below the module front end. SetUp() formats a simulated card
// and marks the user as logged in. The helpers then create, read and list objects through ctx,
// while raw() looks at the files themselves, so a test can compare both views of one object.
struct LegacyRegular : ::testing::Test {
  vxtest::F5Os4Card card;
  CardContext* ctx = nullptr;
  void SetUp() override {
    legacy_Init();
    std::string why;
    ASSERT_TRUE(card.setUp(&why)) << why;
    ASSERT_TRUE(card.format()) << "format";
    ctx = &card.ctx;
    // Set by hand instead of verifying a PIN. The tests assign it again after card.forgetCaches().
    ctx->userLoggedIn = 1;
  }
  // A handle is also the file id of the object's static file. The dynamic file has the same id
  // with 0x4000 added, so 0x0401 goes with 0x4401.
  Bytes raw(uint16_t fid, uint16_t len) { return card.readRaw({0x6666, 0x5000, 0x0201, fid}, len); }
  // The default redirector -1 is stored as FFFF, meaning no linked key. A failed creation is
  // reported but does not stop the test.
  EngineHandle create(Tmpl& t, int redirector = -1) {
    EngineHandle h = 0;
    EXPECT_EQ(legacyCreateRegularObj(ctx, t.t(), redirector, &h), 0ul);
    return h;
  }
  // Two results are kept apart: the return value tells whether the object could be read at all and
  // must be 0 here, while a.error tells whether this attribute was delivered. An empty result can
  // mean either an attribute error or a zero length, so pass err to tell them apart.
  Bytes read(EngineHandle h, CK_ATTRIBUTE_TYPE type, CK_RV* err = nullptr) {
    TemplateAttr a;
    aInit(&a, type);
    unsigned char buf[300];
    a.data = buf;
    a.size = sizeof buf;
    const CK_RV rv = legacyReadRegularAttr(ctx, h, &a);
    EXPECT_EQ(rv, 0ul) << std::hex << h << " " << type;
    if (err != nullptr) *err = a.error;
    Bytes out;
    if (rv == 0 && a.error == 0 && a.size > 0) out.assign(buf, buf + a.size);
    return out;
  }
  // No buffer is attached, because a numeric attribute is held in the TemplateAttr itself and
  // aGet() takes it from there.
  CK_ULONG readNum(EngineHandle h, CK_ATTRIBUTE_TYPE type) {
    TemplateAttr a;
    aInit(&a, type);
    EXPECT_EQ(legacyReadRegularAttr(ctx, h, &a), 0ul);
    return aGet(&a);
  }
  std::vector<uintptr_t> list(int kind) {
    ListNode head;
    listInit(&head);
    EXPECT_EQ(legacyListRegularObj(ctx, kind, &head), 0ul);
    std::vector<uintptr_t> out;
    // The list is circular and ends when it comes back to head. The cast works because the link
    // sits at offset 0 of PtrListNode, the same offset that is given to the freeing call below.
    for (ListNode* n = head.next; n != &head; n = n->next) out.push_back(reinterpret_cast<PtrListNode*>(n)->value);
    listFreeAllByOffset(&head, 0);
    return out;
  }
};

TEST_F(LegacyRegular, DataObjectHandlesAndFileImages) {
  Tmpl a;
  dataTemplate(a, false, "abc", "\x11\x22\x33\x44\x55");
  const EngineHandle h1 = create(a);
  // The high byte holds the kind, 04 for data, and the low byte the running number, which starts
  // at 1.
  EXPECT_EQ(h1, 0x0401u);
  // Static file: class 0 (4 bytes), token, private, modifiable, redirector FFFF.
  EXPECT_EQ(toHex(raw(0x0401, 9)), toHex(Bytes{0, 0, 0, 0, 1, 0, 1, 0xFF, 0xFF}));
  // Three little-endian 16-bit lengths come first, for label, application and value: 3, 0 and 5.
  // The contents follow without separators, giving 6 + 3 + 0 + 5 = 14 bytes.
  EXPECT_EQ(toHex(raw(0x4401, 14)),
            toHex(Bytes{3, 0, 0, 0, 5, 0, 'a', 'b', 'c', 0x11, 0x22, 0x33, 0x44, 0x55}));

  Tmpl b;
  dataTemplate(b, false, "second", "");
  EXPECT_EQ(create(b), 0x0402u);
  ASSERT_EQ(legacyDelRegularObj(ctx, 0x0401), 0ul);
  Tmpl c;
  dataTemplate(c, false, "third", "v");
  EXPECT_EQ(create(c), 0x0403u);  // numbers grow, 01 is not reused yet
  Tmpl p;
  dataTemplate(p, true, "secret", "pv");
  // Numbers are counted per kind, private or not.
  EXPECT_EQ(create(p), 0x8404u);
  EXPECT_EQ(raw(0xC404, 2).size(), 2u);  // dynamic file id has bit 14 set

  // One kind lists public and private objects together, and the deleted 0x0401 no longer appears.
  EXPECT_EQ(list(LEGACY_KIND_DATA), (std::vector<uintptr_t>{0x0402, 0x0403, 0x8404}));
  EXPECT_TRUE(list(LEGACY_KIND_DES).empty());

  EXPECT_EQ(read(0x0403, CKA_LABEL), (Bytes{'t', 'h', 'i', 'r', 'd'}));
  EXPECT_EQ(read(0x8404, CKA_VALUE), (Bytes{'p', 'v'}));
  EXPECT_EQ(read(0x8404, CKA_PRIVATE), Bytes{1});
  EXPECT_EQ(read(0x0402, CKA_PRIVATE), Bytes{0});
  EXPECT_EQ(read(0x0402, CKA_APPLICATION), Bytes{});
  EXPECT_EQ(readNum(0x0402, CKA_CLASS), CKO_DATA);
  CK_RV err = 0;
  // A data object has no CKA_ID. The call itself still succeeds, and the refusal shows up in the
  // attribute's own error field.
  read(0x0402, CKA_ID, &err);
  EXPECT_EQ(err, CKR_ATTRIBUTE_TYPE_INVALID);
  CK_ULONG size = 0;
  ASSERT_EQ(legacyGetSize_Regular(ctx, 0x0403, &size), 0ul);
  // Static file 9, three lengths 6, label "third" 5, empty application 0 and value "v" 1, together
  // 21 bytes.
  EXPECT_EQ(size, 9u + 6u + 5u + 1u);
}

TEST_F(LegacyRegular, ClassOfKindAndDestroyable) {
  TemplateAttr a;
  aInit(&a, CKA_CLASS);
  // No object 0x0601 was created, yet the class query succeeds, so the answer comes from the kind
  // in the handle and not from a file. Kind 06 has no class and yields FFFFFFFF.
  ASSERT_EQ(legacyReadRegularAttr(ctx, 0x0601, &a), 0ul);
  EXPECT_EQ(aGet(&a), 0xFFFFFFFFul);

  Tmpl keep;
  dataTemplate(keep, false, "keep", "x");
  keep.b(VXCKA_DESTROYABLE, false);
  const EngineHandle h = create(keep);
  Tmpl gone;
  dataTemplate(gone, false, "gone", "x");
  const EngineHandle g = create(gone);
  EXPECT_EQ(read(h, VXCKA_DESTROYABLE), Bytes{0});
  // The second template never mentions the attribute, so 1 is the default.
  EXPECT_EQ(read(g, VXCKA_DESTROYABLE), Bytes{1});
}

TEST_F(LegacyRegular, SecretKeysKindsDatesAndTemplateErrors) {
  Tmpl des3;
  secretCommon(des3, CKK_DES3);
  des3.s(CKA_VALUE, std::string(24, '\x5A'));
  const EngineHandle h = create(des3);
  // Bit 15 for private, kind 07 for DES3, number 01. The AES key below gets kind 08 and starts its
  // own count at 01.
  EXPECT_EQ(h, 0x8701u);
  EXPECT_EQ(card.readRaw({0x6666, 0x5000, 0x0201, 0x8701}, 41).size(), 41u);
  EXPECT_EQ(read(h, CKA_START_DATE), Bytes{});  // empty date reads with length 0
  EXPECT_EQ(read(h, CKA_END_DATE), (Bytes{'2', '0', '3', '0', '1', '2', '3', '1'}));
  EXPECT_EQ(read(h, CKA_DERIVE), Bytes{0});
  EXPECT_EQ(read(h, CKA_VALUE), Bytes(24, 0x5A));

  Tmpl aes;
  secretCommon(aes, CKK_AES);
  aes.n(CKA_VALUE_LEN, 16).s(CKA_VALUE, std::string(16, '\x01'));
  EXPECT_EQ(create(aes), 0x8801u);
  // Four bytes more than the DES3 static file of 41, which fits the added CKA_VALUE_LEN. The
  // redirector stays last, so it moves to offsets 43 and 44.
  const Bytes sf = card.readRaw({0x6666, 0x5000, 0x0201, 0x8801}, 45);
  ASSERT_EQ(sf.size(), 45u);
  EXPECT_EQ(sf[43], 0xFF);
  EXPECT_EQ(sf[44], 0xFF);
  EXPECT_EQ(readNum(0x8801, CKA_VALUE_LEN), 16u);

  Tmpl missing;
  secretCommon(missing, CKK_DES);  // no CKA_VALUE
  EngineHandle x = 0;
  EXPECT_EQ(legacyCreateRegularObj(ctx, missing.t(), -1, &x), CKR_TEMPLATE_INCOMPLETE);
  // The static file made before the dynamic attributes failed is gone again.
  EXPECT_TRUE(list(LEGACY_KIND_DES).empty());
  EXPECT_EQ(card.readRaw({0x6666, 0x5000, 0x0201, 0x8201}, 1).size(), 0u);

  Tmpl badLen;
  dataTemplate(badLen, false, "l", "v");
  // A missing attribute and a malformed one give different errors: without CKA_TOKEN the template
  // is incomplete, while a two-byte value for a one-byte flag is an invalid value.
  tRemove(badLen.t(), CKA_TOKEN);
  EXPECT_EQ(legacyCreateRegularObj(ctx, badLen.t(), -1, &x), CKR_TEMPLATE_INCOMPLETE);
  badLen.s(CKA_TOKEN, "\x01\x01");
  EXPECT_EQ(legacyCreateRegularObj(ctx, badLen.t(), -1, &x), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(LegacyRegular, PrivateKeyPairKeepsSensitivityFixed) {
  Tmpl t;
  t.n(CKA_CLASS, CKO_PRIVATE_KEY).b(CKA_TOKEN, true).b(CKA_PRIVATE, true).n(CKA_KEY_TYPE, CKK_RSA);
  // The template asks for a key that is not sensitive and is extractable. Creation accepts it
  // without an error but stores the opposite, as the reads below show.
  t.b(CKA_SENSITIVE, false).b(CKA_DECRYPT, true).b(CKA_UNWRAP, false).b(CKA_SIGN, true).b(CKA_SIGN_RECOVER, false);
  t.b(CKA_DERIVE, false).s(CKA_START_DATE, "").s(CKA_END_DATE, "").b(CKA_EXTRACTABLE, true).b(CKA_LOCAL, true);
  t.b(CKA_NEVER_EXTRACTABLE, true).b(CKA_ALWAYS_SENSITIVE, false).b(CKA_MODIFIABLE, true);
  t.s(CKA_LABEL, "rsa").s(CKA_SUBJECT, "").s(CKA_ID, "\x07");
  // The redirector 5 links the object to a key number, and the search below finds the object by
  // it. Kind and redirector must both match: 6 under the same kind, or 5 under the public kind,
  // gives CKR_DEVICE_ERROR.
  const EngineHandle h = create(t, 5);
  EXPECT_EQ(h, 0x8101u);
  EXPECT_EQ(read(h, CKA_SENSITIVE), Bytes{1});
  EXPECT_EQ(read(h, CKA_ALWAYS_SENSITIVE), Bytes{1});
  EXPECT_EQ(read(h, CKA_EXTRACTABLE), Bytes{0});
  uint16_t r = 0;
  ASSERT_EQ(legacyReadRegularRedirecor(ctx, h, &r), 0ul);
  EXPECT_EQ(r, 5);
  EngineHandle found = 0;
  EXPECT_EQ(legacyFindRegularObj(ctx, LEGACY_KIND_PRIVATE, 5, &found), 0ul);
  EXPECT_EQ(found, h);
  EXPECT_EQ(legacyFindRegularObj(ctx, LEGACY_KIND_PRIVATE, 6, &found), CKR_DEVICE_ERROR);
  EXPECT_EQ(legacyFindRegularObj(ctx, LEGACY_KIND_PUBLIC, 5, &found), CKR_DEVICE_ERROR);

  Tmpl w;
  // The two fixed attributes are skipped silently while CKA_SIGN from the same template is still
  // written, so a return of 0 does not mean that everything asked for was stored.
  w.b(CKA_EXTRACTABLE, true).b(CKA_SENSITIVE, false).b(CKA_SIGN, false);
  ASSERT_EQ(legacyWriteRegularObj(ctx, h, w.t()), 0ul);
  EXPECT_EQ(read(h, CKA_EXTRACTABLE), Bytes{0});
  EXPECT_EQ(read(h, CKA_SENSITIVE), Bytes{1});
  EXPECT_EQ(read(h, CKA_SIGN), Bytes{0});
}

TEST_F(LegacyRegular, WritesInPlaceOrRewriteTheDynamicFile) {
  Tmpl a;
  dataTemplate(a, false, "abc", "12345");
  const EngineHandle h = create(a);
  card.forgetCaches();
  ctx->userLoggedIn = 1;

  // Commands are compared as differences from here, so those sent while creating the object do not
  // count.
  const int before = card.countIns(0xD6);
  Tmpl same;
  // Three bytes replace three bytes, so no length changes and the dynamic file can be updated
  // where it is.
  same.s(CKA_LABEL, "xyz");
  ASSERT_EQ(legacyWriteRegularObj(ctx, h, same.t()), 0ul);
  EXPECT_EQ(card.countIns(0xD6), before + 1);  // one UPDATE BINARY, no re-creation
  EXPECT_EQ(card.countIns(0xE4), 0);
  EXPECT_EQ(toHex(raw(0x4401, 14)), toHex(Bytes{3, 0, 0, 0, 5, 0, 'x', 'y', 'z', '1', '2', '3', '4', '5'}));

  Tmpl longer;
  // The label grows from 3 to 6 bytes, so the file must grow from 14 to 17 bytes: 6 + 6 + 0 + 5.
  // The update in place cannot do that.
  longer.s(CKA_LABEL, "longer").s(CKA_VALUE, "12345");
  ASSERT_EQ(legacyWriteRegularObj(ctx, h, longer.t()), 0ul);
  // The old file is copied, deleted and made again; the copy goes last.
  EXPECT_EQ(card.countIns(0xE4), 2);  // DELETE FILE of the old dynamic file and of the copy
  EXPECT_EQ(toHex(raw(0x4401, 17)),
            toHex(Bytes{6, 0, 0, 0, 5, 0, 'l', 'o', 'n', 'g', 'e', 'r', '1', '2', '3', '4', '5'}));
  EXPECT_EQ(read(h, CKA_LABEL), (Bytes{'l', 'o', 'n', 'g', 'e', 'r'}));

  Tmpl nothing;
  // Both values equal what is stored, one in the dynamic and one in the static file. Writing them
  // must send no write command to the card.
  nothing.s(CKA_LABEL, "longer").b(CKA_MODIFIABLE, true);
  const int cmds = card.commands();
  ASSERT_EQ(legacyWriteRegularObj(ctx, h, nothing.t()), 0ul);
  // One update came from the write in place and two from the rewrite, for the copy and the new
  // file.
  EXPECT_EQ(card.countIns(0xD6), before + 3);  // no further write (the copy took one)
  // Only reads to compare with: SELECT FILE and READ BINARY.
  for (size_t i = size_t(cmds); i < card.slot.sent.size(); ++i) {
    const Bytes& c = card.slot.sent[i];
    // The instruction is the second byte of a command, so the length is checked before c[1] is
    // read.
    ASSERT_GT(c.size(), 1u);
    EXPECT_TRUE(c[1] == 0xA4 || c[1] == 0xB0) << toHex(c);
  }

  Tmpl mod;
  mod.b(CKA_MODIFIABLE, false);
  ASSERT_EQ(legacyWriteRegularObj(ctx, h, mod.t()), 0ul);
  EXPECT_EQ(read(h, CKA_MODIFIABLE), Bytes{0});

  Tmpl bad;
  bad.s(CKA_ID, "1");
  // The object is marked as not modifiable by now, but this layer still answers with the error of
  // the attribute itself: CKA_ID does not belong to a data object, and CKA_TOKEN must be one byte
  // long.
  EXPECT_EQ(legacyWriteRegularObj(ctx, h, bad.t()), CKR_ATTRIBUTE_TYPE_INVALID);
  Tmpl tooLong;
  tooLong.s(CKA_TOKEN, "\x01\x01");
  EXPECT_EQ(legacyWriteRegularObj(ctx, h, tooLong.t()), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(LegacyRegular, StrayFilesAndDamagedFiles) {
  Tmpl a;
  dataTemplate(a, false, "abc", "1");
  const EngineHandle h = create(a);
  // A half-made object (static file alone) and a dynamic file alone.
  ASSERT_TRUE(card.createFile({0x6666, 0x5000, 0x0201, 0x0405}, Bytes(9, 0)));
  ASSERT_TRUE(card.createFile({0x6666, 0x5000, 0x0201, 0x4406}, Bytes(6, 0)));
  card.forgetCaches();
  ctx->userLoggedIn = 0;
  // Listing needs both files of an object. Strays are left out with or without a login, but they
  // are deleted from the card only when the user is logged in.
  EXPECT_EQ(list(LEGACY_KIND_DATA), std::vector<uintptr_t>{h});
  EXPECT_EQ(card.readRaw({0x6666, 0x5000, 0x0201, 0x0405}, 9).size(), 9u);  // stays without login
  ctx->userLoggedIn = 1;
  EXPECT_EQ(list(LEGACY_KIND_DATA), std::vector<uintptr_t>{h});
  card.forgetCaches();
  EXPECT_EQ(card.readRaw({0x6666, 0x5000, 0x0201, 0x0405}, 9).size(), 0u);
  EXPECT_EQ(card.readRaw({0x6666, 0x5000, 0x0201, 0x4406}, 6).size(), 0u);

  // A dynamic file whose lengths claim more than the file holds.
  ctx->userLoggedIn = 1;
  // The label length becomes 255 while the whole file holds 6 + 3 + 0 + 1 = 10 bytes, so the read
  // must stop with an error instead of running past the end.
  ASSERT_TRUE(card.writeRaw({0x6666, 0x5000, 0x0201, 0x4401}, 0, Bytes{0xFF, 0x00}));
  card.forgetCaches();
  ctx->userLoggedIn = 1;
  TemplateAttr attr;
  aInit(&attr, CKA_LABEL);
  EXPECT_EQ(legacyReadRegularAttr(ctx, h, &attr), CKR_DEVICE_ERROR);
  // A static file of the wrong size.
  ASSERT_TRUE(card.createFile({0x6666, 0x5000, 0x0201, 0x0410}, Bytes(7, 0)));
  // Six zero bytes are a valid dynamic file with three empty fields. That leaves the static file,
  // 7 bytes instead of 9, as the only damage.
  ASSERT_TRUE(card.createFile({0x6666, 0x5000, 0x0201, 0x4410}, Bytes{0, 0, 0, 0, 0, 0}));
  card.forgetCaches();
  ctx->userLoggedIn = 1;
  aInit(&attr, CKA_TOKEN);
  EXPECT_EQ(legacyReadRegularAttr(ctx, 0x0410, &attr), CKR_DEVICE_ERROR);
  uint16_t r = 0;
  EXPECT_EQ(legacyReadRegularRedirecor(ctx, 0x0410, &r), CKR_DEVICE_ERROR);
}

TEST_F(LegacyRegular, PrivateObjectsNeedTheUserLogin) {
  Tmpl p;
  dataTemplate(p, true, "p", "v");
  const EngineHandle h = create(p);
  // The application DF now says the token needs a login (use condition 01).
  FsFileInfo info{};
  // The information is read first so that just one access byte changes. It is put back into the
  // cache and not onto the card, so forgetting the caches here would undo the setup.
  ASSERT_EQ(cardfs_getFileInfo(ctx, &legacyDir, &info), 0ul);
  info.ac[7] = 0x01;
  ASSERT_EQ(cardfs_setCachedFileInfo(ctx, &legacyDir, &info), 0ul);
  ctx->userLoggedIn = 0;
  TemplateAttr attr;
  aInit(&attr, CKA_VALUE);
  EXPECT_NE(legacyReadRegularAttr(ctx, h, &attr), 0ul);
  EngineHandle x = 0;
  Tmpl q;
  dataTemplate(q, false, "q", "v");
  // The missing login blocks creation too, even for an object that is not private itself.
  EXPECT_NE(legacyCreateRegularObj(ctx, q.t(), -1, &x), 0ul);
}

}  // namespace
