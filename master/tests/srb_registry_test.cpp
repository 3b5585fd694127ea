// The SRB registry on its own: masters, write-once properties and exclusive
// resources; and the wrappers the library reaches it through.
#include <gtest/gtest.h>

#include <string>

#include "srb/srb.h"
#include "srb/srb_internal.h"

namespace {
namespace srb_registry_test {

// Checks the registry's rules by calling it directly, then the per-master record, and last the
// wrappers that take a holder and an object. The fixture registers two masters and leaves a third
// handle unregistered, so each rule can be tried as holder, as rival and as stranger. Masters are
// known by address alone, and a registration has to come before its properties and resources.
// Unregistering a master drops its binds, and destroying the registry frees whatever is still
// registered.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SRBManagerInfoCreate(&registry_), ECAT_S_OK);
    // The order matters: the list test expects a_ before b_. The ids 0 and 7 differ so that a
    // mixed-up lookup shows.
    ASSERT_EQ(SRBManagerInfoRegMaster(registry_, a_, 0), ECAT_S_OK);
    ASSERT_EQ(SRBManagerInfoRegMaster(registry_, b_, 7), ECAT_S_OK);
  }
  void TearDown() override { EXPECT_EQ(SRBManagerInfoDestroy(registry_), ECAT_S_OK); }

  // Turns a failed read into "<code>", which the write-once test compares with directly.
  std::string property(void* master, const char* name) {
    char buffer[64] = {};
    const EcatResult r = SRBManagerInfoGetProperty(registry_, master, name, buffer, sizeof(buffer));
    return r == ECAT_S_OK ? std::string(buffer) : "<" + std::to_string(r) + ">";
  }

  SRBManagerInfo* registry_ = nullptr;
  // The addresses of these ints serve as master handles; they only have to be distinct and outlive
  // the registry.
  int masters_[3] = {};
  void* a_ = &masters_[0];
  void* b_ = &masters_[1];
  void* unknown_ = &masters_[2];
};

TEST_F(Registry, RegistrationIsOncePerMasterAndPublishesTheChannelId) {
  EXPECT_EQ(SRBManagerInfoRegMaster(registry_, a_, 0), ECAT_E_FAIL);
  EXPECT_EQ(property(a_, SRB_PROPERTY_CHANNEL_ID), "0");
  EXPECT_EQ(property(b_, SRB_PROPERTY_CHANNEL_ID), "7");
  uint32_t id = 0;
  EXPECT_EQ(SRBManagerInfoGetChannelId(registry_, b_, &id), ECAT_S_OK);
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(SRBManagerInfoGetChannelId(registry_, unknown_, &id), ECAT_E_FAIL);

  uint32_t count = 0;
  EXPECT_EQ(SRBManagerInfoGetMastersCount(registry_, &count), ECAT_S_OK);
  EXPECT_EQ(count, 2u);
  void* list[2] = {};
  // room goes in as the number of slots in the list and comes back as the number of masters.
  uint32_t room = 2;
  EXPECT_EQ(SRBManagerInfoGetMastersList(registry_, list, &room), ECAT_S_OK);
  EXPECT_EQ(room, 2u);
  EXPECT_EQ(list[0], a_);
  EXPECT_EQ(list[1], b_);
  // With one slot for two masters the call fails, yet room still comes back as 2, so a caller can
  // learn the size it needs and try again.
  room = 1;
  EXPECT_EQ(SRBManagerInfoGetMastersList(registry_, list, &room), ECAT_E_INVALIDARG) << "never past the room";
  EXPECT_EQ(room, 2u);

  EXPECT_EQ(SRBManagerInfoUnregMaster(registry_, a_), ECAT_S_OK);
  EXPECT_EQ(SRBManagerInfoUnregMaster(registry_, a_), ECAT_E_FAIL);
  EXPECT_EQ(SRBManagerInfoGetMastersCount(registry_, &count), ECAT_S_OK);
  EXPECT_EQ(count, 1u);
}

