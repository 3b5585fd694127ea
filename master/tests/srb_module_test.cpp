// The SRB module through the library: every master is registered with its
// names, and binds an adapter as a master's connect will, through its object.
#include <gtest/gtest.h>

#include <string>

#include "support/library.h"
#include "srb/srb.h"
#include "srb/srb_internal.h"

namespace {
namespace srb_module_test {

// Drives resource binding through real master objects. The fixture starts the library from this
// ini text, creates two masters and finds the registry holder through the parent object of the
// first. Binds and releases then go through the callbacks on a master's object, while properties
// are read through the holder with the same object as key, so both routes have to meet in one
// registry. The last test works without the fixture because it checks the library's start and
// teardown results itself.
constexpr char kIni[] =
    "[QELMaster]\nDefaultFolder=/tmp/ravn-srb\n"
    "[Line2]\nMasterLibraryName=libline2.so\n";

class SrbModule : public ravn::test::LibraryTest {
 protected:
  void SetUp() override {
    init(kIni);
    first_ = create("QELMaster");
    second_ = create("Line2");
    ASSERT_NE(first_, nullptr);
    ASSERT_NE(second_, nullptr);
    // The holder is looked up from a master's parent object, so this step needs a created master.
    tagEcatObject* creator = nullptr;
    ASSERT_EQ(EcatObjectGetParentObject(object(first_), &creator), ECAT_S_OK);
    srb_ = ravn::srb::module_holder(creator);
    ASSERT_NE(srb_, nullptr);
  }

  static tagEcatObject* object(void* hMaster) { return static_cast<tagEcatObject*>(hMaster); }

  static EcatResult bind(void* hMaster, const char* name) {
    return ravn::object_call_first<ECAT_CB_SRB_BIND>(object(hMaster), name);
  }
  static EcatResult release(void* hMaster, const char* name) {
    return ravn::object_call_first<ECAT_CB_SRB_RELEASE>(object(hMaster), name);
  }

  // A failure becomes text such as "<n>", with n the decimal code, so a comparison with the
  // expected string also shows why the read failed.
  std::string property(void* hMaster, const char* name) {
    char buffer[256] = {};
    const EcatResult r = EcatMasterSRBGetProperty(srb_, object(hMaster), name, buffer, sizeof(buffer));
    return r == ECAT_S_OK ? std::string(buffer) : "<" + std::to_string(r) + ">";
  }

  void* first_ = nullptr;
  void* second_ = nullptr;
  // Points at the registry handle: the wrappers take srb_, the SRBManagerInfo functions take
  // *srb_. The fixture only borrows it and never destroys it.
  EcatMasterSRB* srb_ = nullptr;
};

TEST_F(SrbModule, EveryMasterPublishesChannelConfigurationAndLibrary) {
  EXPECT_EQ(property(first_, SRB_PROPERTY_CHANNEL_ID), "0");
  EXPECT_EQ(property(first_, SRB_PROPERTY_MASTER_CONFIG), "QELMaster");
  // The first section sets no MasterLibraryName, so this is the default; Line2 sets its own.
  EXPECT_EQ(property(first_, SRB_PROPERTY_MASTER_LIBRARY), "libravn.so");
  EXPECT_EQ(property(second_, SRB_PROPERTY_CHANNEL_ID), "0");
  EXPECT_EQ(property(second_, SRB_PROPERTY_MASTER_CONFIG), "Line2");
  EXPECT_EQ(property(second_, SRB_PROPERTY_MASTER_LIBRARY), "libline2.so");

  // sizeof counts the NUL, so "QELMaster" needs 10 bytes and this buffer has 9. The read is
  // refused instead of cut short.
  char short_by_one[sizeof("QELMaster") - 1] = {};
  EXPECT_EQ(EcatMasterSRBGetProperty(srb_, object(first_), SRB_PROPERTY_MASTER_CONFIG, short_by_one,
                                     sizeof(short_by_one)),
            ECAT_E_INVALIDARG);
}

TEST_F(SrbModule, OnlyOneMasterHoldsAnAdapterUntilItReleasesIt) {
  EXPECT_EQ(bind(first_, "NIC:ravn0"), ECAT_S_OK);
  EXPECT_EQ(bind(second_, "NIC:ravn0"), ECAT_E_BUSY);
  // Binds are not counted: the holder is refused as well, and its single release below frees the
  // name.
  EXPECT_EQ(bind(first_, "NIC:ravn0"), ECAT_E_BUSY);
  EXPECT_EQ(bind(second_, "NIC:ravn1"), ECAT_S_OK) << "another adapter is free";
  EXPECT_EQ(release(second_, "NIC:ravn0"), ECAT_E_FAIL) << "not its own";
  EXPECT_EQ(release(first_, "NIC:ravn0"), ECAT_S_OK);
  EXPECT_EQ(bind(second_, "NIC:ravn0"), ECAT_S_OK);
}

TEST_F(SrbModule, DestroyingTheHolderFreesItsResources) {
  ASSERT_EQ(bind(first_, "NIC:ravn0"), ECAT_S_OK);
  ASSERT_EQ(bind(first_, "DCAdjustment"), ECAT_S_OK);
  ASSERT_EQ(EcatMasterCreatorDeleteMaster(nullptr, first_), ECAT_S_OK);
  EXPECT_EQ(bind(second_, "NIC:ravn0"), ECAT_S_OK);
  EXPECT_EQ(bind(second_, "DCAdjustment"), ECAT_S_OK);
  // One master left shows that the delete removed the registration too, not just the two binds.
  uint32_t count = 0;
  EXPECT_EQ(SRBManagerInfoGetMastersCount(*srb_, &count), ECAT_S_OK);
  EXPECT_EQ(count, 1u);
}

TEST_F(SrbModule, AMasterMadeAfterADeleteIsRegisteredAfresh) {
  ASSERT_EQ(EcatMasterCreatorDeleteMaster(nullptr, second_), ECAT_S_OK);
  void* again = create("Line2");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(property(again, SRB_PROPERTY_MASTER_LIBRARY), "libline2.so");
  EXPECT_EQ(bind(again, "NIC:ravn0"), ECAT_S_OK);
}

TEST(SrbModuleLifetime, TheRegistryLivesFromLibraryStartToTeardown) {
  ASSERT_EQ(EcatMqelInit(ravn::test::embedded(kIni).c_str()), ECAT_S_OK);
  void* h = nullptr;
  ASSERT_EQ(EcatMasterCreatorCreateMaster(nullptr, nullptr, &h, nullptr), ECAT_S_OK);
  tagEcatObject* creator = nullptr;
  ASSERT_EQ(EcatObjectGetParentObject(static_cast<tagEcatObject*>(h), &creator), ECAT_S_OK);
  EXPECT_NE(ravn::srb::module_holder(creator), nullptr);
  ASSERT_EQ(ravn::object_call_first<ECAT_CB_SRB_BIND>(static_cast<tagEcatObject*>(h), "NIC:ravn0"), ECAT_S_OK);
  // Teardown with a master that still holds a resource leaves nothing (ASan).
  EXPECT_EQ(EcatMqelDestroy(), ECAT_S_OK);
}

}  // namespace srb_module_test
}  // namespace
