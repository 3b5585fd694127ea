// The sample master server's helpers: texts, and the master sequences with
// their progress lines. Each step's line is its label, then "OK" or the
// failure with its code and text.
#include <time.h>

#include <cstring>

#include "ravn/master/api.h"
#include "ravn/master/error.h"
#include "ravn/rpc/sample_server.h"

namespace {

// State codes as QELGetStateString reads them: 1 is Init, 8 is Operational.
constexpr uint8_t kStateInit = 1;
constexpr uint8_t kStateOp = 8;
constexpr uint32_t kCyclicPriority = 83;
// Half a second in nanoseconds. It fills tv_nsec beside zero seconds, and nanosleep refuses a
// value of 1000000000 or more there.
constexpr long kInitSettleNs = 500000000;

struct Option {
    const char* name;
    const char* text;
};

const Option kOptions[] = {
    {"mode", "any from the list: 'kernelmode', 'usermode'. Default: usermode"},
    {"daemon", "start application in daemon mode [yes/no]. Default: no"},
    {"daemonlogfile", "path to daemon log file. Default: pellwick.log"},
    {"serverport", "RPC Server port number in the range 1- 65535. Default: 5000"},
    {"configfile", "path to ENI file. Default: test.xml"},
    {"netadapter", "name of the main NIC. Default: rteth0"},
    {"redundnetadapter", "name of the redundancy NIC."},
    {"cycletime", "cycle time of PDO update in microseconds. Default: 1000"},
    {"subcycletime", "cycle time of Mailbox update in microseconds. Default: 5000"},
    {"autorecoverytimeout", "autorecovety timeout in milliseconds. Default: 100"},
    {"start", "enable[yes]/disable[no] automatically start Master. Default: no"},
    {"processtask", "path to process task"},
    {"useoverudpmailbox", "enable[yes]/disable[no] mailbox over UDP. Default: yes"},
    {"overudpport",
     "explicitly defines port to use by mailbox over UDP; if useoverudpmailbox is defined as false, then this "
     "parameter ignored"},
    {"--help", "show this help"},
};

const Option kCommands[] = {
    {"help, h", "print this help messages"},
    {"exit, e", "exit rpc server"},
    {"info", "print startup configuration"},
    {"startrpc", "start master server"},
    {"stoprpc", "stop master server"},
    {"start", "start master"},
    {"stop", "stop master"},
    {"masterversion, mv", "print master version"},
    {"printstat, ps", "print statistic values of master"},
    {"resetstat, rs", "reset statistic values of master"},
    {"loadnewconfig, lc", "load new master configuration from a file"},
    {"slavecount, sc", "print slave count"},
    {"slaveinfo, si", "print slave information"},
    {"startpt", "start ProcessTask of master"},
    {"stoppt", "stop ProcessTask of master"},
    {"setsettings, ss",
     "set settings: edit configfile, netadapter, redundnetadapter, cycletime, subcycletime and autorecoverytimeout "
     "parameters"},
};

// The result with the error bit; anything else counts as success.
EcatResult errors_only(EcatResult r) { return ECAT_FAILED(r) ? r : ECAT_S_OK; }

// Pads the code to four hex digits, so 0x1F shows as 0x001F; a longer code is printed in full. The
// line is flushed by step_done, not here.
void failed_line(EcatResult r) {
    std::printf("FAILED (error code 0x%04X: %s)\n", static_cast<unsigned>(r), QELGetErrorDescription(r));
}

// Ends a step's line; true when the step succeeded.
bool step_done(EcatResult r) {
    if (ECAT_FAILED(r))
        failed_line(r);
    else
        std::printf("OK\n");
    // Standard output may be buffered when it is not a terminal; the flush makes a finished step
    // show before the next one begins.
    std::fflush(stdout);
    return !ECAT_FAILED(r);
}

// The pointer is borrowed from the string: it holds until the text is changed or destroyed.
const uint16_t* wide(const std::u16string& text) { return reinterpret_cast<const uint16_t*>(text.c_str()); }

// Empty, or a first character NUL: no redundancy adapter.
const uint16_t* redundancy_adapter(const CEcatMasterServerParameters& p) {
    // A string can have a length and still start with NUL, which empty() does not catch. Both
    // cases give null, and connect derives its redundancy flag from that.
    return p.redundnetadapter.empty() || p.redundnetadapter[0] == u'\0' ? nullptr : wide(p.redundnetadapter);
}

EcatResult connect(void* hMaster, const CEcatMasterServerParameters& p) {
    const uint16_t* second = redundancy_adapter(p);
    return EcatConnectMaster(hMaster, second != nullptr ? 1 : 0, wide(p.netadapter), second, nullptr);
}

}  // namespace

