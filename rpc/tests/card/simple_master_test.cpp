// The simple master over the recording back-end: the order of StartMaster's
// calls and what stops it, StopMaster, the saved start parameters, the
// configuration reload, the four replaced back-end operations and the
// choice of the driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_fixture.h"

using namespace server_test;

namespace {
namespace simple_master_test {

// The back-end calls of a start that has no master stored and no task to run. Tests cut prefixes
// from this list by position, so a change in order shifts the expectations of the failure cases
// too.
const std::vector<std::string> kFullStart{"CreateMaster",           "IsMasterStarted",      "ConnectMaster",
                                          "LoadConfigFromFileA",    "SetAutoRecoveryTimeout", "StartCyclicOperation",
                                          "RequestMasterState"};

// Works on its own copy of the list, so kFullStart stays whole. For example, first(3) ends with
// ConnectMaster, the expected trace when connecting fails. n must not exceed the list's size,
// since resize would then append empty names that match no call.
std::vector<std::string> first(size_t n, std::vector<std::string> calls = kFullStart) {
    calls.resize(n);
    return calls;
}

// A case of an operation on a master that is started or not, with one
// operation answering `answer`.
struct MasterCase {
    const char* what;
    uint8_t started;
    // Null when no operation gets a prepared answer; `answer` is then unused.
    const char* op;
    EcatResult answer;
    // What the tested method itself must return. It differs from `answer` where the method
    // tolerates or translates the back-end's error.
    EcatResult result;
    std::vector<std::string> calls;
};

// The shared object starts with neither a master nor a driver. The model that answers its back-end
// calls is declared first and so outlives it. Tests that loop over cases build their own model and
// master instead, which keeps prepared answers and recorded calls from leaking between cases.
class SimpleMasterTest : public ::testing::Test {
protected:
    void SetUp() override { model.install(object); }
    MasterModel model;
    ServerObject object{0, nullptr, nullptr};
};

TEST_F(SimpleMasterTest, StartMasterCallsInOrderAndStopsAtTheFirstError) {
    struct Case {
        const char* what;
        const char* op;  // the operation answering `answer`
        EcatResult answer;
        const char* task;
        EcatResult result;
        std::vector<std::string> calls;
    };
    std::vector<std::string> withTask = kFullStart;
    // The task comes after the request for OP, so a start with a task makes eight calls.
    withTask.push_back("StartTask");
    // Three errors do not end the start: already connected, already started and a refused auto
    // recovery timeout. A failing IsMasterStarted does end it, but its own code is replaced by
    // ECAT_E_FAIL. The other failures are returned unchanged, and the call list ends at the
    // operation that failed: 0x8012 from ConnectMaster comes back as 0x8012 after three calls.
    const Case cases[] = {
        {"all well", nullptr, 0, nullptr, ECAT_S_OK, kFullStart},
        {"empty task: none started", nullptr, 0, "", ECAT_S_OK, kFullStart},
        {"creation fails", "CreateMaster", ECAT_E_OUTOFMEMORY, nullptr, ECAT_E_OUTOFMEMORY, first(1)},
        {"started test fails", "IsMasterStarted", ECAT_E_INVALIDARG, nullptr, ECAT_E_FAIL, first(2)},
        {"connected already: goes on", "ConnectMaster", ECAT_E_ALREADY_CONNECTED, nullptr, ECAT_S_OK, kFullStart},
        {"connect fails", "ConnectMaster", 0x8012, nullptr, 0x8012, first(3)},
        {"load fails", "LoadConfigFromFileA", 0x8020, nullptr, 0x8020, first(4)},
        {"auto recovery ignored", "SetAutoRecoveryTimeout", ECAT_E_FAIL, nullptr, ECAT_S_OK, kFullStart},
        {"started already: goes on", "StartCyclicOperation", ECAT_E_ALREADY_STARTED, nullptr, ECAT_S_OK, kFullStart},
        {"cyclic start fails", "StartCyclicOperation", ECAT_E_THREAD_INIT, nullptr, ECAT_E_THREAD_INIT, first(6)},
        {"OP refused", "RequestMasterState", 0x8040, nullptr, 0x8040, kFullStart},
        {"task after OP: the back-end's answer", "StartTask", ECAT_E_FAIL, "pt", ECAT_E_FAIL, withTask},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MasterModel m;
        if (c.op != nullptr) m.answer[c.op] = c.answer;
        SimpleMaster simple(0, nullptr, nullptr);
        m.install(simple);
        EXPECT_EQ(simple.StartMaster(u"ravn0", nullptr, 1000, 2000, 300, "eni.xml", c.task), c.result);
        EXPECT_EQ(names(simple), c.calls);
        // ECAT_E_OUTOFMEMORY occurs in the creation case alone. In the other cases the master was
        // created through the back-end, so it must count as owned even when a later step failed.
        if (c.result != ECAT_E_OUTOFMEMORY) {
            EXPECT_TRUE(simple.OwnsMaster());
        }
    }
}

TEST_F(SimpleMasterTest, StartMasterPassesItsArgumentsOn) {
    // Just an address to recognise again in the recorded arguments; the test never uses it as a
    // driver.
    int driver = 0;
    SimpleMaster simple(0, nullptr, reinterpret_cast<tagEcatDriver*>(&driver));
    model.install(simple);
    ASSERT_EQ(simple.StartMaster(u"ravn0", u"ravn1", 1000, 2000, 300, "eni.xml", nullptr), ECAT_S_OK);
    const uint64_t m = addr(model.handle());
    const auto connect = args_of(simple, "ConnectMaster");
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_EQ(connect[0][0], m);
    EXPECT_EQ(connect[0][1], 1u) << "a redundancy adapter given";
    EXPECT_EQ(connect[0][4], addr(&driver)) << "the stored driver";
    EXPECT_EQ(args_of(simple, "SetAutoRecoveryTimeout")[0], (std::vector<uint64_t>{m, 300}));
    // The two times pass through unchanged. The 83 is no argument of StartMaster but is added on
    // the way, and the cyclic update and the configuration reload must send the same value.
    EXPECT_EQ(args_of(simple, "StartCyclicOperation")[0], (std::vector<uint64_t>{m, 1000, 2000, 83}));
    EXPECT_EQ(args_of(simple, "RequestMasterState")[0], (std::vector<uint64_t>{m, 8}));
}

TEST_F(SimpleMasterTest, AStartedMasterIsLeftAloneButTheParametersAreSaved) {
    // With the master reported as started, StartMaster succeeds after CreateMaster and
    // IsMasterStarted. Even the task "pt" is not started.
    model.started = 1;
    ASSERT_EQ(object.StartMaster(u"ravn0", nullptr, 4000, 8000, 0, "eni.xml", "pt"), ECAT_S_OK);
    EXPECT_EQ(names(object), first(2));
    object.clear_calls();
    // This start never reached StartCyclicOperation, so 4000 and 8000 can only come from the
    // values StartMaster saved before returning early.
    EXPECT_EQ(object.StartCyclicUpdate(), ECAT_S_OK);
    EXPECT_EQ(args_of(object, "StartCyclicOperation")[0],
              (std::vector<uint64_t>{addr(model.handle()), 4000, 8000, 83}));
    EXPECT_EQ(args_of(object, "ConnectMaster").size(), 0u);
}

// A single adapter connects without redundancy; a failed start keeps the
// saved times too.
TEST_F(SimpleMasterTest, SavedTimesServeTheCyclicUpdateWhateverTheStartAnswered) {
    // The request for OP is the last step, so this start has already made its own
    // StartCyclicOperation call by the time it fails.
    model.answer["RequestMasterState"] = 0x8040;
    ASSERT_EQ(object.StartMaster(u"ravn0", nullptr, 1500, 3000, 0, "eni.xml", nullptr), 0x8040u);
    EXPECT_EQ(args_of(object, "ConnectMaster")[0][1], 0u);
    // Removes the start's own StartCyclicOperation, so that entry [0] below is the one made by
    // StartCyclicUpdate.
    object.clear_calls();
    EXPECT_EQ(object.StartCyclicUpdate(), ECAT_S_OK);
    EXPECT_EQ(object.StopCyclicUpdate(), ECAT_S_OK);
    EXPECT_EQ(names(object), (std::vector<std::string>{"StartCyclicOperation", "StopCyclicOperation"}));
    EXPECT_EQ(args_of(object, "StartCyclicOperation")[0],
              (std::vector<uint64_t>{addr(model.handle()), 1500, 3000, 83}));
}

TEST_F(SimpleMasterTest, UpdateConfigFromFile) {
    const std::vector<std::string> running{"IsMasterStarted", "StopCyclicOperation", "LoadConfigFromFileA",
                                           "StartCyclicOperation"};
    // Errors are stricter here than in StartMaster: a failing IsMasterStarted keeps its own code,
    // and ECAT_E_ALREADY_STARTED from the restart is returned. A failed stop prevents the load,
    // and a failed load leaves the cyclic operation stopped, as the trace then ends after three
    // calls.
    const MasterCase cases[] = {
        {"stopped: only loads", 0, nullptr, 0, ECAT_S_OK, {"IsMasterStarted", "LoadConfigFromFileA"}},
        {"started: stopped around the load", 1, nullptr, 0, ECAT_S_OK, running},
        {"started test fails", 1, "IsMasterStarted", ECAT_E_INVALIDARG, ECAT_E_INVALIDARG, first(1, running)},
        {"stop fails", 1, "StopCyclicOperation", 0x8031, 0x8031, first(2, running)},
        {"load fails", 1, "LoadConfigFromFileA", 0x8020, 0x8020, first(3, running)},
        {"restart: started already is an error here", 1, "StartCyclicOperation", ECAT_E_ALREADY_STARTED,
         ECAT_E_ALREADY_STARTED, running},
    };
    for (const MasterCase& c : cases) {
        SCOPED_TRACE(c.what);
        MasterModel m;
        ServerObject server(0, m.handle(), nullptr);
        m.install(server);
        m.started = 0;
        ASSERT_EQ(server.StartMaster(u"ravn0", nullptr, 1000, 2000, 0, "a.xml", nullptr), ECAT_S_OK);
        server.clear_calls();
        // Set after the preparing start, which ran on a stopped master and saved 1000 and 2000.
        // The case's flag and answer thus affect the update alone.
        m.started = c.started;
        if (c.op != nullptr) m.answer[c.op] = c.answer;
        EXPECT_EQ(server.UpdateConfigFromFile("b.xml"), c.result);
        EXPECT_EQ(names(server), c.calls);
        const auto restart = args_of(server, "StartCyclicOperation");
        // Cases that end before the restart have no such call. Where there is one, it must carry
        // the saved times, since UpdateConfigFromFile is given none.
        if (!restart.empty()) {
            EXPECT_EQ(restart[0], (std::vector<uint64_t>{addr(m.handle()), 1000, 2000, 83}));
        }
        server.clear_calls();
        m.answer.clear();
        // A master given at construction counts as the server's own.
        server.StopMaster();
    }
}

// The master stops in its order whatever it answers; a borrowed one stays
// stored, an own one is freed and forgotten.
TEST_F(SimpleMasterTest, StopMasterIgnoresFailures) {
    // Without a stored master the stop succeeds and does not touch the back-end.
    EXPECT_EQ(object.StopMaster(), ECAT_S_OK) << "no master";
    EXPECT_TRUE(names(object).empty());
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "own" : "borrowed");
        MasterModel m;
        // Three steps of the stop fail at once, yet the full call sequence and ECAT_S_OK are
        // expected.
        m.answer = {{"RequestMasterState", 0x8040}, {"StopCyclicOperation", 0x8031}, {"DisconnectMaster", 0x8011}};
        SimpleMaster simple(0, nullptr, nullptr);
        m.install(simple);
        // A null master makes StartServer create one through the back-end, which the server then
        // owns; a given handle is stored as borrowed.
        ASSERT_EQ(simple.StartServer(0, uint8_t{0}, own ? nullptr : m.handle(), nullptr), ECAT_S_OK);
        simple.clear_calls();
        EXPECT_EQ(simple.StopMaster(), ECAT_S_OK);
        EXPECT_EQ(names(simple), stop_calls(own));
        // The stop requests state 1, where the start requests 8.
        EXPECT_EQ(args_of(simple, "RequestMasterState")[0], (std::vector<uint64_t>{addr(m.handle()), 1}));
        EXPECT_EQ(simple.Master(), own ? nullptr : m.handle());
        simple.clear_calls();
        // A borrowed master is connected again by the next start.
        if (!own) {
            m.answer.clear();
            EXPECT_EQ(simple.StartMaster(u"ravn0", nullptr, 1000, 2000, 0, "eni.xml", nullptr), ECAT_S_OK);
            // The borrowed handle is still stored, so CreateMaster drops out of the full start and
            // six calls remain, from IsMasterStarted to RequestMasterState.
            EXPECT_EQ(names(simple), first(6, std::vector<std::string>(kFullStart.begin() + 1, kFullStart.end())));
            simple.StopMaster();
        }
    }
}