TEST_F(Registry, AResourceHasOneHolderAtATime) {
  void* owner = nullptr;
  // The answer is 0 or 1 and not a result code; the owner pointer may be null, as further down.
  EXPECT_EQ(SRBManagerInfoResourceExists(registry_, "NIC:ravn0", &owner), 0);
  EXPECT_EQ(SRBManagerInfoBindResource(registry_, a_, "NIC:ravn0", nullptr), ECAT_S_OK);
  // A refused bind reports the current holder through the last argument.
  EXPECT_EQ(SRBManagerInfoBindResource(registry_, b_, "NIC:ravn0", &owner), ECAT_E_BUSY);
  EXPECT_EQ(owner, a_);
  // Cleared so that the check below cannot pass on the value left by the previous call.
  owner = nullptr;
  EXPECT_EQ(SRBManagerInfoBindResource(registry_, a_, "NIC:ravn0", &owner), ECAT_E_BUSY) << "its own holder too";
  EXPECT_EQ(owner, a_);
  EXPECT_EQ(SRBManagerInfoResourceExists(registry_, "NIC:ravn0", nullptr), 1);
  // The name is free, so the refusal comes from the unregistered master: ECAT_E_FAIL, where a
  // taken name gives ECAT_E_BUSY.
  EXPECT_EQ(SRBManagerInfoBindResource(registry_, unknown_, "DCAdjustment", nullptr), ECAT_E_FAIL);

  // The release is the holder's alone.
  EXPECT_EQ(SRBManagerInfoUnbindResource(registry_, b_, "NIC:ravn0"), ECAT_E_FAIL);
  EXPECT_EQ(SRBManagerInfoUnbindResource(registry_, a_, "NIC:ravn0"), ECAT_S_OK);
  EXPECT_EQ(SRBManagerInfoUnbindResource(registry_, a_, "NIC:ravn0"), ECAT_E_FAIL);
  EXPECT_EQ(SRBManagerInfoBindResource(registry_, b_, "NIC:ravn0", nullptr), ECAT_S_OK);

  // Unregistering a master frees what it held.
  EXPECT_EQ(SRBManagerInfoBindResource(registry_, b_, "DCAdjustment", nullptr), ECAT_S_OK);
  EXPECT_EQ(SRBManagerInfoUnregMaster(registry_, b_), ECAT_S_OK);
  // Both names were held by b_ and never released, so these binds succeed only if unregistering
  // let go of every one of them.
  EXPECT_EQ(SRBManagerInfoBindResource(registry_, a_, "DCAdjustment", nullptr), ECAT_S_OK);
  EXPECT_EQ(SRBManagerInfoBindResource(registry_, a_, "NIC:ravn0", nullptr), ECAT_S_OK);
}

TEST_F(Registry, PropertiesAreWriteOnceAndCopiedOutWhole) {
  EXPECT_EQ(SRBManagerInfoSetProperty(registry_, a_, "MASTER_CONFIG", "Line1"), ECAT_S_OK);
  // A second set is refused even for the master that owns the property, and the first value stays.
  EXPECT_EQ(SRBManagerInfoSetProperty(registry_, a_, "MASTER_CONFIG", "Line2"), ECAT_E_BUSY);
  EXPECT_EQ(property(a_, "MASTER_CONFIG"), "Line1");
  EXPECT_EQ(property(b_, "MASTER_CONFIG"), "<" + std::to_string(ECAT_E_FAIL) + ">") << "per master";
  EXPECT_EQ(SRBManagerInfoSetProperty(registry_, unknown_, "MASTER_CONFIG", "x"), ECAT_E_FAIL);

  // "Line1" is 5 characters plus the NUL, so 6 bytes is the smallest buffer that works and 5 is
  // one too few.
  char exact[6] = {};
  EXPECT_EQ(SRBManagerInfoGetProperty(registry_, a_, "MASTER_CONFIG", exact, 6), ECAT_S_OK);
  EXPECT_STREQ(exact, "Line1");
  // Filled with a marker so that a partial copy would show.
  char short_by_one[5] = {'?', '?', '?', '?', '?'};
  EXPECT_EQ(SRBManagerInfoGetProperty(registry_, a_, "MASTER_CONFIG", short_by_one, 5), ECAT_E_INVALIDARG);
  EXPECT_EQ(short_by_one[0], '?') << "nothing written";

  EXPECT_EQ(SRBManagerInfoDeleteProperty(registry_, a_, "MASTER_CONFIG"), ECAT_S_OK);
  EXPECT_EQ(SRBManagerInfoDeleteProperty(registry_, a_, "MASTER_CONFIG"), ECAT_E_FAIL);
  // Deleting first is the way to change a value: the same set was refused with ECAT_E_BUSY above.
  EXPECT_EQ(SRBManagerInfoSetProperty(registry_, a_, "MASTER_CONFIG", "Line2"), ECAT_S_OK);
  EXPECT_EQ(property(a_, "MASTER_CONFIG"), "Line2");
}

