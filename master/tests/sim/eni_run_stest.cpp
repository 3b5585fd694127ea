// The eni_run example against the r5sim program serving the coupler fixture
// (its own slaves, or the ecatsim program's across a veth pair): its command
// line, its set-up failures and its two lines.
#include <gtest/gtest.h>
#include <sys/wait.h>


#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/frame.h"
#include "child_process.h"
#include "eni_run_report.h"
#include "support/dynamic_symbols.h"
#include "support/r5_exchange.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tshark.h"
#include "veth.h"

namespace ravn::test {
namespace {
namespace eni_run_stest {

const std::string kR5sim = R5SIM_PROGRAM;
const std::string kEniRun = ENI_RUN_PROGRAM;
const std::string kEcatsim = ECATSIM_PROGRAM;
const std::string kEni = std::string(RAVN_FIXTURES_DIR) + "/eni/coupler_dio.xml";

struct Outcome {
  int status;
  std::string output;
};

Outcome run(const std::vector<std::string>& args) {
  Child child(args);
  const int status = child.wait();
  return Outcome{status, child.output()};
}

class EniRun : public R5DriverTest {
 protected:
  void SetUp() override {
    R5DriverTest::SetUp();
    mem_ = dir_.file("mem");
    r5_ = std::make_unique<Child>(std::vector<std::string>{kR5sim, "--mem", mem_, "--slaves", kEni});
    ASSERT_TRUE(r5_->wait_for_output("\n")) << r5_->output();
  }
  void TearDown() override {
    r5_.reset();
    R5DriverTest::TearDown();
  }
  TempDir dir_;
  std::string mem_;
  std::unique_ptr<Child> r5_;
  ScopedEnv ini_{"ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n"};
  std::unique_ptr<ScopedEnv> korax_mem_;
  ScopedEnv& mem_env() {
    korax_mem_ = std::make_unique<ScopedEnv>("KORAX_MEM", mem_.c_str());
    return *korax_mem_;
  }
};

TEST_F(EniRun, ABadOrMissingOptionExits64WithTheUsageLine) {
  const std::vector<std::vector<std::string>> cases = {
      {kEniRun},
      {kEniRun, "--adapter", "ravn0"},
      {kEniRun, "--eni", kEni, "--cycles"},
      {kEniRun, "--eni", kEni, "--cycles", "x"},
      {kEniRun, "--eni", kEni, "--cycle-us", "-1"},
      {kEniRun, "--eni", kEni, "--speed", "1"},
  };
  for (const auto& args : cases) {
    const Outcome r = run(args);
    ASSERT_TRUE(WIFEXITED(r.status)) << args.size();
    EXPECT_EQ(WEXITSTATUS(r.status), 64) << r.output;
    EXPECT_NE(r.output.find("usage: eni_run --eni FILE [--adapter NAME] [--cycle-us N] [--cycles N]"),
              std::string::npos)
        << r.output;
  }
}

// Unset, the driver would map the machine's own memory: refused before any step.
TEST_F(EniRun, WithoutKoraxMemRefusesAtOnce) {
  ScopedEnv unset("KORAX_MEM", nullptr);
  const Outcome r = run({kEniRun, "--eni", kEni, "--cycles", "10"});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 3) << r.output;
  EXPECT_EQ(r.output,
            "eni_run: KORAX_MEM is not set: on the card set it to \"/dev/mem\", on a PC to the file r5sim --mem "
            "serves\n");
  const Outcome help = run({kEniRun, "--help"});
  ASSERT_TRUE(WIFEXITED(help.status));
  EXPECT_EQ(WEXITSTATUS(help.status), 0);
  for (const char* word : {"KORAX_MEM", "ECAT_MASTER_INI_FILE", "exit status:"})
    EXPECT_NE(help.output.find(word), std::string::npos) << word;
}

TEST_F(EniRun, AMissingEniExits3NamingTheFile) {
  mem_env();
  const std::string missing = dir_.file("absent.xml");
  const Outcome r = run({kEniRun, "--eni", missing, "--cycles", "10"});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 3) << r.output;
  EXPECT_NE(r.output.find("load failed: 0x"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(missing), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("state:"), std::string::npos) << "no report lines after a failed set-up";
}

TEST_F(EniRun, AMissingIniSourceExits3NamingTheVariable) {
  mem_env();
  const std::string missing = dir_.file("absent.ini");
  ScopedEnv ini("ECAT_MASTER_INI_FILE", missing.c_str());
  const Outcome r = run({kEniRun, "--eni", kEni, "--cycles", "10"});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 3) << r.output;
  EXPECT_NE(r.output.find("create master failed: 0x8050"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("ECAT_MASTER_INI_FILE=" + missing), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("state:"), std::string::npos) << r.output;
}

// An ENI for other slaves than the segment has: OP is not reached, and the
// run says why before its two lines.
TEST_F(EniRun, OpNotReachedNamesEachSlavesStateAndTheMastersErrors) {
  mem_env();
  const Outcome r = run({kEniRun, "--eni", std::string(RAVN_FIXTURES_DIR) + "/eni/dc_branch.xml", "--cycles", "10"});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
  EXPECT_NE(r.output.find("eni_run: OP not reached within 10 s; master state "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("  slave 0 ("), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("the master's "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("state: "), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("state: OP "), std::string::npos) << r.output;
  // One story: the summary's state is the one standard error named, and its
  // count of slaves outside OP is the number of slave lines not in OP.
  auto word_after = [&](const std::string& key) {
    const size_t at = r.output.find(key);
    if (at == std::string::npos) return std::string("(none)");
    const size_t from = at + key.size();
    return r.output.substr(from, r.output.find_first_of(" \n;", from) - from);
  };
  EXPECT_EQ(word_after("\nstate: "), word_after("; master state ")) << r.output;
  size_t outside = 0;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("  slave ", 0) == 0 && line.find(": state OP") == std::string::npos) ++outside;
  EXPECT_NE(outside, 0u) << r.output;
  EXPECT_EQ(word_after("slaves outside OP: "), std::to_string(outside)) << r.output;
}

// A configuration refused in verification names the element that failed.
TEST_F(EniRun, ARefusedEniNamesTheElementThatFailed) {
  mem_env();
  std::ifstream in(kEni, std::ios::binary);
  std::string eni{std::istreambuf_iterator<char>(in), {}};
  const std::string pdo = "<Pdo>#x1600</Pdo>";
  ASSERT_NE(eni.find(pdo), std::string::npos);
  eni.replace(eni.find(pdo), pdo.size(), "<Pdo>#x1234</Pdo>");
  const std::string path = dir_.file("unknown_pdo.xml");
  std::ofstream(path, std::ios::binary) << eni;
  const Outcome r = run({kEniRun, "--eni", path, "--cycles", "10"});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 3) << r.output;
  EXPECT_NE(r.output.find("load failed: 0x802B"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Invalid configuration. Sync manager 2 of the slave 'Term 2 (EL2004)' assigns the PDO "
                          "0x1234, which the slave does not describe"),
            std::string::npos)
      << r.output;
}

// A KORAX_MEM file that is missing is named with the reason.
TEST_F(EniRun, AKoraxMemFileThatIsMissingIsNamed) {
  const std::string missing = dir_.file("no-mem");
  ScopedEnv korax_mem("KORAX_MEM", missing.c_str());
  const Outcome r = run({kEniRun, "--eni", kEni, "--cycles", "10"});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 3) << r.output;
  EXPECT_NE(r.output.find("(KORAX_MEM=" + missing + ": No such file or directory)"), std::string::npos)
      << r.output;
}

// An adapter name the card has none of is named, not blamed on the R5 core.
TEST_F(EniRun, AnUnknownAdapterIsNamed) {
  const std::string missing = dir_.file("no-mem");
  ScopedEnv korax_mem("KORAX_MEM", missing.c_str());
  const Outcome r = run({kEniRun, "--eni", kEni, "--adapter", "eth9", "--cycles", "10"});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 3) << r.output;
  EXPECT_NE(r.output.find("no adapter \"eth9\""), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("is r5sim"), std::string::npos) << r.output;
}