TEST_F(SimpleMasterTest, EveryClientGetsTheSameMaster) {
    void* first = nullptr;
    void* second = nullptr;
    // The null pointer is rejected before anything is created: the call list below shows a single
    // CreateMaster, made for `first`. The request for `second` is answered from the stored handle.
    EXPECT_EQ(object.CreateMaster(nullptr), ECAT_E_INVALIDPOINTER);
    ASSERT_EQ(object.CreateMaster(&first), ECAT_S_OK);
    ASSERT_EQ(object.CreateMaster(&second), ECAT_S_OK);
    EXPECT_EQ(first, model.handle());
    EXPECT_EQ(second, first);
    EXPECT_EQ(names(object), (std::vector<std::string>{"CreateMaster"}));

    // Another handle or the own master: only the latter is freed, and the
    // next request creates a new one.
    EXPECT_EQ(object.FreeMaster(&model.other), ECAT_S_OK);
    EXPECT_EQ(object.Master(), first);
    model.answer["FreeMaster"] = 0x8011;
    EXPECT_EQ(object.FreeMaster(first), 0x8011u) << "the back-end's answer";
    // The handle is forgotten although the back-end refused to free it, so the next CreateMaster
    // cannot hand out the old one from storage.
    EXPECT_EQ(object.Master(), nullptr);
    EXPECT_TRUE(object.OwnsMaster());
    ASSERT_EQ(object.CreateMaster(&second), ECAT_S_OK);
    EXPECT_EQ(names(object), (std::vector<std::string>{"CreateMaster", "FreeMaster", "CreateMaster"}));
    model.answer.clear();
}