TEST(MasterInfo, PropertyExistsAnswersOneOrTheLookupsCode) {
  SRBMasterInfo* info = nullptr;
  ASSERT_EQ(SRBMasterInfoCreate(&info, 3), ECAT_S_OK);
  // A missing property answers with a failure code, so callers have to compare with 1 and not just
  // test for true.
  EXPECT_EQ(SRBMasterInfoPropertyExists(info, "A"), ECAT_E_FAIL);
  ASSERT_EQ(SRBMasterInfoSetProperty(info, "A", "1"), ECAT_S_OK);
  EXPECT_EQ(SRBMasterInfoPropertyExists(info, "A"), 1u);
  ASSERT_EQ(SRBMasterInfoBindResource(info, "R"), ECAT_S_OK);
  EXPECT_EQ(SRBMasterInfoResourceExists(info, "R"), 1);
  uint32_t id = 0;
  EXPECT_EQ(SRBMasterInfoGetChannelId(info, &id), ECAT_S_OK);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(SRBMasterInfoDestroy(info), ECAT_S_OK);  // frees the copies (ASan)
}

// ---- wrappers ---------------------------------------------------------------

TEST(Broker, ErrorsPassAndInformationBecomesZero) {
  // Results with bit 15 set pass unchanged and the rest become 0: 0x7FFF has the bit clear and
  // gives 0, while 0x8002 has it set and stays 0x8002.
  const struct {
    EcatResult registry;
    EcatResult wrapper;
  } cases[] = {{0, 0}, {1, 0}, {7, 0}, {0x7FFF, 0}, {0x8002, 0x8002}, {0x8003, 0x8003}, {0x803F, 0x803F}};
  for (const auto& c : cases) EXPECT_EQ(ravn::srb::broker_result(c.registry), c.wrapper) << c.registry;
}

TEST(Broker, CreateThenDestroyLeavesNothing) {
  EcatMasterSRB* srb = nullptr;
  ASSERT_EQ(EcatMasterSRBCreate(&srb), ECAT_S_OK);
  ASSERT_NE(srb, nullptr);
  ASSERT_NE(*srb, nullptr);
  int masters[2] = {};
  // These are not real objects. The casts work only while the wrappers use the pointer as a key
  // and do not read through it.
  auto* a = reinterpret_cast<tagEcatObject*>(&masters[0]);
  auto* b = reinterpret_cast<tagEcatObject*>(&masters[1]);
  EXPECT_EQ(EcatMasterSRBRegister(srb, a), ECAT_S_OK);
  EXPECT_EQ(EcatMasterSRBRegister(srb, a), ECAT_E_FAIL);
  EXPECT_EQ(EcatMasterSRBRegister(srb, b), ECAT_S_OK);
  EXPECT_EQ(EcatMasterSRBSetProperty(srb, a, "MASTER_CONFIG", "x"), ECAT_S_OK);
  EXPECT_EQ(EcatMasterSRBSetProperty(srb, a, "MASTER_CONFIG", "y"), ECAT_E_BUSY);
  // Exactly room for "x" and its NUL.
  char buffer[2] = {};
  EXPECT_EQ(EcatMasterSRBGetProperty(srb, a, "MASTER_CONFIG", buffer, sizeof(buffer)), ECAT_S_OK);
  EXPECT_STREQ(buffer, "x");
  EXPECT_EQ(EcatMasterSRBBind(srb, a, "NIC:ravn0"), ECAT_S_OK);
  EXPECT_EQ(EcatMasterSRBBind(srb, b, "NIC:ravn0"), ECAT_E_BUSY);
  EXPECT_EQ(EcatMasterSRBUnBind(srb, b, "NIC:ravn0"), ECAT_E_FAIL);
  EXPECT_EQ(EcatMasterSRBDeleteProperty(srb, a, "MASTER_CONFIG"), ECAT_S_OK);
  EXPECT_EQ(EcatMasterSRBUnregister(srb, b), ECAT_S_OK);
  // a still holds a property, a resource and its channel id: Destroy frees them.
  EXPECT_EQ(EcatMasterSRBDestroy(srb), ECAT_S_OK);
}

}  // namespace srb_registry_test
}  // namespace