// The report lines and the exit code of a run of `cycles` counted cycles.
// The worker's scan and the state machine take the line to OP; the cycles
// are counted from there.
void expect_report(const Outcome& r, int cycles = 200) { expect_eni_run_report(r.status, r.output, cycles); }

TEST_F(EniRun, RunsTheCountedCyclesAndReportsStateAndCounters) {
  mem_env();
  const Outcome r = run({kEniRun, "--eni", kEni, "--cycles", "200"});
  if (r.output.find("load failed: 0x8004") != std::string::npos) GTEST_SKIP() << "no ENI loader in this build";
  expect_report(r);
}

// The README's line fixture, served from the same file, reaches OP.
TEST_F(EniRun, TheSegmentLineFixtureReachesOpAgainstItsOwnSlaves) {
  const std::string line = std::string(RAVN_FIXTURES_DIR) + "/slaves/segment_line.xml";
  const std::string mem = dir_.file("line-mem");
  Child r5({kR5sim, "--mem", mem, "--slaves", line});
  ASSERT_TRUE(r5.wait_for_output("\n")) << r5.output();
  ScopedEnv korax_mem("KORAX_MEM", mem.c_str());
  expect_report(run({kEniRun, "--eni", line, "--cycles", "200"}));
}

// ENIs served as their own slaves (as ecatsim serves an ENI) reach OP with
// every slave and, in one of a few short runs, with no counter moved: a
// counter that moves at every start-up fails all of them, a loaded machine
// only some. A run whose counters moved must name lost frames or a watchdog
// drop-out as their cause (under a load of 30 about one run in six does).
TEST_F(EniRun, FixtureEnisServedFromThemselvesEndWithStatusZero) {
  for (const char* name : {"coe_dc", "dc_branch", "aoe_soe", "main_road"}) {
    SCOPED_TRACE(name);
    const std::string eni = std::string(RAVN_FIXTURES_DIR) + "/eni/" + name + ".xml";
    const std::string mem = dir_.file(std::string(name) + "-mem");
    Child r5({kR5sim, "--mem", mem, "--slaves", eni});
    ASSERT_TRUE(r5.wait_for_output("\n")) << r5.output();
    ScopedEnv korax_mem("KORAX_MEM", mem.c_str());
    Outcome r{};
    for (int attempt = 0; attempt < 8; ++attempt) {
      r = run({kEniRun, "--eni", eni, "--cycles", "20"});
      expect_eni_run_report(r.status, r.output, 20);
      if (HasFailure() || WEXITSTATUS(r.status) == 0) break;
    }
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
  }
}