TEST_F(SimpleMasterTest, AFailedCreationIsHandedToEveryClient) {
    model.answer["CreateMaster"] = ECAT_E_OUTOFMEMORY;
    model.gives_no_master = true;
    // Preset to a valid address, so that the null below proves CreateMaster overwrote the caller's
    // pointer on failure.
    void* master = &model.other;
    EXPECT_EQ(object.CreateMaster(&master), ECAT_E_OUTOFMEMORY);
    EXPECT_EQ(master, nullptr);
    // The creation's result is kept in the object and can be read after the call.
    EXPECT_EQ(object.CreationResult(), ECAT_E_OUTOFMEMORY);
}

TEST_F(SimpleMasterTest, ABorrowedMasterIsNeverFreedAndKeepsItsDriver) {
    int driver = 0;
    auto* const stored = reinterpret_cast<tagEcatDriver*>(&driver);
    SimpleMaster simple(0, nullptr, nullptr);
    model.install(simple);
    // The object was built without a driver; the one given here is stored together with the
    // borrowed master.
    ASSERT_EQ(simple.StartServer(0, uint8_t{0}, model.handle(), stored), ECAT_S_OK);
    EXPECT_FALSE(simple.OwnsMaster());
    void* handed = nullptr;
    EXPECT_EQ(simple.CreateMaster(&handed), ECAT_S_OK);
    EXPECT_EQ(handed, model.handle());
    EXPECT_EQ(simple.FreeMaster(handed), ECAT_S_OK);
    EXPECT_EQ(simple.Master(), model.handle());
    EXPECT_EQ(simple.ConnectMaster(handed, 0, u"ravn0", nullptr, nullptr), ECAT_S_OK);
    // ConnectMaster alone was recorded, so both CreateMaster and FreeMaster were answered without
    // the back-end.
    EXPECT_EQ(names(simple), (std::vector<std::string>{"ConnectMaster"}));
    EXPECT_EQ(args_of(simple, "ConnectMaster")[0][4], addr(stored)) << "the stored driver replaces the given";
}

