// cardsimd with the master back-end, as a process: it refuses a KORAX_MEM
// that would map the machine's memory with one line, and with a stand-in file
// it serves board 0 channel 0 from the master back-end, the rest from the
// scripted one, from an owner-only INI in its folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "sim/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {
namespace cardsimd_master_itest {

using ravn::test::Child;
using ravn::test::ScopedEnv;
using ravn::test::TempDir;

std::string control(const std::string &dir, const std::string &board, const std::string &channel) {
  Child ctl({CARDSIMD_PATH, "ctl", dir, "bus", board, channel});
  ctl.wait();
  return ctl.output();
}

TEST(CardsimdMaster, RefusesAMemoryThatIsNotAStandInFile) {
  for (const char *mem : {static_cast<const char *>(nullptr), "", "/dev/mem", "/dev/null"}) {
    TempDir dir;
    ScopedEnv korax("KORAX_MEM", mem);
    Child d({CARDSIMD_PATH, "--dir", dir.path(), "--backend", "master"});
    const int status = d.wait();
    ASSERT_TRUE(WIFEXITED(status)) << d.output();
    EXPECT_EQ(WEXITSTATUS(status), 1) << d.output();
    EXPECT_EQ(d.output().find("KORAX_MEM"), 0u + std::string("cardsimd: ").size()) << d.output();
    EXPECT_EQ(d.output().find('\n'), d.output().size() - 1) << "one line: " << d.output();
  }
}

TEST(CardsimdMaster, RefusesAnUnknownBackEnd) {
  TempDir dir;
  Child d({CARDSIMD_PATH, "--dir", dir.path(), "--backend", "other"});
  const int status = d.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << d.output();
}

TEST(CardsimdMaster, ServesChannelZeroFromTheMaster) {
  TempDir dir;
  std::ofstream(dir.file("r5.mem")) << "";
  ScopedEnv korax("KORAX_MEM", dir.file("r5.mem").c_str());
  const std::string card = dir.file("card");
  Child d({CARDSIMD_PATH, "--dir", card, "--backend", "master", "--op-timeout", "5"});
  ASSERT_TRUE(d.wait_for_output("ready")) << d.output();
  EXPECT_NE(control(card, "0", "0").find("running=0 state=1 slaves=0"), std::string::npos);
  EXPECT_NE(control(card, "0", "0").find("backend=master cycles=0 missed=0"), std::string::npos);
  EXPECT_NE(control(card, "0", "1").find("backend=scripted"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((card + "/cardsimd.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  d.signal(SIGTERM);
  const int status = d.wait();
  ASSERT_TRUE(WIFEXITED(status)) << d.output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << d.output();
}

}  // namespace cardsimd_master_itest
}  // namespace
