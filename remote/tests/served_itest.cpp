// The served card functions through the call runner, without a network, on the simulated
// card in the test process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ravn/mivo.h"
#include "ravnsim/board_side.h"
#include "served.h"
#include "support/board_env.h"
#include "support/channel_env.h"
#include "tcp_server.h"
#include "tulp/helper_file_transfer.h"
#include "tulp_test_util.h"
#include "tulp_wire_values.h"
#include "workdir.h"

namespace {
namespace served_itest {

namespace fs = std::filesystem;
using namespace ravnsim::card;
using testing::HasSubstr;

// Widened to the 64-bit type that result() returns, so both sides of each comparison have the same
// signedness and width.
constexpr int64_t kInvalid = MIVO_E_INVALID_ARG;

// What one served call gave back. values[0] is the function's own return code and its outputs
// follow in order. When the call threw, error holds the text and values stays empty.
struct call_result {
  std::vector<wire::value> values;
  std::string error;  // "" when the call succeeded
};

// A connection of the server, its card and a program directory of its own.
struct served_env {
  // Declared before conn, so it is destroyed after it. A connection may hold an open handle on
  // this card, and the handle has to go first.
  chantest::channel_env card;
  tulp_connect_user_data_item_array conn;
  fs::path program_dir;

  served_env() {
    char pattern[] = "/tmp/mivo-served-XXXXXX";
    // mkdtemp writes the generated name into the array it is given, so the pattern has to be a
    // writable local and not a string literal.
    program_dir = mkdtemp(pattern);
    mivo_workdir::set_program_dir_override(program_dir.string());
  }
  ~served_env() {
    conn.reset(nullptr);  // closes the handle before the card goes
    mivo_workdir::set_program_dir_override("");
    // The overload with an error code does not throw on a failed removal. An exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(program_dir, ec);
  }
  // Kept apart from the constructor so that a test can alter the board list first. It has to run
  // before open(), which needs a card to find.
  void start(std::vector<ravnsim::board_spec> boards = boardtest::boards(1)) {
    card_options opt;
    opt.boards = std::move(boards);
    card.start(std::move(opt));
  }

  // Runs one encoded request the way a connection would: decode from the bytes, look the name up
  // with mivo_served_lookup, run it, and parse the encoded answer. State such as the handle and
  // the buffer lives in conn's context, so it carries over from one call to the next.
  call_result call(const std::string &request) {
    // Exactly sized, as the server's buffers are.
    std::unique_ptr<char[]> exact(new char[request.size()]);
    std::memcpy(exact.get(), request.data(), request.size());
    tulp::json_decode d(exact.get(), exact.get() + request.size());
    std::ostringstream out;
    tulp::json_encode enc(out, tulp::json_encode::binjson);
    tulp::reflect_context &ctx = conn.context();
    call_result r;
    // Capture has to be ended before it can be started again. Catching the exception inside the
    // function makes sure the matching GetCapturedStdout below is reached after a failed call too.
    testing::internal::CaptureStdout();
    try {
      tulp::run_call(d, ctx, enc, mivo_served_lookup, nullptr);
      r.values = wire::parse_list(out.str());
    } catch (const std::exception &e) {
      // A failed decode, an unknown function and a failed allocation arrive here as exceptions.
      // Tests match on this text, whereas an error code from the card function itself comes back
      // as values[0].
      std::ostringstream text;
      text << tulp::format_exception{e};
      r.error = text.str();
    }
    // Appended and not replaced, so a test that looks for the output of one particular call has to
    // clear printed beforehand.
    printed += testing::internal::GetCapturedStdout();
    // The context outlives this call while the decoder and the encoder are locals. Clearing both
    // pointers keeps the context from referring to them afterwards.
    ctx.args = nullptr;
    ctx.result = nullptr;
    return r;
  }
  call_result call(const std::string &name, std::initializer_list<std::string> args) {
    return call(wire::request(name, args));
  }
  // The result of a call that must decode and run.
  int64_t result(const std::string &name, std::initializer_list<std::string> args) {
    // Reports a thrown error against the function's name, then returns the code. An empty answer
    // becomes 1, so that it cannot pass for the success code 0.
    const call_result r = call(name, args);
    EXPECT_EQ(r.error, "") << name;
    return r.values.empty() ? 1 : r.values[0].number;
  }
  int64_t open(uint32_t channel = 0) {
    return result("MIVO_Open", {wire::str("ecm=alias(0);"), wire::u(channel)});
  }
  // A reference to the path held in the connection's user data, so it shows what the last open
  // stored. The stored path ends in a slash, unlike base().
  std::string &workdir() {
    return conn.context()
        .user_data_get()
        .get<tulp::transfer_workdir_item>(tulp::transfer_workdir_slot)
        .path;
  }
  std::string base() const { return program_dir.string() + "/mivo_workdir"; }
  void put(const std::string &name, const fs::path &from) {
    fs::copy_file(from, fs::path(workdir()) / name, fs::copy_options::overwrite_existing);
  }
  // Needs an open handle, because the configuration must first be copied into the work directory,
  // the place MIVO_Init reads names from. The assertion returns from this helper alone; a calling
  // test goes on after the failure is recorded.
  void run_bus() {
    put("config_file", chantest::eni("main_road.xml"));
    ASSERT_EQ(result("MIVO_Init", {wire::str("config_file")}), 0) << printed;
  }