void PrintUsage(FILE* stream, const char* program) {
    std::fprintf(stream, "\nOriginal program name: pellwickserver\n");
    std::fprintf(stream, "Compiled on: %s, %s\n\n", __DATE__, __TIME__);
    std::fprintf(stream, "Usage:\n");
    std::fprintf(stream, "%s  [paramspec1 ... paramspecN]\n", program);
    std::fprintf(stream, "where 'paramspec' is one or more of:\n");
    // Names are padded to 20 columns. The longest, autorecoverytimeout, has 19 characters; one
    // over 20 would not be cut but would push its text out of line.
    for (const Option& o : kOptions) std::fprintf(stream, "    %-20s- %s\n", o.name, o.text);
    std::fprintf(stream, "\nexample:\n%s  mode=usermode  configfile=test.xml  netadapter=rteth0\n\n", program);
    std::fflush(stream);
}

void PrintCommands(FILE* stream) {
    std::fprintf(stream, "\nType one of the following commands:\n");
    for (const Option& c : kCommands) std::fprintf(stream, "   %-18s-  %s\n", c.name, c.text);
    std::fflush(stream);
}

void print_statistics(FILE* stream, const tagEcatStatistics& s) {
    std::fprintf(stream, "Statistics:\n");
    std::fprintf(stream, " Frames per second           : %d\n", static_cast<int>(s.framesPerSecond));
    std::fprintf(stream, " Rx packets                  : %u\n", s.rxPackets);
    std::fprintf(stream, " Tx packets                  : %u\n", s.txPackets);
    std::fprintf(stream, " Rx bytes                    : %u\n", s.rxBytes);
    std::fprintf(stream, " Tx bytes                    : %u\n", s.txBytes);
    std::fprintf(stream, " Rx errors                   : %u\n", s.rxErrors);
    std::fprintf(stream, " Tx errors                   : %u\n", s.txErrors);
    std::fprintf(stream, " Rx dropped                  : %u\n", s.rxDropped);
    std::fprintf(stream, " Tx dropped                  : %u\n", s.txDropped);
    std::fprintf(stream, " Multicast                   : %u\n", s.multicast);
    std::fprintf(stream, " Collisions                  : %u\n\n", s.collisions);
    std::fprintf(stream, " Average cycle time(us)      : %u\n", s.cycleAverageUs);
    std::fprintf(stream, " Average cycle jitter(us)    : %d\n", s.cycleJitterUs);
    std::fprintf(stream, " Minimum cycle time(us)      : %u\n", s.cycleMinimumUs);
    std::fprintf(stream, " Maximum cycle time(us)      : %u\n\n", s.cycleMaximumUs);
    std::fprintf(stream, " Average subcycle time(us)   : %u\n", s.mailboxAverageUs);
    std::fprintf(stream, " Average subcycle jitter(us) : %d\n", s.mailboxJitterUs);
    std::fprintf(stream, " Minimum subcycle time(us)   : %u\n", s.mailboxMinimumUs);
    std::fprintf(stream, " Maximum subcycle time(us)   : %u\n\n", s.mailboxMaximumUs);
    std::fprintf(stream, " Send errors                 : %u\n", s.sendErrors);
    std::fprintf(stream, " Receive errors              : %u\n", s.receiveErrors);
    std::fprintf(stream, " Wrong WC                    : %u\n", s.wrongWorkingCounters);
    std::fprintf(stream, " Parse errors                : %u\n\n", s.parseErrors);
    // Permille to percent: 375 prints as 37.50.
    std::fprintf(stream, " CPU load (%%)                : %04.2f\n", s.cpuLoadPermille / 10.0);
    // One percent of 100 Mbit/s is 125000 bytes per second, so 2500000 bytes per second prints as
    // 20.00.
    std::fprintf(stream, " BUS load (%%)                : %04.2f\n", s.busLoadBytesPerSecond / 125000.0);
    std::fprintf(stream, " Slave response time(us)     : %u\n", s.slaveResponseUs);
}

unsigned char RPCCommandCallback(unsigned short) { return 1; }

std::string GetCurrentTimeStr() {
    const time_t now = ::time(nullptr);
    char text[32] = {};  // ctime_r asks for at least 26 bytes
    // The text is local time. A time that cannot be converted gives an empty string.
    if (::ctime_r(&now, text) == nullptr) return std::string();
    const size_t n = std::strlen(text);
    // ctime_r ends its text with a newline, which is cut off: 25 characters become 24. The test
    // for zero keeps n - 1 from wrapping round to a huge length.
    return std::string(text, n > 0 ? n - 1 : 0);
}

