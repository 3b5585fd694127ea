// The sample server's helpers: their texts, and the master sequences' calls
// and progress lines with chosen failures. The master API calls they make
// are taken by the recording fakes below (the program is linked with
// --wrap for each of them).
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ravn/master/error.h"
#include "ravn/rpc/sample_server.h"

namespace {

// The wrappers pass answer() two texts: a short name that looks up the scripted result, and the
// full call with its arguments, which is recorded. A test can thus make "Connect" fail without
// spelling out the arguments, and still check them as "Connect(0,ravn0,-)".
struct Fake {
    std::map<std::string, EcatResult> results;  // by call name; 0 when absent
    uint8_t started = 0;
    // What the requested-state wrapper reports. The update cases leave it at 4, which is why they
    // expect "Request(4)" and the text "Safe-Operational".
    uint8_t requested = 4;
    std::vector<std::string> calls;

    // The call is recorded before its result is looked up, so a call that is told to fail still
    // appears in the list. find() is used because operator[] would add an entry for each name
    // asked about.
    EcatResult answer(const std::string& name, const std::string& call) {
        calls.push_back(call);
        const auto it = results.find(name);
        return it == results.end() ? ECAT_S_OK : it->second;
    }
};
// The wrappers are plain C functions with no way to receive a test's own object, so they share
// this one. It outlives each test and has to be reset before every sequence whose calls are
// compared.
Fake g_fake;

// Cuts each 16-bit unit down to one char, which is enough for the plain ASCII adapter names used
// here. A null pointer reads as "-" and an empty text as "", so the two can be told apart in a
// recorded call.
std::string narrow(const uint16_t* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char>(*text));
    return text == nullptr ? "-" : out;
}

}  // namespace

extern "C" {
EcatResult __wrap_EcatIsMasterStarted(void*, uint8_t* started) {
    const EcatResult r = g_fake.answer("IsStarted", "IsStarted");
    // A failing call leaves the caller's flag as it was, so a helper has to go by the result and
    // not by the flag.
    if (!ECAT_FAILED(r)) *started = g_fake.started;
    return r;
}
// A driver that is not null adds ",driver" to the recorded text. The expected calls in the tests
// have no such part, so they also check that the helpers pass a null driver.
EcatResult __wrap_EcatConnectMaster(void*, uint32_t mode, const uint16_t* adapter, const uint16_t* second,
                                    tagEcatDriver* driver) {
    return g_fake.answer("Connect", "Connect(" + std::to_string(mode) + "," + narrow(adapter) + "," +
                                        (second != nullptr ? narrow(second) : "-") + (driver ? ",driver)" : ")"));
}
EcatResult __wrap_EcatLoadConfigFromFileA(void*, const char* path) {
    return g_fake.answer("Load", std::string("Load(") + path + ")");
}
EcatResult __wrap_EcatSetAutoRecoveryTimeout(void*, uint32_t ms) {
    return g_fake.answer("AutoRecovery", "AutoRecovery(" + std::to_string(ms) + ")");
}
// Records cycle, subcycle and priority in that order. In "StartCyclic(1000,5000,83)" the first two
// come from params(); the 83 is not set there, so the tests pin it separately.
EcatResult __wrap_EcatStartCyclicOperation(void*, uint32_t cycle, uint32_t subcycle, uint32_t priority) {
    return g_fake.answer("StartCyclic", "StartCyclic(" + std::to_string(cycle) + "," + std::to_string(subcycle) +
                                            "," + std::to_string(priority) + ")");
}
EcatResult __wrap_EcatStopCyclicOperation(void*) { return g_fake.answer("StopCyclic", "StopCyclic"); }
EcatResult __wrap_EcatRequestMasterState(void*, uint8_t state) {
    return g_fake.answer("Request", "Request(" + std::to_string(state) + ")");
}
EcatResult __wrap_EcatGetMasterReqState(void*, uint8_t* state) {
    *state = 0x55;  // what a failing call may leave behind
    // The value written above is 85 in decimal. A helper that used it after a failure would record
    // "Request(85)", where the update test expects "Request(1)".
    const EcatResult r = g_fake.answer("GetReqState", "GetReqState");
    if (!ECAT_FAILED(r)) *state = g_fake.requested;
    return r;
}
EcatResult __wrap_EcatDisconnectMaster(void*) { return g_fake.answer("Disconnect", "Disconnect"); }
// This wrapper and the next three leave the output arguments untouched; the tests that use them
// compare results and recorded calls, not the values delivered.
EcatResult __wrap_EcatGetMasterVersion(uint32_t*, uint32_t*) { return g_fake.answer("Version", "Version"); }
EcatResult __wrap_EcatGetStatistics(void*, tagEcatStatistics*) { return g_fake.answer("Statistics", "Statistics"); }
EcatResult __wrap_EcatResetStatistics(void*) { return g_fake.answer("ResetStatistics", "ResetStatistics"); }
EcatResult __wrap_EcatSSGetSlaveCount(void*, uint16_t*) { return g_fake.answer("SlaveCount", "SlaveCount"); }
// One call both starts and stops the task, told apart by its flag: "StartTask(1,task)" and
// "StartTask(0,null)". The null name is replaced by a word because a std::string must not be built
// from a null pointer.
EcatResult __wrap_EcatMasterServerStartTask(void*, uint8_t start, const char* name) {
    return g_fake.answer("StartTask",
                         "StartTask(" + std::to_string(start) + "," + (name != nullptr ? name : "null") + ")");
}
}  // extern "C"