// The driver comes from GetDriver: an own master leaves it to the master
// API (none), a replaced GetDriver that refuses ends the start.
TEST_F(SimpleMasterTest, DriverChoice) {
    int given = 0;
    auto* const driver = reinterpret_cast<tagEcatDriver*>(&given);
    // Preset so that a write by GetDriver would show: it must return true and leave the pointer
    // alone.
    tagEcatDriver* out = driver;
    EXPECT_TRUE(object.GetDriver(nullptr, &out));
    EXPECT_EQ(out, driver) << "own: left as it was";

    class Refusing : public SimpleMaster {
    public:
        using SimpleMaster::SimpleMaster;
        // Returning false here is what turns a connect into ECAT_E_FAIL, provided GetDriver is
        // asked at all.
        bool GetDriver(const char*, tagEcatDriver**) override { return false; }
    };
    // A stored driver takes precedence, so the refusal has no effect and both ways of connecting
    // succeed. Without one, both must fail with ECAT_E_FAIL, which shows that the manual connect
    // and StartMaster follow the same rule.
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "a stored driver is used" : "no driver stored: GetDriver asked");
        MasterModel m;
        Refusing refusing(0, m.handle(), stored ? driver : nullptr);
        m.install(refusing);
        const EcatResult expected = stored ? ECAT_S_OK : ECAT_E_FAIL;
        EXPECT_EQ(refusing.ConnectMasterManual(u"ravn0", nullptr), expected);
        EXPECT_EQ(refusing.StartMaster(u"ravn0", nullptr, 1000, 2000, 0, "eni.xml", nullptr), expected);
        refusing.clear_calls();
        refusing.StopMaster();
    }
}

