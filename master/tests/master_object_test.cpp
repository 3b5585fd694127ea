// Master objects and the master module: configuration names, the ids of a
// master object, and folders overridden by the master's own INI section.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ravn/master/error.h"
#include "support/library.h"
#include "support/temp_dir.h"

namespace {
namespace master_object_test {

using ravn::test::LibraryTest;
using ravn::test::TempDir;

// Creates master objects and checks the record behind them, either directly through
// EcatMasterObjectCreate or through the fixture, which first loads an INI text.
// ravn::object_module_data leads from an object to its record, and the record points back to the
// object. Names, folders and parameters are read from that record, while handlers and callback ids
// are looked up on the object itself. The direct tests destroy what they create.
TEST(MasterObject, NamesDefaultAndAreCutTo255Characters) {
  const std::string long_name(300, 'n');
  struct Row {
    const char* given;
    std::string expected;
  };
  // A null and an empty name both fall back to "QELMaster". The 300-character name keeps its first
  // 255 characters.
  const Row rows[] = {{nullptr, "QELMaster"}, {"", "QELMaster"}, {"Line2", "Line2"},
                      {long_name.c_str(), std::string(255, 'n')}};
  for (const Row& row : rows) {
    tagEcatObject* object = nullptr;
    ASSERT_EQ(EcatMasterObjectCreate(nullptr, row.given, EcatGetINIParams(), "/f/", "s", &object), ECAT_S_OK);
    tagEcatMaster* master = nullptr;
    ASSERT_EQ(ravn::object_module_data(object, ECAT_MODULE_MASTER, &master), ECAT_S_OK);
    EXPECT_EQ(master->object, object);
    EXPECT_EQ(std::string(master->configName), row.expected);
    EXPECT_STREQ(master->DefaultFolder, "/f/");
    EXPECT_STREQ(master->ShareName, "s");
    EXPECT_EQ(master->params, EcatGetINIParams());

    // The size counts the terminator: "Line2" needs 6 bytes, and offering 5 fails instead of
    // returning a shortened name.
    const auto needed = static_cast<uint32_t>(row.expected.size() + 1);
    std::string buffer(needed, '#');
    EXPECT_EQ(EcatMasterObjectGetConfigName(object, buffer.data(), needed), ECAT_S_OK);
    EXPECT_EQ(std::string(buffer.c_str()), row.expected);
    EXPECT_EQ(EcatMasterObjectGetConfigName(object, buffer.data(), needed - 1), ECAT_E_FAIL);
    EXPECT_EQ(EcatMasterObjectDestroy(object), ECAT_S_OK);
  }
}

TEST(MasterObject, RegistersItsLifeCycleIds) {
  tagEcatObject* object = nullptr;
  ASSERT_EQ(EcatMasterObjectCreate(nullptr, nullptr, nullptr, nullptr, nullptr, &object), ECAT_S_OK);
  for (EcatCallbackId id : {ECAT_CB_MASTER_CREATED_1, ECAT_CB_MASTER_CREATED_2, ECAT_CB_MASTER_CONFIGURE,
                            ECAT_CB_MASTER_DESTROYING, ECAT_CB_MASTER_DESTROY}) {
    // Starts at 0, so the check below passes only if the call itself writes 1.
    uint8_t registered = 0;
    EcatObjectIsCallbackRegistered(object, id, &registered);
    EXPECT_EQ(registered, 1) << std::hex << id;
  }
  EXPECT_EQ(EcatMasterObjectDestroy(object), ECAT_S_OK);
}

TEST(MasterObject, DestroyWithoutARecordDestroysNothing) {
  tagEcatObject* bare = nullptr;
  // This object has no master record, so the master calls fail on it and leave it alive. The plain
  // EcatObjectDestroy at the end can therefore still succeed.
  ASSERT_EQ(EcatObjectCreate(nullptr, nullptr, &bare), ECAT_S_OK);
  EXPECT_EQ(EcatMasterObjectDestroy(bare), ECAT_E_FAIL);
  char name[16];
  EXPECT_EQ(EcatMasterObjectGetConfigName(bare, name, sizeof(name)), ECAT_E_FAIL);
  EXPECT_EQ(EcatObjectDestroy(bare), ECAT_S_OK);
}

using MasterFolders = LibraryTest;

TEST_F(MasterFolders, AMasterSectionOverridesTheGlobalFolders) {
  TempDir dir;
  // M1 sets both values, M2 only the share name, and M3 gets no section at all, so each falls back
  // to the global section by a different amount.
  init("[QELMaster]\nDefaultFolder=" + dir.path() + "/global\nShareName=gshare\n" +
       "[M1]\nDefaultFolder=" + dir.path() + "/m1\nShareName=s1\n" +
       "[M2]\nShareName=s2\n");
  tagEcatMaster* m1 = nullptr;
  tagEcatMaster* m2 = nullptr;
  tagEcatMaster* m3 = nullptr;
  tagEcatMaster* plain = nullptr;
  create("M1", &m1);
  create("M2", &m2);
  create("M3", &m3);
  create(nullptr, &plain);
  ASSERT_TRUE(m1 && m2 && m3 && plain);

  // The INI paths are written without a final slash; the stored folder gains one.
  EXPECT_EQ(std::string(m1->DefaultFolder), dir.path() + "/m1/");
  EXPECT_STREQ(m1->ShareName, "s1");
  EXPECT_EQ(std::string(m2->DefaultFolder), dir.path() + "/global/");
  EXPECT_STREQ(m2->ShareName, "s2");
  EXPECT_EQ(std::string(m3->DefaultFolder), dir.path() + "/global/");
  EXPECT_STREQ(m3->ShareName, "gshare");
  // A master created without a name takes the global section's name and so its folder too.
  EXPECT_STREQ(plain->configName, "QELMaster");
  EXPECT_EQ(std::string(plain->DefaultFolder), dir.path() + "/global/");
  EXPECT_EQ(m1->params, EcatGetINIParams());

  // The override is one master's: the global record keeps its folder.
  EXPECT_EQ(std::string(EcatGetINIParams()->DefaultFolder), dir.path() + "/global/");
}

TEST_F(MasterFolders, TheBindingHandlersAreGoneAfterCreation) {
  init("[QELMaster]\n");
  void* h = create("M1");
  auto* object = static_cast<tagEcatObject*>(h);
  // Every module binds once at creation and detaches its INI-time handlers.
  EXPECT_FALSE(ravn::object_has_handler(object, ECAT_CB_INI_BIND));
  EXPECT_FALSE(ravn::object_has_handler(object, ECAT_CB_INI_PARSED));
  EXPECT_TRUE(ravn::object_has_handler(object, ECAT_CB_MASTER_DESTROY));
}

}  // namespace master_object_test
}  // namespace