namespace {

// Made-up addresses that must not be dereferenced. They have to be non-null to get past the
// helpers' argument checks; the wrappers take the handle unnamed and do not record it.
void* const kMaster = reinterpret_cast<void*>(0x1000);
void* const kServer = reinterpret_cast<void*>(0x2000);

// A record that the helpers accept, with values that are easy to recognise in the recorded calls.
// Fields not set here keep the type's defaults, and the tests rely on these meaning mode 0 and no
// second adapter.
CEcatMasterServerParameters params() {
    CEcatMasterServerParameters p;
    p.configfile = "line.xml";
    p.cycletime = 1000;
    p.subcycletime = 5000;
    p.autorecoverytimeout = 100;
    p.netadapter = u"ravn0";
    return p;
}

struct Outcome {
    EcatResult result;
    std::string out;
};

// Runs one helper and returns its result with what it wrote to standard output. googletest allows
// one stdout capture at a time, so the calls passed in must not capture on their own, and
// captured() must not be nested.
Outcome captured(const std::function<EcatResult()>& call) {
    testing::internal::CaptureStdout();
    const EcatResult r = call();
    return {r, testing::internal::GetCapturedStdout()};
}

// For helpers that print to a stream they are given, so no capture of standard output is needed.
std::string written(const std::function<void(FILE*)>& print) {
    char* data = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&data, &size);
    print(stream);
    // open_memstream sets data and size reliably only after a flush or close, so the stream must
    // be closed before the text is built from them.
    std::fclose(stream);
    std::string text(data, size);
    // The buffer was allocated by the C library and belongs to the caller, so it is released with
    // free() after the copy into the string.
    std::free(data);
    return text;
}

class SampleHelpers : public testing::Test {
protected:
    // googletest calls this once before each test, not before each row of a table. Tests that loop
    // over cases therefore reset g_fake again inside the loop.
    void SetUp() override { g_fake = Fake{}; }
};

// ---- texts ---------------------------------------------------------------------------------

TEST(SampleHelpersTexts, UsageLetterForLetter) {
    std::string text = written([](FILE* f) { PrintUsage(f, "master_server"); });
    // The build time differs from build to build, so its shape is checked here and the rest of the
    // text is compared exactly. The day may begin with a space because __DATE__ pads a one-digit
    // day that way.
    const std::regex compiled("Compiled on: [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}, [0-9]{2}:[0-9]{2}:[0-9]{2}\n\n");
    std::smatch m;
    // Has to be an ASSERT: without a match there is no valid position to replace in the next step.
    ASSERT_TRUE(std::regex_search(text, m, compiled)) << text;
    // The match holds iterators into text, which the replacement may invalidate. Position and
    // length are read as arguments before the change, and m must not be used after it.
    text.replace(static_cast<size_t>(m.position(0)), static_cast<size_t>(m.length(0)), "Compiled on: <date>\n\n");
    EXPECT_EQ(text,
              "\nOriginal program name: pellwickserver\n"
              "Compiled on: <date>\n\n"
              "Usage:\n"
              "master_server  [paramspec1 ... paramspecN]\n"
              "where 'paramspec' is one or more of:\n"
              "    mode                - any from the list: 'kernelmode', 'usermode'. Default: usermode\n"
              "    daemon              - start application in daemon mode [yes/no]. Default: no\n"
              "    daemonlogfile       - path to daemon log file. Default: pellwick.log\n"
              "    serverport          - RPC Server port number in the range 1- 65535. Default: 5000\n"
              "    configfile          - path to ENI file. Default: test.xml\n"
              "    netadapter          - name of the main NIC. Default: rteth0\n"
              "    redundnetadapter    - name of the redundancy NIC.\n"
              "    cycletime           - cycle time of PDO update in microseconds. Default: 1000\n"
              "    subcycletime        - cycle time of Mailbox update in microseconds. Default: 5000\n"
              "    autorecoverytimeout - autorecovety timeout in milliseconds. Default: 100\n"
              "    start               - enable[yes]/disable[no] automatically start Master. Default: no\n"
              "    processtask         - path to process task\n"
              "    useoverudpmailbox   - enable[yes]/disable[no] mailbox over UDP. Default: yes\n"
              "    overudpport         - explicitly defines port to use by mailbox over UDP; if useoverudpmailbox "
              "is defined as false, then this parameter ignored\n"
              "    --help              - show this help\n"
              "\nexample:\nmaster_server  mode=usermode  configfile=test.xml  netadapter=rteth0\n\n");
}