TEST_F(SimpleMasterTest, ManualConnectAndDisconnect) {
    // Unlike StopMaster, the manual operations treat a missing master as an error, though they
    // make no back-end call either.
    EXPECT_EQ(object.ConnectMasterManual(u"ravn0", nullptr), ECAT_E_INVALIDPOINTER);
    EXPECT_EQ(object.DisconnectMasterManual(), ECAT_E_INVALIDPOINTER);
    EXPECT_TRUE(names(object).empty());
    // The same translation as in StartMaster: already connected counts as success, and a failing
    // IsMasterStarted becomes ECAT_E_FAIL. A started master is taken as connected, so
    // ConnectMaster is skipped.
    const MasterCase cases[] = {
        {"connects", 0, nullptr, 0, ECAT_S_OK, {"IsMasterStarted", "ConnectMaster"}},
        {"connected already", 0, "ConnectMaster", ECAT_E_ALREADY_CONNECTED, ECAT_S_OK,
         {"IsMasterStarted", "ConnectMaster"}},
        {"connect fails", 0, "ConnectMaster", 0x8012, 0x8012, {"IsMasterStarted", "ConnectMaster"}},
        {"started: nothing to do", 1, nullptr, 0, ECAT_S_OK, {"IsMasterStarted"}},
        {"started test fails", 0, "IsMasterStarted", ECAT_E_INVALIDARG, ECAT_E_FAIL, {"IsMasterStarted"}},
    };
    for (const MasterCase& c : cases) {
        SCOPED_TRACE(c.what);
        MasterModel m;
        m.started = c.started;
        if (c.op != nullptr) m.answer[c.op] = c.answer;
        SimpleMaster simple(0, nullptr, nullptr);
        m.install(simple);
        ASSERT_EQ(simple.StartServer(0, uint8_t{0}, m.handle(), nullptr), ECAT_S_OK);
        EXPECT_EQ(simple.ConnectMasterManual(u"ravn0", nullptr), c.result);
        EXPECT_EQ(names(simple), c.calls);
    }
    MasterModel m;
    // Set to fail so that the success below shows the back-end's answer being dropped, whereas
    // ConnectMasterManual passes 0x8012 on.
    m.answer["DisconnectMaster"] = 0x8011;
    SimpleMaster simple(0, nullptr, nullptr);
    m.install(simple);
    ASSERT_EQ(simple.StartServer(0, uint8_t{0}, m.handle(), nullptr), ECAT_S_OK);
    EXPECT_EQ(simple.DisconnectMasterManual(), ECAT_S_OK) << "whatever the master answers";
}

// The task operations reach the back-end's StartTask on the stored master.
TEST_F(SimpleMasterTest, TaskOperations) {
    ServerObject server(0, model.handle(), nullptr);
    model.install(server);
    // A failing answer reveals which operations return the back-end's result. Both start forms and
    // the one with a handle pass it on; StopProcessTask reports success regardless.
    model.answer["StartTask"] = ECAT_E_FAIL;
    EXPECT_EQ(server.StartTask(uint8_t{1}, "pt"), ECAT_E_FAIL);
    EXPECT_EQ(server.StartProcessTask("pt"), ECAT_E_FAIL);
    EXPECT_EQ(server.StopProcessTask("pt"), ECAT_S_OK);
    EXPECT_EQ(server.StartTask(&model.other, 0, "x"), ECAT_E_FAIL);
    const auto calls = args_of(server, "StartTask");
    // All four operations end in StartTask. Its second argument tells them apart: 1 starts the
    // task, and StopProcessTask sends 0 with a null name, dropping the "pt" it was given.
    ASSERT_EQ(calls.size(), 4u);
    const uint64_t m = addr(model.handle());
    EXPECT_EQ(calls[0][0], m);
    EXPECT_EQ(calls[0][1], 1u);
    EXPECT_EQ(calls[1][1], 1u);
    EXPECT_EQ(calls[2][1], 0u);
    EXPECT_EQ(calls[2][2], 0u) << "stopped without a name";
    EXPECT_EQ(calls[3][0], addr(&model.other)) << "with a handle: passed on unchanged";
    // Clears the prepared failure before the master given at construction is stopped.
    model.answer.clear();
    server.clear_calls();
    server.StopMaster();
}

}  // namespace simple_master_test
}  // namespace
