// A test server, never installed: a master on an ENI fixture's simulated
// segment served over RPC with the card back-end as executor.
//   backend_server <eni> <state> <dir> [<slaves.json>]
// The segment's slaves come from the ENI or from the slave description. The
// master's folder is <dir>/master/, the simulated core's memory file
// <dir>/mem. Prints the port once the master is in <state> and the server
// listens on 127.0.0.1.
//
// Lines on stdin look at and steer the segment, one answer line each,
// "= <hex bytes>" ("= -" when there is nothing, "= ?" for a bad line):
//   eeprom <slave> <address> <bytes>  EEPROM bytes (byte address, hex)
//   reg <slave> <address> <bytes>  register memory (address in hex)
//   inputs <slave> <hex>           fixed inputs from now on
//   outputs <slave>                the outputs the slave holds
//   hold <slave> <0|1>             the slave's mailbox replies held back
//   soe <slave> <drive> <idn>      the drive's value of an IDN
//   aoe <slave> <group> <offset>   the ADS server's value
//   coe <slave>                    the CoE services the slave saw (a count)
//   sdo <slave> <index> <subindex> the CoE server's entry value
//
// Ends on SIGTERM: the master's cycle stops first (its mailbox thread's end
// completes every request still queued, so a request the server waits on
// ends), then the server and the back-end go, with whatever it still runs.
// Prints "threads <old> <all>": the threads left that were there before
// the server started, and all threads left; equal unless the server or the
// back-end left one of its own.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "../thread_count.h"
#include "ravn/master/api.h"
#include "ravn/rpc/EcatServer.h"
#include "ravnsim/r5/r5.h"
#include "ravnsim/segment/segment.h"
#include "support/wire_client.h"

namespace {

// The wire fixtures' thread keys: one FIFO priority under the sanitizers,
// whose spin locks livelock between priorities on one CPU.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr const char* kThreadKeys = "Threads.BasePriority=10\nThreads.RT.Normalizer=8\n";
#else
constexpr const char* kThreadKeys = "Threads.BasePriority=10\n";
#endif

// Hands out the one master it serves and never frees it.
class ServedBackend : public CRPCExecutorUserToUser {
public:
    explicit ServedBackend(void* master) : m_master(master) {}
    ~ServedBackend() override { end_logger_thread(); }
    EcatResult CreateMaster(void** master) override {
        if (master == nullptr) return ECAT_E_INVALIDPOINTER;
        *master = m_master;
        return ECAT_S_OK;
    }
    EcatResult FreeMaster(void*) override { return ECAT_S_OK; }

private:
    void* m_master;
};

int fail(const char* what, EcatResult r = 0) {
    std::fprintf(stderr, "backend_server: %s 0x%X\n", what, r);
    return 1;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

bool unhex(const std::string& text, std::vector<uint8_t>& bytes) {
    if (text.size() % 2 != 0) return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string two = text.substr(i, 2);
        bytes.push_back(static_cast<uint8_t>(std::strtoul(two.c_str(), &end, 16)));
        if (end != two.c_str() + 2) return false;
    }
    return true;
}

// One control line; the answer without its "= ".
std::string control(ravnsim::segment::segment& segment, const std::string& line) {
    std::istringstream in(line);
    std::string what;
    size_t slave = 0;
    in >> what >> slave;
    if (!in || slave >= segment.slave_count()) return "?";
    if (what == "eeprom") {
        size_t address = 0, bytes = 0;
        if (!(in >> std::hex >> address >> std::dec >> bytes)) return "?";
        const std::vector<uint8_t> eeprom = segment.eeprom(slave);
        if (address > eeprom.size() || bytes > eeprom.size() - address) return "-";
        return hex({eeprom.begin() + static_cast<long>(address), eeprom.begin() + static_cast<long>(address + bytes)});
    }
    if (what == "reg") {
        unsigned address = 0, bytes = 0;
        if (!(in >> std::hex >> address >> std::dec >> bytes) || address > 0xFFFF || bytes > 0x10000) return "?";
        return hex(segment.read(slave, static_cast<uint16_t>(address), bytes));
    }
    if (what == "inputs") {
        std::string text;
        std::vector<uint8_t> bytes;
        if (!(in >> text) || !unhex(text, bytes)) return "?";
        segment.set_inputs(slave, bytes);
        return "";
    }
    if (what == "outputs") return hex(segment.outputs(slave));
    if (what == "hold") {
        int hold = 0;
        if (!(in >> hold)) return "?";
        segment.hold_mailbox_replies(slave, hold != 0);
        return "";
    }
    if (what == "soe") {
        unsigned drive = 0, idn = 0;
        if (!(in >> drive >> idn)) return "?";
        const auto value = segment.soe_value(slave, static_cast<uint8_t>(drive), static_cast<uint16_t>(idn));
        return value ? hex(*value) : "-";
    }
    if (what == "aoe") {
        uint32_t group = 0, offset = 0;
        if (!(in >> group >> offset)) return "?";
        const auto value = segment.aoe_value(slave, group, offset);
        return value ? hex(*value) : "-";
    }
    if (what == "coe") return std::to_string(segment.coe_services(slave).size());
    if (what == "sdo") {
        unsigned index = 0, subindex = 0;
        if (!(in >> index >> subindex)) return "?";
        const auto value = segment.coe_value(slave, static_cast<uint16_t>(index), static_cast<uint8_t>(subindex));
        return value ? hex(*value) : "-";
    }
    return "?";
}

// Serves control lines until SIGTERM arrives on `signals`.
void serve_control(ravnsim::segment::segment& segment, int signals) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    nfds_t count = 2;
    std::string pending;
    for (;;) {
        if (poll(fds, count, -1) < 0) continue;
        if (fds[0].revents != 0) return;
        if (count == 2 && fds[1].revents != 0) {
            char buffer[512];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                count = 1;  // no more lines: wait for the signal alone
                continue;
            }
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                std::printf("= %s\n", control(segment, pending.substr(0, end)).c_str());
                std::fflush(stdout);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: backend_server <eni> <state> <dir> [<slaves.json>]\n");
        return 2;
    }
    const std::string eni = argv[1];
    const auto state = static_cast<uint8_t>(std::atoi(argv[2]));
    const std::string dir = argv[3];
    const std::string folder = dir + "/master/";
    ::mkdir(folder.c_str(), 0700);
    // SIGTERM is read from a signal descriptor below: block it before any
    // thread starts.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    const int signals = signalfd(-1, &term, SFD_CLOEXEC);
    if (signals < 0) return fail("signalfd");