TEST(SampleHelpersTexts, CommandsLetterForLetter) {
    // The whole text is compared, column spacing included, so a command that is added or reworded
    // has to be changed here as well.
    EXPECT_EQ(written(PrintCommands),
              "\nType one of the following commands:\n"
              "   help, h           -  print this help messages\n"
              "   exit, e           -  exit rpc server\n"
              "   info              -  print startup configuration\n"
              "   startrpc          -  start master server\n"
              "   stoprpc           -  stop master server\n"
              "   start             -  start master\n"
              "   stop              -  stop master\n"
              "   masterversion, mv -  print master version\n"
              "   printstat, ps     -  print statistic values of master\n"
              "   resetstat, rs     -  reset statistic values of master\n"
              "   loadnewconfig, lc -  load new master configuration from a file\n"
              "   slavecount, sc    -  print slave count\n"
              "   slaveinfo, si     -  print slave information\n"
              "   startpt           -  start ProcessTask of master\n"
              "   stoppt            -  stop ProcessTask of master\n"
              "   setsettings, ss   -  set settings: edit configfile, netadapter, redundnetadapter, cycletime, "
              "subcycletime and autorecoverytimeout parameters\n");
}

TEST(SampleHelpersTexts, StatisticsPrintLetterForLetter) {
    tagEcatStatistics s{};
    uint32_t* words = reinterpret_cast<uint32_t*>(&s);
    // Treats the record as a run of 32-bit words and gives each word 100 plus its index, so every
    // number in the output tells which word it came from: the first prints 100, the last one
    // printed has index 25 and prints 125. This works as long as every field is four bytes wide
    // with no padding; a field that is inserted or moved shifts the numbers after it.
    for (uint32_t i = 0; i < sizeof s / 4; ++i) words[i] = 100 + i;
    // The two jitters replace the fill values 112 and 116. Negative numbers show that they are
    // printed as signed; read as unsigned, -3 would come out as 4294967293.
    s.cycleJitterUs = -3;
    s.mailboxJitterUs = -7;
    // Permille to percent divides by ten: 5 / 10 gives the "0.50" below.
    s.cpuLoadPermille = 5;               // 0.5 %
    // 1312500 bytes are 10500000 bits per second, which is 10.5 % of 100000000.
    s.busLoadBytesPerSecond = 1312500;   // 10.5 % of 100 Mbit/s
    EXPECT_EQ(written([&](FILE* f) { print_statistics(f, s); }),
              "Statistics:\n"
              " Frames per second           : 100\n"
              " Rx packets                  : 101\n"
              " Tx packets                  : 102\n"
              " Rx bytes                    : 103\n"
              " Tx bytes                    : 104\n"
              " Rx errors                   : 105\n"
              " Tx errors                   : 106\n"
              " Rx dropped                  : 107\n"
              " Tx dropped                  : 108\n"
              " Multicast                   : 109\n"
              " Collisions                  : 110\n\n"
              " Average cycle time(us)      : 111\n"
              " Average cycle jitter(us)    : -3\n"
              " Minimum cycle time(us)      : 113\n"
              " Maximum cycle time(us)      : 114\n\n"
              " Average subcycle time(us)   : 115\n"
              " Average subcycle jitter(us) : -7\n"
              " Minimum subcycle time(us)   : 117\n"
              " Maximum subcycle time(us)   : 118\n\n"
              " Send errors                 : 119\n"
              " Receive errors              : 120\n"
              " Wrong WC                    : 121\n"
              " Parse errors                : 122\n\n"
              " CPU load (%)                : 0.50\n"
              " BUS load (%)                : 10.50\n"
              " Slave response time(us)     : 125\n");
}