// A slave that refuses SAFEOP to OP stays behind while the others go on: the
// master reaches OP by them, no recovery takes the refusing slave along, and
// the run ends in OP with it outside.
TEST_F(EniRun, OpWithASlaveThatRefusesOpExits4) {
  std::ifstream in(std::string(RAVN_FIXTURES_DIR) + "/slaves/dc_branch.json", std::ios::binary);
  std::string slaves{std::istreambuf_iterator<char>(in), {}};
  const std::string last = "{\"name\": \"Term 5 (IO16 DC)\",";
  const size_t at = slaves.find(last);
  ASSERT_NE(at, std::string::npos);
  slaves.insert(at + last.size(), R"( "application": {"refuse": {"transition": "SO", "code": 30}},)");
  const std::string path = dir_.file("refusing.json");
  std::ofstream(path, std::ios::binary) << slaves;
  const std::string mem = dir_.file("refusing-mem");
  Child r5({kR5sim, "--mem", mem, "--slaves", path});
  ASSERT_TRUE(r5.wait_for_output("\n")) << r5.output();
  ASSERT_NE(r5.output().find("with 5 slaves"), std::string::npos) << r5.output();
  ScopedEnv korax_mem("KORAX_MEM", mem.c_str());

  // A loaded machine may stall the cycles long enough for the slaves'
  // watchdogs; that run counts its lost frames (exit 2, or exit 4 with the
  // watchdogs' slaves outside too) and says nothing of the refusal.
  Outcome r{};
  for (int attempt = 0; attempt < 5; ++attempt) {
    r = run({kEniRun, "--eni", std::string(RAVN_FIXTURES_DIR) + "/eni/dc_branch.xml", "--cycles", "100"});
    const bool lost = r.output.find(" send-errors: ") != std::string::npos &&
                      r.output.find(" send-errors: 0 receive-errors: 0 ") == std::string::npos;
    if (!WIFEXITED(r.status) || (WEXITSTATUS(r.status) != 2 && !lost)) break;
  }
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_EQ(WEXITSTATUS(r.status), 4) << r.output;
  EXPECT_NE(r.output.find("state: OP requested: OP\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("cycles: 100 "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("slaves outside OP: 1\n"), std::string::npos) << r.output;
  // Standard error names the slave left behind and why.
  EXPECT_NE(r.output.find("eni_run: the master reports OP, slaves outside OP: 1\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("state SAFEOP with error, AL status code 0x001E"), std::string::npos) << r.output;
}

// The default 1000 cycles, once on the master's own thread and once in the
// program's thread.
TEST_F(EniRun, RunsTheDefaultCyclesOnTheMastersThreadAndOnItsOwn) {
  mem_env();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{kEniRun, "--eni", kEni}, std::vector<std::string>{kEniRun, "--eni", kEni, "--cycle-us", "0"}}) {
    SCOPED_TRACE(args.size() == 3 ? "master's thread" : "--cycle-us 0");
    expect_report(run(args), 1000);
  }
}

// The example needs nothing of the library but the card API (and the
// library's teardown, declared with it).
TEST(EniRunSymbols, OnlyCardApiNamesComeFromTheLibrary) {
  const std::set<std::string> library = dynamic_symbols(RAVN_MASTER_LIBRARY, "--defined-only");
  const std::set<std::string> wanted = dynamic_symbols(kEniRun, "--undefined-only");
  ASSERT_FALSE(library.empty());
  ASSERT_FALSE(wanted.empty());
  std::set<std::string> api{"EcatMqelDestroy"};
  for (std::span<const ravn::api::Row> family : ravn::api::kFamilies)
    for (const ravn::api::Row& row : family) api.insert(row.name);
  size_t used = 0;
  for (const std::string& name : wanted) {
    if (library.count(name) == 0) continue;
    ++used;
    EXPECT_EQ(api.count(name), 1u) << name << " is not a card-API name";
  }
  EXPECT_GT(used, 10u);
}

// r5sim on one end of a veth pair, the ecatsim program serving the fixture's
// slaves on the other, both in a network namespace of the test's own (it
// vanishes with the process: nothing is sent on an interface the test did
// not create).
class EniRunOnVeth : public R5DriverTest {
 protected:
  void SetUp() override {
    R5DriverTest::SetUp();
    std::string why;
    const VethOutcome veth = make_veth_pair("ravna", "ravnb", &why);
    if (veth == VethOutcome::skip) GTEST_SKIP() << why;
    ASSERT_EQ(veth, VethOutcome::made) << why;
    slaves_ = std::make_unique<Child>(
        std::vector<std::string>{kEcatsim, "--iface", "ravnb", "--slaves", kEni, "--pcap", capture_});
    ASSERT_TRUE(slaves_->wait_for_output("\n")) << slaves_->output();
    ASSERT_EQ(slaves_->output().rfind("ecatsim: serving", 0), 0u) << slaves_->output();
    r5_ = std::make_unique<Child>(std::vector<std::string>{kR5sim, "--mem", mem_, "--iface", "ravna"});
    ASSERT_TRUE(r5_->wait_for_output("\n")) << r5_->output();
  }
  void TearDown() override {
    r5_.reset();
    slaves_.reset();
    R5DriverTest::TearDown();
  }
  TempDir dir_;
  std::string mem_ = dir_.file("mem");
  std::string capture_ = dir_.file("slaves.pcap");
  std::unique_ptr<Child> slaves_;
  std::unique_ptr<Child> r5_;
  ScopedEnv ini_{"ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n"};
};

TEST_F(EniRunOnVeth, RunsAgainstTheSlavesOfTheEcatsimProgram) {
  ScopedEnv korax_mem("KORAX_MEM", mem_.c_str());
  const Outcome r = run({kEniRun, "--eni", kEni, "--cycles", "200"});
  expect_report(r);
  slaves_->signal(SIGTERM);
  const int status = slaves_->wait();
  ASSERT_TRUE(WIFEXITED(status)) << slaves_->output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << slaves_->output();
  // A master that stays in INIT sends no frame; once it leaves INIT its
  // frames must have crossed the pair to the slaves.
  if (r.output.find("state: INIT ") != std::string::npos) return;
  RAVN_REQUIRE_TSHARK();
  EXPECT_EQ(tshark_unhealthy(capture_), "");
  size_t ethercat = 0;
  for (const auto& row : tshark_fields(capture_, {"eth.type"}))
    if (!row.empty() && row[0] == "0x88a4") ++ethercat;
  EXPECT_GE(ethercat, 100u) << "frames the slaves saw";
}

}  // namespace eni_run_stest
}  // namespace
}  // namespace ravn::test