  std::string printed;
};

TEST(ServedCalls, BeforeOpenEveryFunctionAnswersInvalidArgument) {
  served_env env;
  env.start();
  using wire::str;
  using wire::u;
  // The arguments are already encoded and must fit the function's signature, since a wrong count
  // or type would end in a decoding error and not in the code under test. empty_bytes holds
  // indexes into the answer, where 0 is the return code: 1 is the first output, and 3 is the
  // record text of MIVO_Diagnose, behind the two status numbers.
  struct row {
    const char *name;
    std::vector<std::string> args;
    std::vector<size_t> empty_bytes;  // outputs that must be empty
  };
  const row rows[] = {
      {"MIVO_Close", {}, {}},
      {"MIVO_ProtocolType", {}, {}},
      {"MIVO_BoardGetInfo", {u(160)}, {1}},
      {"MIVO_Init", {str("config_file")}, {}},
      {"MIVO_Uninit", {}, {}},
      {"MIVO_LoadFirmware", {str("fireware.bin")}, {}},
      {"MIVO_Diagnose", {u(10)}, {3}},
      {"MIVO_HostGetInfo", {u(32)}, {1}},
      {"MIVO_HostGetStatus", {}, {}},
      {"MIVO_HostSetStatus", {u(1)}, {}},
      {"MIVO_IOInputRead", {u(1), u(64), u(0)}, {1}},
      {"MIVO_IOOutputWrite", {u(1), str("ab"), u(0)}, {}},
      {"MIVO_IOOutputRead", {u(1), u(64), u(0)}, {1}},
      {"MIVO_SlaveIOInputRead", {u(0), u(1), u(64), u(0)}, {1}},
      {"MIVO_SlaveIOOutputWrite", {u(0), u(1), str("ab"), u(0)}, {}},
      {"MIVO_SlaveIOOutputMaskWrite", {u(0), u(1), str("a"), str("ab"), u(0)}, {}},
      {"MIVO_SlaveIOOutputRead", {u(0), u(1), u(64), u(0)}, {1}},
      {"MIVO_SlaveGetInfo", {u(0), u(0), u(56)}, {1}},
      {"MIVO_SlaveGetStatus", {u(0)}, {}},
      {"MIVO_WatchDogConfig", {u(0), u(0), str("ab"), str("a")}, {}},
      {"MIVO_WatchDogEnable", {u(10)}, {}},
      {"MIVO_WatchDogClear", {}, {}},
      {"MIVO_MailboxRead", {u(1), str("abcdef"), u(4), u(100)}, {1}},
      {"MIVO_MailboxWrite", {u(1), str("abcdef"), str("ab"), u(100)}, {}},
      {"MIVO_MailboxQuery", {u(1), str("abcdef"), str("ab"), u(4), u(100)}, {1}},
      {"MIVO_FileDownload", {str("x"), str("wb"), str("ab")}, {}},
      {"MIVO_SlaveFixAddr2Index", {u(1001)}, {}},
      {"MIVO_IOPollSyncMode", {u(1)}, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string args;
    for (const auto &a : r.args) args += a;
    // Built by hand because the row keeps its arguments in a vector while the other overload takes
    // an initializer list. The byte 6 opens the argument list and the byte 7 closes it.
    const call_result c = env.call(wire::str(r.name) + "\x06" + args + "\x07");
    ASSERT_EQ(c.error, "");
    ASSERT_FALSE(c.values.empty());
    EXPECT_EQ(c.values[0].number, kInvalid);
    for (size_t i : r.empty_bytes) {
      // Guards the index on the next line; an answer with too few values then fails the test and
      // does not read past the vector.
      ASSERT_LT(i, c.values.size());
      EXPECT_EQ(c.values[i].bytes, "");
    }
  }
  // Outputs whose length the call fixes keep it.
  call_result c = env.call("MIVO_WatchDogQuery", {wire::u(0), wire::u(8)});
  // The return code, two numbers and two texts. Both texts keep the 8 bytes asked for, filled with
  // zeros, even though there is no handle to query.
  ASSERT_EQ(c.values.size(), 5u);
  EXPECT_EQ(c.values[0].number, kInvalid);
  EXPECT_EQ(c.values[3].bytes, std::string(8, '\0'));
  EXPECT_EQ(c.values[4].bytes, std::string(8, '\0'));
  c = env.call("MIVO_FileGetInfo", {wire::str("config.json")});
  EXPECT_EQ(c.values[1].bytes.size(), 56u);
  c = env.call("MIVO_FileUpload", {wire::str("config.json"), wire::u(0), wire::u(10)});
  EXPECT_EQ(c.values[0].number, kInvalid);
  // A failed upload answers the 10 bytes asked for. After a successful one the text is as long as
  // the data that was read, as FileUploadAnswersTheReturnedLength shows.
  EXPECT_EQ(c.values[1].bytes.size(), 10u);
}

TEST(ServedCalls, DecodingFailsBeforeTheCardIsTouched) {
  served_env env;
  env.start();
  EXPECT_THAT(env.call("MIVO_Open", {wire::str("ecm=alias(0);"), wire::u(0), wire::u(0), wire::u(0)}).error,
              HasSubstr("error"));
  // Four arguments were sent where the function takes two. A null handle proves that its body
  // never ran.
  EXPECT_EQ(mivo_handle_of(env.conn.context()).handle, nullptr);
  ASSERT_EQ(env.open(), 0);
  EXPECT_NE(env.call("MIVO_Close", {wire::u(1)}).error, "");
  EXPECT_NE(mivo_handle_of(env.conn.context()).handle, nullptr) << "nothing closed";
  EXPECT_EQ(env.result("MIVO_Close", {}), 0);
  // The second close finds no handle any more and answers like a call made before open.
  EXPECT_EQ(env.result("MIVO_Close", {}), kInvalid);
  EXPECT_THAT(env.call("__MIVO_Open", {}).error,
              HasSubstr("Key error: function '__MIVO_Open' not find!"));
  EXPECT_THAT(env.call("MIVO_InitEx", {}).error, HasSubstr("not find!"));
}

TEST(ServedCalls, OpenAcceptsOnlyTheLocalCardAndReplacesAHeldHandle) {
  served_env env;
  env.start();
  EXPECT_EQ(env.result("MIVO_Open", {wire::str("tcp_server=0"), wire::u(1)}), kInvalid);
  EXPECT_EQ(env.result("MIVO_Open", {wire::str("tcp=127.0.0.1:1;ecm=alias(0);"), wire::u(0)}),
            kInvalid);
  // This text passes the check for a local card, so the code comes from the local open, which has
  // no board with alias 7. That is why it differs from the two refusals above.
  EXPECT_EQ(env.result("MIVO_Open", {wire::str("ecm=alias(7);"), wire::u(0)}), 10080004);
  ASSERT_EQ(env.open(), 0);
  // Cyclic access starts the host library's swap thread; closing the handle ends it.
  ASSERT_EQ(env.result("MIVO_IOPollSyncMode", {wire::u(1)}), 0);
  // Drops what earlier calls printed, so the thread's exit message can only stem from the second
  // open closing the old handle.
  env.printed.clear();
  ASSERT_EQ(env.open(), 0);
  EXPECT_THAT(env.printed, HasSubstr("thread exit."));
  EXPECT_NE(mivo_handle_of(env.conn.context()).handle, nullptr);
  EXPECT_EQ(env.result("MIVO_HostGetStatus", {}), 0);
}

TEST(ServedCalls, TheBufferGrowsOnlyAndIsReused) {
  served_env env;
  env.start();
  // A reference into the connection's own record, so the checks below see each change without
  // fetching it again.
  const mivo_handle_t &r = mivo_handle_of(env.conn.context());
  EXPECT_EQ(r.capacity, 512u);
  ASSERT_EQ(env.open(), 0);
  // The return code does not matter here, as no bus is running. The request for 4096 bytes is
  // enough to make the buffer grow from its first 512.
  env.call("MIVO_IOInputRead", {wire::u(1), wire::u(4096), wire::u(0)});
  EXPECT_EQ(r.capacity, 4096u);
  const uint8_t *grown = r.buffer;
  env.call("MIVO_IOInputRead", {wire::u(1), wire::u(100), wire::u(0)});
  EXPECT_EQ(r.capacity, 4096u);
  EXPECT_EQ(r.buffer, grown);
  // Beyond the size limit the call fails as an allocation does; the record stays usable.
  EXPECT_THAT(env.call("MIVO_BoardGetInfo", {wire::u(mivo_served_size_limit + 1)}).error,
              HasSubstr("System error: Not more memory"));
  // The refused size must leave the old capacity standing. A record that stored the new size
  // before allocating would claim room it does not have.
  EXPECT_EQ(r.capacity, 4096u);
  EXPECT_THAT(env.call("MIVO_WatchDogQuery", {wire::u(0), wire::u(mivo_served_size_limit + 1)}).error,
              HasSubstr("Not more memory"));
  EXPECT_THAT(env.call("MIVO_FileUpload", {wire::str("config.json"), wire::u(0),
                                           wire::u(mivo_served_size_limit + 1)})
                  .error,
              HasSubstr("Not more memory"));
  // BoardGetInfo answers the full length asked for; bytes the card did not write are zero.
  const call_result info = env.call("MIVO_BoardGetInfo", {wire::u(160)});
  ASSERT_EQ(info.values[0].number, 0);
  ASSERT_EQ(info.values[1].bytes.size(), 160u);
  // The card fills 144 of the 160 bytes. The last 16 have to be cleared explicitly, because the
  // buffer is reused and could still hold data of an earlier call.
  EXPECT_EQ(info.values[1].bytes.substr(144), std::string(16, '\0'));
}

TEST(ServedCalls, DiagnoseAnswersWholeRecords) {
  served_env env;
  env.start();
  ASSERT_EQ(env.open(), 0);
  env.run_bus();
  call_result c = env.call("MIVO_Diagnose", {wire::u(10)});
  ASSERT_EQ(c.values.size(), 4u);
  EXPECT_EQ(c.values[0].number, 0);
  // Four slaves of 28 bytes each make 112, so the ten records asked for are cut down to those that
  // exist.
  EXPECT_EQ(c.values[3].bytes.size(), 112u);
  // A count far beyond the size limit is clamped, not refused.
  c = env.call("MIVO_Diagnose", {wire::u(0xFFFFFFFF)});
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.values[3].bytes.size(), 112u);
  // 4,294,967,295 records of 28 bytes would need about 120 GB and overflow a 32-bit product. The
  // count therefore has to be limited before the size is computed.
  EXPECT_LE(mivo_handle_of(env.conn.context()).capacity, mivo_served_size_limit);
}

TEST(ServedCalls, AFailedWatchDogQueryAnswersTwoZeroTextsOfSize) {
  served_env env;
  env.start();
  ASSERT_EQ(env.open(), 0);
  // Queued on the card's answer ring before the call, so the query picks up a failing answer
  // although the handle is open and valid.
  env.card.card_channel(0).inject(ring_id::high, chantest::answer(MAIL_CMD_PI_WATCHDOG_QUERY, 0x8003));
  const call_result c = env.call("MIVO_WatchDogQuery", {wire::u(0), wire::u(8)});
  ASSERT_EQ(c.values.size(), 5u);
  EXPECT_NE(c.values[0].number, 0);
  EXPECT_EQ(c.values[3].bytes, std::string(8, '\0'));
  EXPECT_EQ(c.values[4].bytes, std::string(8, '\0'));
}

TEST(ServedCalls, FileUploadAnswersTheReturnedLength) {
  served_env env;
  env.start();
  ASSERT_EQ(env.open(), 0);
  const call_result info = env.call("MIVO_FileGetInfo", {wire::str("config.json")});
  ASSERT_EQ(info.values[0].number, 0);
  uint32_t size = 0;
  // The size is the 32-bit word at byte 4 of the record. Copying it out avoids reading a number
  // through a pointer into character data that may not be aligned for it.
  std::memcpy(&size, info.values[1].bytes.data() + 4, 4);
  ASSERT_GT(size, 0u);
  // The file has to be shorter than the 1000 bytes requested below; otherwise a shortened answer
  // could not be told from a full one.
  ASSERT_LT(size, 1000u);
  const call_result c = env.call("MIVO_FileUpload", {wire::str("config.json"), wire::u(0), wire::u(1000)});
  EXPECT_EQ(c.values[0].number, 0);
  EXPECT_EQ(c.values[1].bytes.size(), size);
  EXPECT_THAT(c.values[1].bytes, HasSubstr("cycle_time"));
  // Compares two equal calls with each other and fixes no particular code, so what is checked is
  // that an empty download answers the same when repeated.
  EXPECT_EQ(env.result("MIVO_FileDownload", {wire::str("x.bin"), wire::str("wb"), wire::str("")}),
            env.result("MIVO_FileDownload", {wire::str("x.bin"), wire::str("wb"), wire::str("")}));
}

TEST(ServedCalls, InitAndFirmwareFilesStayInTheWorkDirectory) {
  served_env env;
  env.start();
  ASSERT_EQ(env.open(), 0);
  std::ofstream(env.program_dir / "outside.xml") << "<x/>";
  // The name of the link is plain and lies inside the directory; only its target is outside. A
  // check on the text of the name alone would let it through.
  fs::create_symlink(env.program_dir / "outside.xml", fs::path(env.workdir()) / "link.xml");
  // A parent step, an absolute path, a home path, the link, a path that climbs out after going
  // down, and an empty name. In "a/../../x" the first pair of dots cancels "a" and the second
  // leaves the directory.
  for (const char *name : {"../config_file", "/etc/passwd", "~/x", "link.xml", "a/../../x", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(env.result("MIVO_Init", {wire::str(name)}), kInvalid);
    EXPECT_EQ(env.result("MIVO_LoadFirmware", {wire::str(name)}), kInvalid);
  }
  // A missing file is the local call's to report.
  EXPECT_NE(env.result("MIVO_Init", {wire::str("missing.xml")}), kInvalid);
  // After all the refusals a proper file still initialises the bus, so none of them damaged the
  // handle or the connection.
  env.run_bus();
}

TEST(ServedProgress, Payloads) {
  // The fraction 0.37 travels as the bit pattern of a float inside a 32-bit word. File progress
  // below is a whole percentage instead: 512 of 2048 gives 25.
  EXPECT_EQ(mivo_init_progress_payload(37, 100), std::bit_cast<uint32_t>(0.37f));
  EXPECT_EQ(mivo_init_progress_payload(100, 100), std::bit_cast<uint32_t>(1.0f));
  EXPECT_EQ(mivo_file_progress_payload(512, 2048), 25u);
  // An empty file has a total of 0 and counts as complete, which also avoids dividing by zero.
  EXPECT_EQ(mivo_file_progress_payload(0, 0), 100u);
  EXPECT_EQ(mivo_file_progress_payload(0xFFFFFFFF, 0xFFFFFFFF), 100u) << "no wrap";
}

// ---- work directory ----------------------------------------------------------------------

// One card per process (the host library keeps its board list), so the rows share it and
// each gets a fresh connection and program directory.
TEST(ServedWorkdir, Table) {
  // before prepares the fresh program directory, result is the code expected from open, and made
  // tells whether the work directory must exist as a directory afterwards.
  struct row {
    const char *what;
    std::function<void(const fs::path &)> before;
    int64_t result;
    bool made;
  };
  const std::string leaf = "mivo_workdir/RAVN-PCIE-2CH_Alias0/0/";
  // A plain file at the leaf still gives 0, although no directory comes of it, while a plain file
  // in place of the base makes open answer -1. The loop checks that both cases store the path and
  // keep the handle.
  const row rows[] = {
      {"fresh", nullptr, 0, true},
      {"existing", [&](const fs::path &dir) { fs::create_directories(dir / leaf); }, 0, true},
      {"a file at the leaf",
       [&](const fs::path &dir) {
         fs::create_directories(dir / "mivo_workdir/RAVN-PCIE-2CH_Alias0");
         std::ofstream(dir / "mivo_workdir/RAVN-PCIE-2CH_Alias0/0") << "x";
       },
       0, false},
      {"a file at the base", [](const fs::path &dir) { std::ofstream(dir / "mivo_workdir") << "x"; },
       -1, false},
  };
  served_env env;
  env.start();
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // Closes the handle of the previous row before its directory is removed. The program directory
    // is then recreated under the same path, which the override still names.
    env.conn.reset(nullptr);
    fs::remove_all(env.program_dir);
    fs::create_directory(env.program_dir);
    if (r.before) r.before(env.program_dir);
    EXPECT_EQ(env.open(0), r.result);
    EXPECT_EQ(env.workdir(), env.program_dir.string() + "/" + leaf);
    EXPECT_EQ(fs::is_directory(env.workdir()), r.made);
    EXPECT_NE(mivo_handle_of(env.conn.context()).handle, nullptr) << "the handle stays open";
  }
  EXPECT_EQ(env.result("MIVO_HostGetStatus", {}), 0);
}

TEST(ServedWorkdir, SlashesInTheBoardNameStayInOneComponent) {
  served_env env;
  auto spec = boardtest::boards(1);
  spec[0].card_name = "A/B\\C";
  env.start(spec);
  EXPECT_EQ(env.open(0), 0);
  // The slash and the backslash each become an underscore. Left in place, a slash would split the
  // board name into two directory levels.
  EXPECT_EQ(env.workdir(), env.base() + "/A_B_C_Alias0/0/");
  EXPECT_TRUE(fs::is_directory(env.workdir()));
}

// The one rule for the served directory and for autorun, which looks in it.
TEST(ServedWorkdir, BoardComponentRule) {
  // Dots stay and separators and control characters turn into underscores, one for one. The suffix
  // is appended even to "..", giving ".._Alias3", which is an ordinary name and no longer the
  // parent directory.
  const std::pair<std::string, std::string> rows[] = {
      {"RAVN-PCIE-2CH", "RAVN-PCIE-2CH_Alias3"}, {"../x", ".._x_Alias3"},  {"..", ".._Alias3"},
      {"a\\b", "a_b_Alias3"},                   {"a\nb\x7F", "a_b__Alias3"}, {"", "_Alias3"},
  };
  for (const auto &[name, component] : rows)
    EXPECT_EQ(mivo_workdir::board_component(name, 3), component) << name;
}

TEST(ServedWorkdir, WithoutBoardInformationThePathIsTheBase) {
  served_env env;
  auto spec = boardtest::boards(1);
  spec[0].serial = "No123456";
  env.start(spec);
  // The failing answer waits on the low ring before open is called, so it meets the open's own
  // exchange with the card.
  env.card.card_channel(0).inject(ring_id::low, chantest::answer(MAIL_CMD_DNA_ID, 0x8003));
  EXPECT_EQ(env.open(), 0);
  EXPECT_EQ(env.workdir(), env.base() + "/");
  // The path falls back to the base with a slash added, but nothing is created on disk, and open
  // still reports success.
  EXPECT_FALSE(fs::exists(env.base()));
  EXPECT_EQ(env.result("MIVO_HostGetStatus", {}), 0);
}

TEST(ServedWorkdir, TheBaseIsBesideTheProgram) {
  // An empty override restores the real rule. No served_env is used here, since its constructor
  // would set an override again.
  mivo_workdir::set_program_dir_override("");
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(mivo_workdir::base(), exe.parent_path().string() + "/mivo_workdir");
}

}  // namespace served_itest
}  // namespace