TEST(SampleHelpersTexts, StateAndBooleanTexts) {
    // The values that have a name. All others, that is 5 to 7 and 9 to 255, must give "Invalid
    // state".
    const std::map<int, std::string> named = {{0, "Undefined"},        {1, "Init"},       {2, "Pre-Operational"},
                                              {3, "Bootstrap"},        {4, "Safe-Operational"},
                                              {8, "Operational"}};
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int state = 0; state < 256; ++state) {
        const auto it = named.find(state);
        EXPECT_STREQ(QELGetStateString(static_cast<uint8_t>(state)),
                     it != named.end() ? it->second.c_str() : "Invalid state")
            << state;
    }
    EXPECT_STREQ(QELGetBoolString(true), "Yes");
    EXPECT_STREQ(QELGetBoolString(false), "No");
}

TEST(SampleHelpersTexts, EveryCommandPassesTheFilter) {
    // The counter is wider than the 16-bit code for the same reason: it has to reach 0x10000 for
    // the loop to end. The ASSERT in the body stops at the first refused code, which avoids up to
    // 65536 messages.
    for (unsigned code = 0; code <= 0xFFFF; ++code)
        ASSERT_EQ(RPCCommandCallback(static_cast<unsigned short>(code)), 1) << code;
    // The assignment is a check at compile time: it no longer builds if the function's signature
    // and the server's filter type drift apart.
    EcatMasterServerCmdFilter filter = RPCCommandCallback;  // fits the server's filter
    EXPECT_EQ(filter(8), 1);
}

TEST(SampleHelpersTexts, CurrentTimeIsCtimeWithoutItsLineEnd) {
    // The clock may move on to the next second while the text is made. Taking the time before and
    // after and accepting either one keeps the test from failing at such a change.
    const time_t before = time(nullptr);
    const std::string text = GetCurrentTimeStr();
    const time_t after = time(nullptr);
    // ctime's fixed layout is weekday 3, month 3, day 2, time 8 and year 4 characters with four
    // spaces between them, 24 in all; the line end would be the 25th.
    ASSERT_EQ(text.size(), 24u) << text;
    // ctime_r needs room for at least 26 characters, counting the line end and the closing null.
    char expected[2][32];
    ctime_r(&before, expected[0]);
    ctime_r(&after, expected[1]);
    EXPECT_TRUE(text + "\n" == expected[0] || text + "\n" == expected[1]) << text;
}

// ---- QELStartMaster ------------------------------------------------------------------------

struct StartCase {
    const char* what;
    std::map<std::string, EcatResult> results;
    // Put into processtask before the call. When it is empty, no StartTask call and no line about
    // a task are expected.
    const char* task;
    EcatResult result;
    std::vector<std::string> calls;
    const char* out;
    // Expected masterStarted after the call. It is 1 from the moment the cyclic operation runs,
    // even if a later step fails: a refused OP request or task returns an error but leaves the
    // flag at 1.
    uint8_t started;
    // Expected processtask after the call. A task the server refuses is emptied, while a failure
    // before the task's turn, such as the OP request, leaves the name in place.
    const char* taskAfter;
};

// The calls of a full start without a process task, in the order they must be made. first() cuts
// its lists from this one, so a step added or moved here changes the counts in the cases below.
const std::vector<std::string> kStartCalls = {"IsStarted", "Connect(0,ravn0,-)", "Load(line.xml)", "AutoRecovery(100)",
                                              "StartCyclic(1000,5000,83)", "Request(8)"};
// Four lines for six calls: the started test and the auto-recovery timeout print nothing.
const char* const kStartLines =
    "Master connection: OK\nLoad configuration: OK\nStart cyclic operation: OK\nRequest master Operation state: OK\n";

// The first n calls of a full start, followed by the extra ones; n must not exceed the six in
// kStartCalls. A failing call is recorded too, so a failed connection is first(2): "IsStarted" and
// the connect itself.
std::vector<std::string> first(size_t n, std::vector<std::string> extra = {}) {
    std::vector<std::string> calls(kStartCalls.begin(), kStartCalls.begin() + static_cast<long>(n));
    calls.insert(calls.end(), extra.begin(), extra.end());
    return calls;
}