    const std::string mem = dir + "/mem";
    const std::string ini = std::string("embedded://x/[QELMaster]\n") + kThreadKeys + "DefaultFolder=" + folder + "\n";
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The driver's threads at the same one priority.
    for (const char* key : {"KORAX_PRIO_TX_H", "KORAX_PRIO_TX_M", "KORAX_PRIO_TX_L", "KORAX_PRIO_RX_H", "KORAX_PRIO_RX_L"})
        setenv(key, "18", 1);
#endif
    setenv("KORAX_MEM", mem.c_str(), 1);
    setenv("ECAT_MASTER_INI_FILE", ini.c_str(), 1);

    std::string error;
    auto segment = argc == 5 ? ravnsim::segment::segment::from_json_file(argv[4], &error)
                             : ravnsim::segment::segment::from_eni(eni, &error);
    if (!segment) return fail(error.c_str());
    ravnsim::r5::options options;
    options.mem = mem;
    auto core = ravnsim::r5::core::create(options, &error);
    if (!core) return fail(error.c_str());
    auto link = std::make_unique<ravnsim::r5::segment_link>(*core, *segment);
    core->set_link(link.get());
    core->start();

    void* master = nullptr;
    EcatResult r = EcatCreateMaster(&master);
    if (r != ECAT_S_OK) return fail("create", r);
    r = EcatConnectMaster(master, 0, reinterpret_cast<const uint16_t*>(u"ravn0"), nullptr, nullptr);
    if (r != ECAT_S_OK) return fail("connect", r);
    if ((r = EcatLoadConfigFromFileA(master, eni.c_str())) != ECAT_S_OK) return fail("load", r);
    if ((r = EcatStartCyclicOperation(master, 1000, 2000, 0)) != ECAT_S_OK) return fail("start", r);
    if ((r = EcatRequestMasterState(master, state)) != ECAT_S_OK) return fail("request", r);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    uint8_t now = 0;
    while ((EcatGetMasterState(master, &now) != ECAT_S_OK || now != state) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (now != state) return fail("state", now);

    const std::set<long> before = process_thread_ids();
    auto* backend = new ServedBackend(master);
    CEcatServer server;
    server.Settings().bindAddress = "127.0.0.1";
    server.SetExecutor(backend);
    server.SetPort(rpctest::fresh_port());
    if ((r = server.Start()) != 0) return fail("listen", r);
    std::atomic<bool> stopping{false};
    std::thread runner([&] {
        while (!stopping.load()) {
            backend->Run(server);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::printf("%u\n", static_cast<unsigned>(server.GetPort()));
    std::fflush(stdout);

    serve_control(*segment, signals);
    stopping = true;
    EcatStopCyclicOperation(master);
    runner.join();
    server.Stop();
    delete backend;
    const std::set<long> after = process_thread_ids();
    size_t old = 0;
    for (long id : after) old += before.count(id);
    std::printf("threads %zu %zu\n", old, after.size());
    std::fflush(stdout);

    EcatDisconnectMaster(master);
    EcatFreeMaster(master);
    core->stop();
    close(signals);
    return old == after.size() ? 0 : 3;
}
