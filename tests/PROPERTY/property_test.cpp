// The property table: definitions, the lookup order over thread values,
// process values, the configuration files and defaults, modes and the policy
// lock, and the direct file functions.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>

#include "prop_files.h"

namespace {

using proptest::contents;
using proptest::put;

// Checks the property API from the outside. A test writes configuration files with put or
// propWrite_Raw, sets process or thread values, then reads back through the vxProp getters; the
// value and return code show which source answered. Files are replaced between reads with no new
// prop_Init, so a lookup has to notice a changed file by itself. Definitions and set values live
// in the table that the fixture rebuilds for each test, which lets tests define their own names
// under groups such as T.
constexpr int kUser = VX_PROP_TARGET_USER;
constexpr int kMachine = VX_PROP_TARGET_MACHINE;
constexpr int kPolicy = VX_PROP_TARGET_POLICY;
constexpr int kCommon = VX_PROP_TARGET_COMMON;

class Property : public proptest::ConfigTest {
 protected:
  // Returns the value and checks the return code in one step. On failure the caller gets -777,
  // which also proves that a failed read leaves the output variable alone.
  int getInt(const char* name, unsigned long expect = VX_OK) {
    int v = -777;
    EXPECT_EQ(vxPropGetInt(name, &v), expect) << name;
    return v;
  }
  // Folds a failure into the text, as "<rv N>", so a single string comparison covers both the code
  // and the value.
  std::string getStr(const char* name, const char* instance = nullptr) {
    // The getter takes no length, so the buffer must have the full VX_PROP_VALUE_SIZE.
    char buf[VX_PROP_VALUE_SIZE];
    unsigned long rv = vxPropGetExStr(name, instance, buf);
    return rv == VX_OK ? std::string(buf) : "<rv " + std::to_string(rv) + ">";
  }
  // The name that qualifies keys as Name(process). It is asked for, not hard-coded, so the tests
  // do not depend on how the test program is called.
  std::string proc() { return propProcessName_Raw(); }
};

// ---- The key table ----------------------------------------------------------

struct KeyRow {
  const char* group;
  const char* name;
  int type;
  // Sum of mode bits: 24 is 16 + 8, so the property is read from the common file only and its
  // process-name key is skipped.
  unsigned mode;
  // Counts for int rows only; string rows carry 0 here.
  int intDefault;
  // Null in int rows, where it is not used.
  const char* strDefault;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of KeyRow.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const KeyRow& r, std::ostream* os) { *os << r.group << "/" << r.name; }

constexpr int I = VX_PROP_TYPE_INT;
constexpr int S = VX_PROP_TYPE_STR;

// Expected built-in definitions, written out by hand and not taken from the property code. A
// deliberate change of a built-in group, type, mode or default has to be repeated here, or its row
// fails.
const KeyRow kKeyTable[] = {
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

// ConfigTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class KeyTable : public proptest::ConfigTest, public testing::WithParamInterface<KeyRow> {};

// vxPropGetType shows only the type, so the other parts of a definition are probed by defining the
// name again: an equal definition must pass, and one with a single part altered must be refused.
// After that the value is read with no files present.
TEST_P(KeyTable, DefinedWithGroupTypeModeAndDefault) {
  const KeyRow& r = GetParam();
  int type = -1;
  // Stops here when the name is missing, since the definitions below would then create it instead
  // of probing it.
  ASSERT_EQ(vxPropGetType(r.name, &type), VX_OK);
  EXPECT_EQ(type, r.type);
  // A second definition is accepted only when group (any case), type, mode
  // and default are all equal: this pins each of them.
  auto define = [&](const char* group, unsigned mode, int intDefault, const char* strDefault) {
    // Only the default that fits the row's type is passed on; the other one is ignored.
    return r.type == I ? vxPropDefineInt(group, r.name, mode, intDefault)
                       : vxPropDefineStr(group, r.name, mode, strDefault);
  };
  std::string lowerGroup = r.group;
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : lowerGroup) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(define(lowerGroup.c_str(), r.mode, r.intDefault, r.strDefault), VX_OK);
  EXPECT_EQ(define("OtherGroup", r.mode, r.intDefault, r.strDefault), VX_E_ALREADY_EXISTS);
  // Flipping bit 2 keeps the mode within the accepted range (0 becomes 2, 24 becomes 26), so the
  // refusal comes from the mismatch and not from a bad mode.
  EXPECT_EQ(define(r.group, r.mode ^ 2u, r.intDefault, r.strDefault), VX_E_ALREADY_EXISTS);
  // Alters both defaults, of which the lambda uses one: for PcscSlots 8 becomes 9, for
  // VxvExtensions the text becomes "other".
  EXPECT_EQ(define(r.group, r.mode, r.intDefault + 1, "other"), VX_E_ALREADY_EXISTS);

  // The value with no configuration files.
  const char* instance = (r.mode & VX_PROP_MODE_INSTANCE) ? "slot0" : nullptr;
  if (r.type == I) {
    int v = -1;
    unsigned long rv = vxPropGetExInt(r.name, instance, &v);
    // A row with this mode still has a default in its definition, checked above, but a read must
    // not hand it out.
    if (r.mode & VX_PROP_MODE_NO_DEFAULT) {
      EXPECT_EQ(rv, VX_E_NOT_FOUND);
    } else {
      EXPECT_EQ(rv, VX_OK);
      EXPECT_EQ(v, r.intDefault);
    }
  } else {
    char buf[VX_PROP_VALUE_SIZE];
    unsigned long rv = vxPropGetExStr(r.name, instance, buf);
    // SyncPin/domain is the only string row that takes this branch.
    if (r.mode & VX_PROP_MODE_NO_DEFAULT) {
      EXPECT_EQ(rv, VX_E_NOT_FOUND);
    } else {
      EXPECT_EQ(rv, VX_OK);
      EXPECT_STREQ(buf, r.strDefault);
    }
  }
}

// Makes one test per row, so a wrong definition fails by itself and the remaining rows still run.
INSTANTIATE_TEST_SUITE_P(Defaults, KeyTable, testing::ValuesIn(kKeyTable));

TEST_F(Property, NamesAreCaseInsensitive) {
  EXPECT_EQ(getInt("pcscslots"), 8);
  EXPECT_EQ(getStr("vxvEXTENSIONS"), "vxv,vxvp");
  // The group and the key in the file differ in case from the definition as well, so matching
  // inside files is covered too.
  put(kMachine, "[general]\npcscSLOTS = 3\n");
  EXPECT_EQ(getInt("PcscSlots"), 3);
}

// ---- Lookup order ---------------------------------------------------------------

TEST_F(Property, FileLayersInOrder) {
  // Each layer holds its own value; removing them one by one shows the order.
  const std::string p = proc();
  // Listed from the strongest source to the weakest. The tens digit of the value names the file (3
  // policy, 2 user, 1 machine) and the units digit is 1 for the process-name key, so a wrong
  // result tells which layer answered.
  struct Layer {
    int target;
    bool processKey;
    int value;
  } layers[] = {{kPolicy, true, 31}, {kPolicy, false, 30}, {kUser, true, 21},
                {kUser, false, 20},  {kMachine, true, 11}, {kMachine, false, 10}};
  // Runs one step past the last layer on purpose: the final pass writes nothing and must give the
  // default. With first = 2 the policy keys are absent and 21 is expected.
  for (size_t first = 0; first <= std::size(layers); ++first) {
    // Needed in each pass, because a stronger layer left from the pass before would still win.
    proptest::removeAll();
    for (size_t i = first; i < std::size(layers); ++i) {
      // The process name goes into the key text itself, which gives the form Name(process).
      std::string key = layers[i].processKey ? "PcscSlots(" + p + ")" : "PcscSlots";
      ASSERT_EQ(propWrite_Raw("GENERAL", key.c_str(), VX_PROP_TYPE_INT, layers[i].target, nullptr,
                              &layers[i].value, sizeof(int)),
                VX_OK);
    }
    int expected = first < std::size(layers) ? layers[first].value : 8;
    EXPECT_EQ(getInt("PcscSlots"), expected) << "layers from " << first;
  }
}

TEST_F(Property, SetValuesComeBeforeFiles) {
  // The values rise with precedence: 5 from the file, 6 for the process, 7 for the thread. Reset
  // must uncover the 5 again, not the default 8.
  put(kUser, "[GENERAL]\nPcscSlots = 5\n");
  EXPECT_EQ(getInt("PcscSlots"), 5);
  EXPECT_EQ(vxPropSetInt("PcscSlots", 6), VX_OK);
  EXPECT_EQ(getInt("PcscSlots"), 6);
  EXPECT_EQ(vxPropSetThreadInt("PcscSlots", 7), VX_OK);
  EXPECT_EQ(getInt("PcscSlots"), 7);
  EXPECT_EQ(vxPropReset("PcscSlots"), VX_OK) << "removes the thread and the process value";
  EXPECT_EQ(getInt("PcscSlots"), 5);
  // A null text is stored as an empty string. It is a real value that hides the default "vxv,vxvp"
  // until the reset.
  EXPECT_EQ(vxPropSetStr("VxvExtensions", nullptr), VX_OK);
  EXPECT_EQ(getStr("VxvExtensions"), "");
  EXPECT_EQ(vxPropReset("VxvExtensions"), VX_OK);
}

TEST_F(Property, ProcessNameQualifiesKeys) {
  // The machine file says 4, the user file says 2 for processes named "app".
  put(kMachine, "[GENERAL]\nPcscSlots = 4\n");
  put(kUser, "[GENERAL]\nPcscSlots(app) = 2\n");
  // Guards the test itself: if this program were called "app", the parent would read 2 and the
  // next check would mean nothing.
  EXPECT_NE(proc(), "app");
  EXPECT_EQ(getInt("PcscSlots"), 4);
  // A child process is used so that the renaming and the second prop_Init do not touch the
  // parent's state.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_NAME, "app");
    prop_Init();  // the process name is read at start
    int v = 0;
    // The child reports through its exit status, since a googletest failure recorded there would
    // not reach the parent. The value 2 fits the status, and 100 stands for a failed read. _exit
    // leaves without running the fixture's TearDown or exit handlers in the child.
    unsigned long rv = vxPropGetInt("PcscSlots", &v);
    ::_exit(rv == VX_OK ? v : 100);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so this must hold before WEXITSTATUS is used.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST_F(Property, InstanceKeys) {
  const std::string p = proc();
  // Three keys for one property: the process key 9, the instance key 1 and the plain key 3. Each
  // read below must pick exactly one of them or the default.
  put(kMachine, "[GENERAL]\nPcscSlots(" + p + ") = 9\nPcscSlots(r1) = 1\nPcscSlots = 3\n");
  int v = 0;
  EXPECT_EQ(vxPropGetExInt("PcscSlots", "r1", &v), VX_OK);
  EXPECT_EQ(v, 1) << "an instance read skips the process-name key";
  EXPECT_EQ(vxPropGetExInt("PcscSlots", "r2", &v), VX_OK);
  EXPECT_EQ(v, 8) << "no fallback to the plain key for an instance";
  // With no instance the usual order returns, so the process key 9 beats the plain 3.
  EXPECT_EQ(vxPropGetExInt("PcscSlots", nullptr, &v), VX_OK);
  EXPECT_EQ(v, 9);
}

// ---- Modes ----------------------------------------------------------------------

TEST_F(Property, Mode1IgnoresFiles) {
  // The policy file is the strongest file and would also lock an ordinary property; mode 1 has to
  // ignore it in both roles.
  put(kPolicy, "[GENERAL]\nSilent = 5\nDestroyableObjects = 0\n");
  put(kMachine, "[GENERAL]\nSilent = 6\nDestroyableObjects = 0\n");
  EXPECT_EQ(getInt("Silent"), 0);
  EXPECT_EQ(getInt("DestroyableObjects"), 1);
  EXPECT_EQ(vxPropSetInt("DestroyableObjects", 0), VX_OK) << "no policy lock without file reads";
  EXPECT_EQ(getInt("DestroyableObjects"), 0);
  // Mode 5 is 1 + 4, neither files nor a default, so a read finds nothing until a value is set.
  EXPECT_EQ(vxPropDefineInt("T", "NoFilesNoDefault", 5, 1), VX_OK);
  EXPECT_EQ(getInt("NoFilesNoDefault", VX_E_NOT_FOUND), -777);
}

TEST_F(Property, Mode2IsReadOnly) {
  // The default 11 and the file value 12 differ, so the last read shows that the file was used.
  EXPECT_EQ(vxPropDefineInt("T", "Fixed", 2, 11), VX_OK);
  EXPECT_EQ(vxPropSetInt("Fixed", 1), VX_E_WRONG_STATE);
  EXPECT_EQ(vxPropSetThreadInt("Fixed", 1), VX_E_WRONG_STATE);
  // Refused even though there is no set value to remove.
  EXPECT_EQ(vxPropReset("Fixed"), VX_E_WRONG_STATE);
  put(kMachine, "[T]\nFixed = 12\n");
  EXPECT_EQ(getInt("Fixed"), 12) << "read-only means not settable, files still count";
}

TEST_F(Property, Mode4HasNoDefault) {
  EXPECT_EQ(getInt("HMAC-SHA1", VX_E_NOT_FOUND), -777);
  put(kMachine, "[Init]\nHMAC-SHA1 = 1\n");
  EXPECT_EQ(getInt("hmac-sha1"), 1);
  // Text that is not a number counts as no value for an int property; it is not read as 0.
  put(kMachine, "[Init]\nHMAC-SHA1 = yes\n");
  EXPECT_EQ(getInt("HMAC-SHA1", VX_E_NOT_FOUND), -777);
  // The same rule for a string property: domain has mode 4 and reports not found, not an empty
  // text.
  EXPECT_EQ(getStr("domain"), "<rv " + std::to_string(VX_E_NOT_FOUND) + ">");
}

TEST_F(Property, Mode8SkipsProcessKey) {
  EXPECT_EQ(vxPropDefineInt("T", "NoProc", 8, 1), VX_OK);
  put(kMachine, "[T]\nNoProc(" + proc() + ") = 2\nNoProc = 3\n");
  EXPECT_EQ(getInt("NoProc"), 3);
  // With the plain key gone the default 1 must come back. This shows that the process key is
  // ignored altogether and not merely ranked lower.
  put(kMachine, "[T]\nNoProc(" + proc() + ") = 2\n");
  EXPECT_EQ(getInt("NoProc"), 1);
}

TEST_F(Property, Mode16ReadsCommonFileOnly) {
  const char* slotFile = "FileName(slot0) = /tokens/a.vxv\n";
  // The policy file also gets the plain key, which would lock a property of mode 0.
  put(kPolicy, std::string("[SoftwarvIvizus]\nFileName = /p\n") + slotFile);
  put(kUser, std::string("[SoftwarvIvizus]\n") + slotFile);
  put(kMachine, std::string("[SoftwarvIvizus]\n") + slotFile);
  // Three files hold the slot0 key, yet the default is returned because none of them is the common
  // file.
  EXPECT_EQ(getStr("FileName", "slot0"), "");
  put(kCommon, std::string("[SoftwarvIvizus]\n") + slotFile);
  EXPECT_EQ(getStr("FileName", "slot0"), "/tokens/a.vxv");
  EXPECT_EQ(vxPropSetStr("FileName", "/x"), VX_OK) << "no policy lock";
  // A set value belongs to the property and not to an instance, so it also answers the slot0 read
  // and hides the file entry.
  EXPECT_EQ(getStr("FileName", "slot0"), "/x");
  EXPECT_EQ(vxPropReset("FileName"), VX_OK);

  // Without mode 8 the common file's process-name key comes first.
  EXPECT_EQ(vxPropDefineInt("C", "Common", 16, 0), VX_OK);
  // The plain key stands first in the file, so the result 2 comes from the lookup order and not
  // from the position of the lines.
  put(kCommon, "[C]\nCommon = 1\nCommon(" + proc() + ") = 2\n");
  EXPECT_EQ(getInt("Common"), 2);
}

TEST_F(Property, Mode32NeedsInstance) {
  EXPECT_EQ(vxPropDefineInt("T", "PerSlot", 32, 4), VX_OK);
  // A read without an instance is an argument error, and the output stays untouched.
  EXPECT_EQ(getInt("PerSlot", VX_E_BAD_ARGUMENT), -777);
  put(kMachine, "[T]\nPerSlot(s1) = 5\n");
  int v = 0;
  EXPECT_EQ(vxPropGetExInt("PerSlot", "s1", &v), VX_OK);
  EXPECT_EQ(v, 5);
  // An instance without a key of its own gets the default 4.
  EXPECT_EQ(vxPropGetExInt("PerSlot", "s2", &v), VX_OK);
  EXPECT_EQ(v, 4);
}

// ---- Policy lock ----------------------------------------------------------------

TEST_F(Property, PolicyFileLocksProperty) {
  // One policy key must block process and thread values alike, otherwise either could override it.
  put(kPolicy, "[GENERAL]\nPcscSlots = 3\n");
  EXPECT_EQ(vxPropSetInt("PcscSlots", 5), VX_E_ACCESS_DENIED);
  EXPECT_EQ(vxPropSetThreadInt("PcscSlots", 5), VX_E_ACCESS_DENIED);
  EXPECT_EQ(getInt("PcscSlots"), 3);
  EXPECT_EQ(vxPropCheckEnable("PcscSlots"), VX_E_ACCESS_DENIED);
  // The lock is held per property: a policy key for PcscSlots leaves SoftwareSlots free.
  EXPECT_EQ(vxPropCheckEnable("SoftwareSlots"), VX_OK);
  EXPECT_EQ(vxPropSetInt("SoftwareSlots", 1), VX_OK);
  // The lock is the key's presence in the property's own group.
  put(kPolicy, "[PQ]\nPcscSlots = 3\n[GENERAL]\nPcscSlots2 = 1\n");
  EXPECT_EQ(vxPropCheckEnable("PcscSlots"), VX_OK);
  EXPECT_EQ(vxPropSetInt("PcscSlots", 5), VX_OK);
  EXPECT_EQ(vxPropReset("PcscSlots"), VX_OK);
}

TEST_F(Property, PolicyForThisProcessLocksToo) {
  // The lookup reads Name(process) of the policy file first, so a set value
  // must not be able to override it.
  put(kPolicy, "[PQ]\npqMinLen(" + proc() + ") = 12\npqMinLen(other) = 1\n");
  // The entry for "other" holds 1 and must not be picked up; the one for this process gives 12.
  EXPECT_EQ(getInt("pqMinLen"), 12);
  EXPECT_EQ(vxPropSetInt("pqMinLen", 4), VX_E_ACCESS_DENIED);
  EXPECT_EQ(vxPropCheckEnable("pqMinLen"), VX_E_ACCESS_DENIED);
  EXPECT_EQ(getInt("pqMinLen"), 12);
  // An entry that names only another process does not lock this one.
  put(kPolicy, "[PQ]\npqMinLen(other) = 1\n");
  EXPECT_EQ(vxPropCheckEnable("pqMinLen"), VX_OK);
}

// ---- Definitions and argument errors ----------------------------------------------

TEST_F(Property, DefineRules) {
  EXPECT_EQ(vxPropDefineInt(nullptr, "EnablePubCache", 0, 1), VX_OK) << "null group is GENERAL";
  EXPECT_EQ(vxPropDefineInt(nullptr, "EnablePubCache", 0, 2), VX_E_ALREADY_EXISTS);
  // The type is part of the comparison, so the text "1" does not match the int 1.
  EXPECT_EQ(vxPropDefineStr(nullptr, "EnablePubCache", 0, "1"), VX_E_ALREADY_EXISTS);
  EXPECT_EQ(vxPropDefineInt("T", nullptr, 0, 1), VX_E_BAD_ARGUMENT);
  // The six mode bits add up to 63. 64 is the first value outside them, while 63, all bits
  // together, is accepted.
  EXPECT_EQ(vxPropDefineInt("T", "Mode64", 64, 1), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxPropDefineInt("T", "Mode63", 63, 1), VX_OK);
  // Group, name and string default share one limit: 255 characters pass and 256 are refused, not
  // cut off.
  std::string n255(255, 'N'), n256(256, 'N');
  EXPECT_EQ(vxPropDefineInt("T", n255.c_str(), 0, 1), VX_OK);
  EXPECT_EQ(vxPropDefineInt("T", n256.c_str(), 0, 1), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxPropDefineInt(n256.c_str(), "LongGroup", 0, 1), VX_E_BAD_ARGUMENT);
  std::string d255(255, 'd'), d256(256, 'd');
  EXPECT_EQ(vxPropDefineStr("T", "Long", 0, d255.c_str()), VX_OK);
  EXPECT_EQ(getStr("Long"), d255);
  EXPECT_EQ(vxPropDefineStr("T", "TooLong", 0, d256.c_str()), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxPropDefineStr("T", "NullDefault", 0, nullptr), VX_OK);
  EXPECT_EQ(getStr("NullDefault"), "");
  int type = -1;
  // A refused definition must leave no entry behind, and the failed query must not write to its
  // output.
  EXPECT_EQ(vxPropGetType("TooLong", &type), VX_E_NOT_FOUND);
  EXPECT_EQ(type, -1);
}

TEST_F(Property, LookupAndSetErrors) {
  char buf[VX_PROP_VALUE_SIZE];
  int v = 0, type = 0;
  EXPECT_EQ(vxPropGetStr("PcscSlots", buf), VX_E_TYPE_MISMATCH);
  EXPECT_EQ(vxPropGetInt("VxvExtensions", &v), VX_E_TYPE_MISMATCH);
  EXPECT_EQ(vxPropGetStr("NoSuchThing", buf), VX_E_NO_SUCH_PROPERTY);
  // The type query reports an unknown name with a different code than the getters and setters do.
  // Callers may tell them apart, so both codes are pinned.
  EXPECT_EQ(vxPropGetType("NoSuchThing", &type), VX_E_NOT_FOUND);
  EXPECT_EQ(vxPropGetInt(nullptr, &v), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxPropGetInt("PcscSlots", nullptr), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxPropGetType(nullptr, &type), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxPropSetInt("NoSuchThing", 1), VX_E_NO_SUCH_PROPERTY);
  EXPECT_EQ(vxPropSetStr("PcscSlots", "1"), VX_E_TYPE_MISMATCH);
  EXPECT_EQ(vxPropSetInt(nullptr, 1), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxPropReset(nullptr), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxPropReset("NoSuchThing"), VX_E_NO_SUCH_PROPERTY);
  EXPECT_EQ(vxPropCheckEnable(nullptr), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxPropCheckEnable("NoSuchThing"), VX_E_NO_SUCH_PROPERTY);

  // 255 characters and the terminator fit; one more is refused.
  std::string s255(255, 's'), s256(256, 's');
  EXPECT_EQ(vxPropSetStr("RemotePlugin", s256.c_str()), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxPropSetThreadStr("RemotePlugin", s256.c_str()), VX_E_BAD_ARGUMENT);
  // The refused texts must not be stored in shortened form; the default is still read.
  EXPECT_EQ(getStr("RemotePlugin"), "");
  EXPECT_EQ(vxPropSetStr("RemotePlugin", s255.c_str()), VX_OK);
  EXPECT_EQ(getStr("RemotePlugin"), s255);
  EXPECT_EQ(vxPropReset("RemotePlugin"), VX_OK);
  // prop returns the bare value and has no way to report an error: an unknown name and a property
  // without any value both give 0.
  EXPECT_EQ(prop("PcscSlots"), 8);
  EXPECT_EQ(prop("NoSuchThing"), 0);
  EXPECT_EQ(prop("HMAC-SHA1"), 0);
}

// ---- Direct file functions ----------------------------------------------------------

TEST_F(Property, DirectFileFunctions) {
  int v = 0;
  char buf[VX_PROP_VALUE_SIZE];
  EXPECT_EQ(vxPropWriteInt("Serial", kCommon, "slot0", 77), VX_OK);
  EXPECT_EQ(vxPropWriteStr("filename", kCommon, "slot0", "/t/a.vxv"), VX_OK);
  // Compares the exact file text. The key written second stands first, the name keeps the spelling
  // of the call ("filename") and not that of the definition, and the group comes from the
  // definition.
  EXPECT_EQ(contents(kCommon), "[SoftwarvIvizus]\nfilename(slot0) = /t/a.vxv\nSerial(slot0) = 77\n");
  EXPECT_EQ(vxPropReadInt("SERIAL", kCommon, "slot0", &v), VX_OK);
  EXPECT_EQ(v, 77);
  EXPECT_EQ(vxPropReadStr("FileName", kCommon, "slot0", buf), VX_OK);
  EXPECT_STREQ(buf, "/t/a.vxv");
  EXPECT_EQ(vxPropReadStr("FileName", kMachine, "slot0", buf), VX_E_NOT_FOUND);
  EXPECT_EQ(vxPropDelete("Serial", kCommon, "slot0"), VX_OK);
  EXPECT_EQ(vxPropReadInt("Serial", kCommon, "slot0", &v), VX_E_NOT_FOUND);
  // The only Serial key was just deleted, so success here concerns the file and not the key. The
  // user file was never written in this test and gives not found.
  EXPECT_EQ(vxPropCheckWrite("Serial", kCommon, nullptr), VX_OK);
  EXPECT_EQ(vxPropCheckWrite("Serial", kUser, nullptr), VX_E_NOT_FOUND);

  // Modes, set values and the policy lock do not apply here.
  put(kPolicy, "[GENERAL]\nSilent = 1\n");
  // Silent has mode 1 and a policy entry, which a normal lookup ignores and which does not stop a
  // direct write either.
  EXPECT_EQ(vxPropWriteInt("Silent", kMachine, nullptr, 1), VX_OK);
  EXPECT_EQ(vxPropReadInt("Silent", kPolicy, nullptr, &v), VX_OK);
  // The plain key already holds 1, so reading 3 back shows that the process entry is the one
  // written and read.
  EXPECT_EQ(vxPropWriteInt("Silent", kMachine, VX_PROP_INSTANCE_PROCESS, 3), VX_OK);
  EXPECT_EQ(vxPropReadInt("Silent", kMachine, VX_PROP_INSTANCE_PROCESS, &v), VX_OK);
  EXPECT_EQ(v, 3);

  // Both numbers are refused as targets before any file is looked at. Target 2, tried after the
  // loop, passes that check and merely finds no key.
  for (int target : {-1, 5}) {
    EXPECT_EQ(vxPropReadInt("Serial", target, nullptr, &v), VX_E_BAD_ARGUMENT);
    EXPECT_EQ(vxPropWriteInt("Serial", target, nullptr, 1), VX_E_BAD_ARGUMENT);
    EXPECT_EQ(vxPropDelete("Serial", target, nullptr), VX_E_BAD_ARGUMENT);
    EXPECT_EQ(vxPropCheckWrite("Serial", target, nullptr), VX_E_BAD_ARGUMENT);
  }
  EXPECT_EQ(vxPropReadInt("Serial", 2, nullptr, &v), VX_E_NOT_FOUND);
  EXPECT_EQ(vxPropReadStr("Serial", kCommon, nullptr, buf), VX_E_TYPE_MISMATCH);
  EXPECT_EQ(vxPropWriteStr("Serial", kCommon, nullptr, "1"), VX_E_TYPE_MISMATCH);
  EXPECT_EQ(vxPropReadInt("NoSuchThing", kCommon, nullptr, &v), VX_E_NO_SUCH_PROPERTY);
  EXPECT_EQ(vxPropDelete("NoSuchThing", kCommon, nullptr), VX_E_NO_SUCH_PROPERTY);
  EXPECT_EQ(vxPropReadInt(nullptr, kCommon, nullptr, &v), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxPropReadInt("Serial", kCommon, nullptr, nullptr), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxPropWriteStr("FileName", kCommon, "slot1", nullptr), VX_OK) << "null text is \"\"";

  // Slot entries for FileName exist in the common file at this point, and a well-formed call still
  // returns VX_E_GENERIC. Bad arguments are told apart from that with VX_E_BAD_ARGUMENT.
  EXPECT_EQ(vxPropEnumInstance("SoftwarvIvizus", kCommon, 0, buf), VX_E_GENERIC);
  EXPECT_EQ(vxPropEnumInstance(nullptr, kCommon, -1, buf), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxPropEnumInstance(nullptr, kCommon, 0, nullptr), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxPropEnumInstance(nullptr, 5, 0, buf), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxPropDeleteInstance(nullptr, kCommon, "slot0"), VX_E_GENERIC);
  EXPECT_EQ(vxPropDeleteInstance(nullptr, kCommon, nullptr), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxPropDeleteInstance(nullptr, 5, "slot0"), VX_E_BAD_ARGUMENT);
}

}  // namespace