TEST_F(SampleHelpers, StartMasterStepsWithChosenFailures) {
    // Each failure ends the sequence at its step, with three exceptions: 0x8009 from the connect
    // and 0x802F from the cyclic start count as success, and the auto-recovery result is ignored.
    // Results such as 2 and 7 lack the error bit 0x8000 and pass as well. In the last case the
    // helper answers 0x8003 of its own instead of the 0x8015 it was given, and prints nothing.
    const StartCase cases[] = {
        {"all steps", {}, "", 0, kStartCalls, kStartLines, 1, ""},
        {"already connected counts as connected", {{"Connect", 0x8009}}, "", 0, kStartCalls, kStartLines, 1, ""},
        {"already started counts as started", {{"StartCyclic", 0x802F}}, "", 0, kStartCalls, kStartLines, 1, ""},
        {"informational results count as success", {{"Connect", 2}, {"Request", 7}}, "", 0, kStartCalls, kStartLines,
         1, ""},
        {"auto-recovery's answer is not looked at", {{"AutoRecovery", 0x8003}}, "", 0, kStartCalls, kStartLines, 1,
         ""},
        {"connection fails", {{"Connect", 0x8015}}, "", 0x8015, first(2),
         "Master connection: FAILED (error code 0x8015: Invalid pointer)\n", 0, ""},
        {"load fails", {{"Load", 0x8002}}, "", 0x8002, first(3),
         "Master connection: OK\nLoad configuration: FAILED (error code 0x8002: Function calls with invalid "
         "arguments)\n",
         0, ""},
        {"cyclic start fails", {{"StartCyclic", 0x8041}}, "", 0x8041, first(5),
         "Master connection: OK\nLoad configuration: OK\nStart cyclic operation: FAILED (error code 0x8041: Call has "
         "been aborted)\n",
         0, ""},
        {"OP request fails after the start", {{"Request", 0x8003}}, "task", 0x8003, first(6),
         "Master connection: OK\nLoad configuration: OK\nStart cyclic operation: OK\nRequest master Operation state: "
         "FAILED (error code 0x8003: General error)\n",
         1, "task"},
        {"the server refuses the task: emptied", {{"StartTask", 0x8003}}, "task", 0x8003,
         first(6, {"StartTask(1,task)"}),
         "Master connection: OK\nLoad configuration: OK\nStart cyclic operation: OK\nRequest master Operation state: "
         "OK\nStart process task: FAILED (error code 0x8003: General error)\n",
         1, ""},
        {"a task that starts", {}, "task", 0, first(6, {"StartTask(1,task)"}),
         "Master connection: OK\nLoad configuration: OK\nStart cyclic operation: OK\nRequest master Operation state: "
         "OK\nStart process task: OK\n",
         1, "task"},
        {"the started test fails", {{"IsStarted", 0x8015}}, "", 0x8003, {"IsStarted"}, "", 0, ""},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a fresh fake, the calls of earlier cases would pile up in front of this one's.
        g_fake = Fake{};
        g_fake.results = c.results;
        CEcatMasterServerParameters p = params();
        p.processtask = c.task;
        const Outcome o = captured([&] { return QELStartMaster(kServer, kMaster, &p); });
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(g_fake.calls, c.calls);
        EXPECT_EQ(p.masterStarted, c.started);
        EXPECT_EQ(p.processtask, c.taskAfter);
    }
}

TEST_F(SampleHelpers, StartMasterOnAStartedMasterWritesNothing) {
    // The master itself reports that it runs. The start then succeeds after that one question,
    // without connecting or loading again, and brings the record's flag into line.
    g_fake.started = 1;
    CEcatMasterServerParameters p = params();
    const Outcome o = captured([&] { return QELStartMaster(kServer, kMaster, &p); });
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(p.masterStarted, 1);
    EXPECT_EQ(g_fake.calls, std::vector<std::string>{"IsStarted"});
}

TEST_F(SampleHelpers, RedundancyAdapterOnlyWhenItHoldsAName) {
    // The middle case has a null as its first character and a size of 6, so a check for an empty
    // string would take it for a name. The helper has to look at the first character. It is joined
    // from two parts because a plain literal would end at that null when converted to a string.
    const struct {
        std::u16string second;
        const char* call;
    } cases[] = {{u"", "Connect(0,ravn0,-)"},
                 {std::u16string(1, u'\0') + u"ravn1", "Connect(0,ravn0,-)"},
                 {u"ravn1", "Connect(1,ravn0,ravn1)"}};
    for (const auto& c : cases) {
        g_fake = Fake{};
        CEcatMasterServerParameters p = params();
        p.redundnetadapter = c.second;
        // Captured just to keep the progress lines out of the test's output; the result is not
        // looked at.
        captured([&] { return QELStartMaster(kServer, kMaster, &p); });
        // Guards the index below: calls[0] is the started test, calls[1] the connect.
        ASSERT_GE(g_fake.calls.size(), 2u);
        EXPECT_EQ(g_fake.calls[1], c.call);
        // The connect helper on its own must make the same call, with no started test before it.
        // The first argument turns from 0 to 1 when there is a second adapter.
        g_fake = Fake{};
        EXPECT_EQ(QELConnectMaster(kMaster, &p), 0u);
        EXPECT_EQ(g_fake.calls, std::vector<std::string>{c.call});
    }
}

