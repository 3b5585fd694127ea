// The master back-end's process setup: the INI it writes, the library it
// starts from it, and the memory file the R5 driver may map.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "master_backend.h"
#include "ravn/master/api.h"
#include "support/temp_dir.h"

namespace ravnsim::card {
namespace {
namespace master_library_test {

TEST(MasterLibrary, KoraxMemMustNameAStandInFile) {
  ravn::test::TempDir dir;
  const std::string file = dir.file("r5.mem");
  std::ofstream(file) << "x";
  struct row {
    const char *value;
    bool refused;
  } rows[] = {
      {nullptr, true},          {"", true},
      {"/dev/mem", true},       {"/dev/../dev/./mem", true},
      {"/dev/null", true},      {file.c_str(), false},
      {"/nonexistent/ravn.mem", false},  // r5sim makes it; the driver's open answers for it
  };
  for (const row &r : rows) {
    const auto refusal = korax_mem_refusal(r.value);
    EXPECT_EQ(refusal.has_value(), r.refused) << (r.value ? r.value : "(unset)");
    if (refusal) {
      EXPECT_NE(refusal->find("KORAX_MEM"), std::string::npos) << *refusal;
    }
  }
}

TEST(MasterLibrary, TheIniNamesTheChannelsMasterAndFolder) {
  ravn::test::TempDir dir;
  const std::string ini = dir.file("cardsimd.ini");
  const std::string config = master_config_name(0, 0);
  std::string error;
  ASSERT_TRUE(write_master_ini(ini, config, dir.file("ch0"), "Threads.BasePriority=10", &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  uint32_t code = 0;
  auto library = master_library::start(ini, &code);
  ASSERT_TRUE(library) << std::hex << code;
  uint32_t count = 0;
  ASSERT_EQ(EcatMasterGetConfigurationsCount(&count), 0u);
  EXPECT_EQ(count, 1u);
  char name[64] = {};
  uint32_t length = sizeof name;
  ASSERT_EQ(EcatMasterGetConfigurationName(0, name, &length), 0u);
  EXPECT_EQ(std::string(name), config);
  char folder[256] = {};
  ASSERT_EQ(EcatMasterGetInitParameter(nullptr, config.c_str(), "DefaultFolder", 1, folder, sizeof folder), 0u);
  EXPECT_EQ(std::string(folder), dir.file("ch0") + "/");
  library.reset();
  // A file the library cannot open: no library, and the card API's code.
  EXPECT_EQ(master_library::start(dir.file("absent.ini"), &code), nullptr);
  EXPECT_EQ(code, 0x8050u);
}

TEST(MasterLibrary, AnIniThatCannotBeWrittenIsReported) {
  std::string error;
  EXPECT_FALSE(write_master_ini("/nonexistent/dir/cardsimd.ini", "B", "/tmp", "", &error));
  EXPECT_NE(error.find("/nonexistent/dir/cardsimd.ini"), std::string::npos) << error;
}

}  // namespace master_library_test
}  // namespace
}  // namespace ravnsim::card