const char* QELGetStateString(uint8_t state) {
    // The value is matched whole, so a state with other bits added, such as 0x14, falls to the
    // default. The result is a literal and must not be freed.
    switch (state) {
    case 0: return "Undefined";
    case 1: return "Init";
    case 2: return "Pre-Operational";
    case 3: return "Bootstrap";
    case 4: return "Safe-Operational";
    case 8: return "Operational";
    default: return "Invalid state";
    }
}

const char* QELGetBoolString(bool value) { return value ? "Yes" : "No"; }

// Runs connect, load, cyclic start, Operational request and task start in that order, and returns
// at the first of them that fails. Earlier steps are not undone, so masterStarted may be 1
// although an error comes back.
EcatResult QELStartMaster(void* server, void* hMaster, CEcatMasterServerParameters* params) {
    if (hMaster == nullptr || params == nullptr) {
        std::printf("Master start: ERROR master not exists!\n");
        return ECAT_E_INVALIDARG;
    }
    params->masterStarted = 0;
    if (params->mode != 0) return ECAT_E_INVALIDARG;
    uint8_t started = 0;
    if (ECAT_FAILED(EcatIsMasterStarted(hMaster, &started))) return ECAT_E_FAIL;
    if (started != 0) {
        // A master already running is left as it is: no configuration is loaded and the process
        // task is not started on this path.
        params->masterStarted = 1;
        return ECAT_S_OK;
    }
    std::printf("Master connection: ");
    EcatResult r = connect(hMaster, *params);
    // An existing connection is good enough, so a start repeated after a failed load can get past
    // this step. The line then reads OK.
    if (r == ECAT_E_ALREADY_CONNECTED) r = ECAT_S_OK;
    if (!step_done(r)) return r;
    std::printf("Load configuration: ");
    r = EcatLoadConfigFromFileA(hMaster, params->configfile.c_str());
    if (!step_done(r)) return r;
    // The result is not looked at: a timeout that is not accepted does not end the start.
    EcatSetAutoRecoveryTimeout(hMaster, params->autorecoverytimeout);
    std::printf("Start cyclic operation: ");
    r = EcatStartCyclicOperation(hMaster, params->cycletime, params->subcycletime, kCyclicPriority);
    if (r == ECAT_E_ALREADY_STARTED) r = ECAT_S_OK;
    // Set before the Operational request, because the cycle has been started by now even if that
    // request fails.
    if (!ECAT_FAILED(r)) params->masterStarted = 1;
    if (!step_done(r)) return r;
    std::printf("Request master Operation state: ");
    r = EcatRequestMasterState(hMaster, kStateOp);
    if (!step_done(r)) return r;
    if (params->processtask.empty()) return ECAT_S_OK;
    std::printf("Start process task: ");
    // The server handle is looked up in the live set, so one that is not there fails here with
    // ECAT_E_INVALIDARG. The 1 asks for a start; QELStopProcessTask sends 0.
    r = EcatMasterServerStartTask(server, 1, params->processtask.c_str());
    if (!step_done(r)) {
        // The name is dropped from the caller's parameters, so a later start with them ends before
        // this step and does not try the task again.
        params->processtask.clear();
        return r;
    }
    return ECAT_S_OK;
}

// Asks for Init, stops the cycle, then disconnects. Once the arguments pass, only the
// disconnection decides the result; failures of the two steps before it are just printed.
EcatResult QELStopMaster(void* hMaster, CEcatMasterServerParameters* params) {
    if (hMaster == nullptr || params == nullptr) {
        std::printf("Master stop: ERROR master not exists!\n");
        return ECAT_E_INVALIDARG;
    }
    if (params->mode != 0) return ECAT_E_INVALIDARG;
    // The INIT request and the stop of the cycle go on whatever they answer.
    std::printf("Request master Init state: ");
    step_done(EcatRequestMasterState(hMaster, kStateInit));
    // The pause gives the slaves time to reach Init before the cyclic operation is stopped.
    const timespec settle{0, kInitSettleNs};
    ::nanosleep(&settle, nullptr);
    std::printf("Master stop cyclic operation: ");
    step_done(EcatStopCyclicOperation(hMaster));
    params->masterStarted = 0;
    std::printf("Master disconnection: ");
    const EcatResult r = EcatDisconnectMaster(hMaster);
    return step_done(r) ? ECAT_S_OK : r;
}