TEST_F(SampleHelpers, StartAndStopWithoutAMasterSayItExists) {
    // Start and stop answer a null master or record with a line of text. The helpers in the
    // refusal test further down return the same 0x8002 without writing anything.
    CEcatMasterServerParameters p = params();
    p.masterStarted = 1;
    const Outcome cases[] = {
        captured([&] { return QELStartMaster(kServer, nullptr, &p); }),
        captured([&] { return QELStartMaster(kServer, kMaster, nullptr); }),
    };
    for (const Outcome& o : cases) {
        EXPECT_EQ(o.result, 0x8002u);
        EXPECT_EQ(o.out, "Master start: ERROR master not exists!\n");
    }
    const Outcome stops[] = {
        captured([&] { return QELStopMaster(nullptr, &p); }),
        captured([&] { return QELStopMaster(kMaster, nullptr); }),
    };
    for (const Outcome& o : stops) {
        EXPECT_EQ(o.result, 0x8002u);
        EXPECT_EQ(o.out, "Master stop: ERROR master not exists!\n");
    }
    // g_fake is not reset between the four calls above, so this one check covers them all.
    EXPECT_TRUE(g_fake.calls.empty());
}

// ---- QELStopMaster -------------------------------------------------------------------------

TEST_F(SampleHelpers, StopMasterGoesOnPastItsFirstTwoFailures) {
    // All three steps run whatever the earlier ones return. Failures of the first two are printed
    // but not returned, which is why the second case expects result 0; the disconnection's result
    // is the one passed on.
    const struct {
        const char* what;
        std::map<std::string, EcatResult> results;
        EcatResult result;
        const char* out;
    } cases[] = {
        {"all steps", {}, 0,
         "Request master Init state: OK\nMaster stop cyclic operation: OK\nMaster disconnection: OK\n"},
        {"INIT and the cycle's stop fail", {{"Request", 0x8003}, {"StopCyclic", 0x8041}}, 0,
         "Request master Init state: FAILED (error code 0x8003: General error)\nMaster stop cyclic operation: FAILED "
         "(error code 0x8041: Call has been aborted)\nMaster disconnection: OK\n"},
        {"disconnection fails", {{"Disconnect", 0x802F}}, 0x802F,
         "Request master Init state: OK\nMaster stop cyclic operation: OK\nMaster disconnection: FAILED (error code "
         "0x802F: Master already started)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_fake = Fake{};
        g_fake.results = c.results;
        CEcatMasterServerParameters p = params();
        // Set to 1 so that the check at the end shows the stop clearing it, which it does even
        // when the disconnection fails.
        p.masterStarted = 1;
        const auto begin = std::chrono::steady_clock::now();
        const Outcome o = captured([&] { return QELStopMaster(kMaster, &p); });
        // Checks a lower bound, so a slow machine cannot make it fail, and steady_clock is not
        // moved by changes to the system time. The wait is expected even when the INIT request
        // fails; the three cases together take at least 1.5 seconds.
        EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500)) << "INIT settles";
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(g_fake.calls, (std::vector<std::string>{"Request(1)", "StopCyclic", "Disconnect"}));
        EXPECT_EQ(p.masterStarted, 0);
    }
}

// ---- QELUpdateConfiguration ----------------------------------------------------------------

