// A test server, never installed: a master on an ENI fixture's simulated
// segment served over RPC with the card back-end as executor.
//   backend_server <eni> <state> <dir>
// The master's folder is <dir>/master/, the simulated core's memory file
// <dir>/mem. Prints the port once the master is in <state> and the server
// listens on 127.0.0.1; ends on SIGTERM, deleting the back-end first (with
// whatever it still runs), and prints the process's thread count before the
// server started and after it ended ("threads <before> <after>").
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: backend_server <eni> <state> <dir>\n");
        return 2;
    }
    const std::string eni = argv[1];
    const auto state = static_cast<uint8_t>(std::atoi(argv[2]));
    const std::string dir = argv[3];
    const std::string folder = dir + "/master/";
    ::mkdir(folder.c_str(), 0700);
    // SIGTERM is taken by sigwait below: block it before any thread starts.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    const std::string mem = dir + "/mem";
    const std::string ini = std::string("embedded://x/[QELMaster]\n") + kThreadKeys + "DefaultFolder=" + folder + "\n";
    setenv("KORAX_MEM", mem.c_str(), 1);
    setenv("ECAT_MASTER_INI_FILE", ini.c_str(), 1);

    std::string error;
    auto segment = ravnsim::segment::segment::from_eni(eni, &error);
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

    const size_t before = process_thread_count();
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

    int signal = 0;
    sigwait(&term, &signal);
    stopping = true;
    runner.join();
    server.Stop();
    delete backend;
    const size_t after = process_thread_count();
    std::printf("threads %zu %zu\n", before, after);
    std::fflush(stdout);

    EcatStopCyclicOperation(master);
    EcatDisconnectMaster(master);
    EcatFreeMaster(master);
    core->stop();
    return after == before ? 0 : 3;
}