// Loads the configuration file into the master. A running master is stopped for the load, then
// started again and asked for the state that was requested before. A master that is not running
// only gets the load.
EcatResult QELUpdateConfiguration(void* hMaster, CEcatMasterServerParameters* params) {
    if (hMaster == nullptr || params == nullptr || params->configfile.empty() || params->mode != 0)
        return ECAT_E_INVALIDARG;
    uint8_t started = 0;
    EcatResult r = EcatIsMasterStarted(hMaster, &started);
    if (ECAT_FAILED(r)) return r;
    // Init stands when the requested state cannot be read: the update still goes on, and the
    // master is asked for Init at the end.
    uint8_t state = kStateInit;
    if (started != 0) {
        uint8_t requested = kStateInit;
        r = EcatGetMasterReqState(hMaster, &requested);
        if (ECAT_FAILED(r)) {
            std::printf("FAILED to get old requested master state (error code 0x%04X: %s)\n",
                        static_cast<unsigned>(r), QELGetErrorDescription(r));
        } else {
            state = requested;
        }
        std::printf("Master stop cyclic operation: ");
        step_done(EcatStopCyclicOperation(hMaster));
    }
    std::printf("Load configuration: ");
    r = EcatLoadConfigFromFileA(hMaster, params->configfile.c_str());
    // A failure from here on returns with the old configuration not brought back and, if the cycle
    // was stopped above, without restarting it.
    if (!step_done(r)) return r;
    if (started == 0) return ECAT_S_OK;
    std::printf("Start cyclic operation: ");
    r = EcatStartCyclicOperation(hMaster, params->cycletime, params->subcycletime, kCyclicPriority);
    if (!step_done(r)) return r;
    std::printf("Request master %s state: ", QELGetStateString(state));
    r = EcatRequestMasterState(hMaster, state);
    return step_done(r) ? ECAT_S_OK : r;
}

// Writes started only when the query succeeds, so the caller's variable keeps its old value on an
// error.
EcatResult QELIsMasterStarted(void* hMaster, _EcatMasterServerType type, bool* started) {
    if (type != 0 || started == nullptr) return ECAT_E_INVALIDARG;
    uint8_t value = 0;
    const EcatResult r = EcatIsMasterStarted(hMaster, &value);
    if (!ECAT_FAILED(r)) *started = value != 0;
    return r;
}

// Connects and nothing more. ECAT_E_ALREADY_CONNECTED comes back to the caller as it is, whereas
// QELStartMaster takes it as success.
EcatResult QELConnectMaster(void* hMaster, CEcatMasterServerParameters* params) {
    if (params == nullptr || params->mode != 0) return ECAT_E_INVALIDARG;
    return connect(hMaster, *params);
}

// Only disconnects: the Init request, the pause and the stop of the cycle belong to QELStopMaster,
// and masterStarted keeps its value.
EcatResult QELDisconnectMaster(void* hMaster, CEcatMasterServerParameters* params) {
    if (hMaster == nullptr || params == nullptr || params->mode != 0) return ECAT_E_INVALIDARG;
    return EcatDisconnectMaster(hMaster);
}

EcatResult QELGetMasterVersion(void* server, _EcatMasterServerType type, uint32_t* version, uint32_t* build) {
    if (server == nullptr || type != 0) return ECAT_E_INVALIDARG;
    return errors_only(EcatGetMasterVersion(version, build));
}

EcatResult QELGetStatistics(void* hMaster, _EcatMasterServerType type, tagEcatStatistics* statistics) {
    if (type != 0 || statistics == nullptr) return ECAT_E_INVALIDARG;
    return errors_only(EcatGetStatistics(hMaster, statistics));
}

EcatResult QELResetStatistics(void* hMaster, _EcatMasterServerType type) {
    if (hMaster == nullptr || type != 0) return ECAT_E_INVALIDARG;
    return errors_only(EcatResetStatistics(hMaster));
}

EcatResult QELSSGetSlaveCount(void* hMaster, _EcatMasterServerType type, uint16_t* count) {
    if (hMaster == nullptr || type != 0) return ECAT_E_INVALIDARG;
    return errors_only(EcatSSGetSlaveCount(hMaster, count));
}

// The task is started on the master kept by the server object; hMaster is tested for null but not
// passed on.
EcatResult QELStartProcessTask(void* server, void* hMaster, _EcatMasterServerType type, const char* taskName) {
    if (hMaster == nullptr || type != 0) return ECAT_E_INVALIDARG;
    return errors_only(EcatMasterServerStartTask(server, 1, taskName));
}

// A stop is the same call with 0 and no name, so the name given is not read.
EcatResult QELStopProcessTask(void* server, void* hMaster, _EcatMasterServerType type, const char*) {
    if (hMaster == nullptr || type != 0) return ECAT_E_INVALIDARG;
    return errors_only(EcatMasterServerStartTask(server, 0, nullptr));
}

void RequestServerDaemonExit(int) {}