TEST_F(SampleHelpers, UpdateConfigurationRestoresTheRequestedState) {
    // On a running master the old requested state is read first, then the cycle is stopped, the
    // file loaded, the cycle started and the old state requested again. If that state cannot be
    // read, INIT is requested in its place; a failed stop is just printed. A failed load, cyclic
    // start or state request ends the sequence with its result, so after a failed load the cycle
    // is not started again. Unlike in the start sequence, 0x802F from the cyclic start is an error
    // here.
    const struct {
        const char* what;
        // What the master answers to the started test. With 0 the helper loads the file and is
        // done; with 1 it goes through the whole sequence.
        uint8_t started;
        std::map<std::string, EcatResult> results;
        EcatResult result;
        std::vector<std::string> calls;
        const char* out;
    } cases[] = {
        {"stopped master: only the load", 0, {}, 0, {"IsStarted", "Load(line.xml)"}, "Load configuration: OK\n"},
        {"started master: SAFEOP asked again", 1, {}, 0,
         {"IsStarted", "GetReqState", "StopCyclic", "Load(line.xml)", "StartCyclic(1000,5000,83)", "Request(4)"},
         "Master stop cyclic operation: OK\nLoad configuration: OK\nStart cyclic operation: OK\nRequest master "
         "Safe-Operational state: OK\n"},
        {"the old state unknown: INIT", 1, {{"GetReqState", 0x8003}, {"StopCyclic", 0x8041}}, 0,
         {"IsStarted", "GetReqState", "StopCyclic", "Load(line.xml)", "StartCyclic(1000,5000,83)", "Request(1)"},
         "FAILED to get old requested master state (error code 0x8003: General error)\nMaster stop cyclic operation: "
         "FAILED (error code 0x8041: Call has been aborted)\nLoad configuration: OK\nStart cyclic operation: "
         "OK\nRequest master Init state: OK\n"},
        {"the load fails", 1, {{"Load", 0x8002}}, 0x8002, {"IsStarted", "GetReqState", "StopCyclic", "Load(line.xml)"},
         "Master stop cyclic operation: OK\nLoad configuration: FAILED (error code 0x8002: Function calls with "
         "invalid arguments)\n"},
        {"already started is a failure here", 1, {{"StartCyclic", 0x802F}}, 0x802F,
         {"IsStarted", "GetReqState", "StopCyclic", "Load(line.xml)", "StartCyclic(1000,5000,83)"},
         "Master stop cyclic operation: OK\nLoad configuration: OK\nStart cyclic operation: FAILED (error code "
         "0x802F: Master already started)\n"},
        {"the state request fails", 1, {{"Request", 0x8041}}, 0x8041,
         {"IsStarted", "GetReqState", "StopCyclic", "Load(line.xml)", "StartCyclic(1000,5000,83)", "Request(4)"},
         "Master stop cyclic operation: OK\nLoad configuration: OK\nStart cyclic operation: OK\nRequest master "
         "Safe-Operational state: FAILED (error code 0x8041: Call has been aborted)\n"},
        {"the started test fails", 0, {{"IsStarted", 0x8015}}, 0x8015, {"IsStarted"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_fake = Fake{};
        g_fake.started = c.started;
        g_fake.results = c.results;
        CEcatMasterServerParameters p = params();
        // A failing started test is passed on as it is, here 0x8015, whereas QELStartMaster turns
        // it into 0x8003.
        const Outcome o = captured([&] { return QELUpdateConfiguration(kMaster, &p); });
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(g_fake.calls, c.calls);
    }
}

// ---- argument checks and results -----------------------------------------------------------

// Every helper that takes a server type or the record's mode refuses any but
// 0, and every null it must not pass on, with 0x8002 and no call and no line.
TEST_F(SampleHelpers, AServerTypeOrModeOtherThanZeroIsRefused) {
    CEcatMasterServerParameters moded = params();
    moded.mode = 1;
    // Set to 1 so that the last check of this test can tell a cleared flag from one that was 0 all
    // along.
    moded.masterStarted = 1;
    CEcatMasterServerParameters p = params();
    // Valid except for its empty file name, which the update must refuse before it asks the master
    // anything.
    CEcatMasterServerParameters unnamed = params();
    unnamed.configfile.clear();
    bool started = false;
    uint32_t version = 0, build = 0;
    tagEcatStatistics statistics{};
    uint16_t count = 0;
    // The lambdas hold references to the locals above and run in the loop below, so those
    // variables have to stay in scope until it ends. The table mixes wrong types or modes with
    // null pointers, one fault per row, so that a missing check shows up under its own name.
    const std::pair<const char*, std::function<EcatResult()>> calls[] = {
        {"start, mode 1", [&] { return QELStartMaster(kServer, kMaster, &moded); }},
        {"stop, mode 1", [&] { return QELStopMaster(kMaster, &moded); }},
        {"update, mode 1", [&] { return QELUpdateConfiguration(kMaster, &moded); }},
        {"update, no file", [&] { return QELUpdateConfiguration(kMaster, &unnamed); }},
        {"update, no master", [&] { return QELUpdateConfiguration(nullptr, &p); }},
        {"update, no record", [&] { return QELUpdateConfiguration(kMaster, nullptr); }},
        {"connect, mode 1", [&] { return QELConnectMaster(kMaster, &moded); }},
        {"connect, no record", [&] { return QELConnectMaster(kMaster, nullptr); }},
        {"disconnect, mode 1", [&] { return QELDisconnectMaster(kMaster, &moded); }},
        {"disconnect, no master", [&] { return QELDisconnectMaster(nullptr, &p); }},
        {"started, type 1", [&] { return QELIsMasterStarted(kMaster, 1, &started); }},
        {"started, no flag", [&] { return QELIsMasterStarted(kMaster, 0, nullptr); }},
        {"version, type 1", [&] { return QELGetMasterVersion(kServer, 1, &version, &build); }},
        {"version, no server", [&] { return QELGetMasterVersion(nullptr, 0, &version, &build); }},
        {"statistics, type 1", [&] { return QELGetStatistics(kMaster, 1, &statistics); }},
        {"statistics, no record", [&] { return QELGetStatistics(kMaster, 0, nullptr); }},
        {"reset, type 1", [&] { return QELResetStatistics(kMaster, 1); }},
        {"reset, no master", [&] { return QELResetStatistics(nullptr, 0); }},
        {"slave count, type 1", [&] { return QELSSGetSlaveCount(kMaster, 1, &count); }},
        {"slave count, no master", [&] { return QELSSGetSlaveCount(nullptr, 0, &count); }},
        {"task start, type 1", [&] { return QELStartProcessTask(kServer, kMaster, 1, "task"); }},
        {"task start, no master", [&] { return QELStartProcessTask(kServer, nullptr, 0, "task"); }},
        {"task stop, type 0xFFFF", [&] { return QELStopProcessTask(kServer, kMaster, 0xFFFF, "task"); }},
        {"task stop, no master", [&] { return QELStopProcessTask(kServer, nullptr, 0, "task"); }},
    };
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        // Reset for each row, so that a call that slipped through is reported for the row that
        // made it.
        g_fake = Fake{};
        const Outcome o = captured(call);
        EXPECT_EQ(o.result, 0x8002u);
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(g_fake.calls.empty());
    }
    EXPECT_EQ(moded.masterStarted, 0) << "the start clears the flag before its mode check";
}

// Only results with the error bit pass: 2 ("nothing to do") reads as 0.
TEST_F(SampleHelpers, QueriesPassOnOnlyErrors) {
    uint32_t version = 0, build = 0;
    tagEcatStatistics statistics{};
    uint16_t count = 0;
    // Here fake is the name under which the result is scripted and made is the full call expected.
    // Task start and stop share the name "StartTask" and differ in their arguments: the stop is
    // given "task" but must pass a null name on.
    const struct {
        const char* fake;
        std::function<EcatResult()> call;
        const char* made;
    } cases[] = {
        {"Version", [&] { return QELGetMasterVersion(kServer, 0, &version, &build); }, "Version"},
        {"Statistics", [&] { return QELGetStatistics(kMaster, 0, &statistics); }, "Statistics"},
        {"ResetStatistics", [&] { return QELResetStatistics(kMaster, 0); }, "ResetStatistics"},
        {"SlaveCount", [&] { return QELSSGetSlaveCount(kMaster, 0, &count); }, "SlaveCount"},
        {"StartTask", [&] { return QELStartProcessTask(kServer, kMaster, 0, "task"); }, "StartTask(1,task)"},
        {"StartTask", [&] { return QELStopProcessTask(kServer, kMaster, 0, "task"); }, "StartTask(0,null)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.made);
        // Each helper is run twice: the answer 2 must come back as 0, and 0x8003 unchanged. The
        // first pair spells out its type so that the second can be written as a bare list.
        for (const auto& [answer, expected] : {std::pair<EcatResult, EcatResult>{2, 0}, {0x8003, 0x8003}}) {
            g_fake = Fake{};
            g_fake.results[c.fake] = answer;
            EXPECT_EQ(c.call(), expected);
            EXPECT_EQ(g_fake.calls, std::vector<std::string>{c.made});
        }
    }
}

TEST_F(SampleHelpers, StartedTestAndDisconnectPassTheirResults) {
    bool started = false;
    g_fake.started = 1;
    EXPECT_EQ(QELIsMasterStarted(kMaster, 0, &started), 0u);
    EXPECT_TRUE(started);
    g_fake.results["IsStarted"] = 0x8015;
    started = true;
    EXPECT_EQ(QELIsMasterStarted(kMaster, 0, &started), 0x8015u);
    // The disconnect helper hands back 0x802F unchanged; the number has no special meaning outside
    // the start sequence, where it counts as success.
    g_fake.results["Disconnect"] = 0x802F;
    CEcatMasterServerParameters p = params();
    EXPECT_EQ(QELDisconnectMaster(kMaster, &p), 0x802Fu);
}

// The three names the convenience layer already has are its functions.
TEST(SampleHelpersShared, CreateFreeAndErrorTextAreTheConvenienceLayers) {
    // A null argument gets different codes from create and free, 0x8015 here and 0x8002 below, so
    // the two cannot share one expected value.
    EXPECT_EQ(QELCreateMaster(nullptr), 0x8015u);
    EXPECT_EQ(QELFreeMaster(nullptr), 0x8002u) << "what EcatFreeMaster answers";
    EXPECT_STREQ(QELGetErrorDescription(0x8003), "General error");
    RequestServerDaemonExit(1);  // nothing happens
}

}  // namespace
