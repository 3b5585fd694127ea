// bench-libs: ravnrpc
// One "GetMasterState" round trip through ExecuteRPCCommandEx, the server and
// a fake back-end whose executor runs as soon as the request is queued,
// against a bare TCP loopback ping-pong of the same request and response
// sizes in the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/futex.h>
#include <sys/syscall.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../rpc/tests/support/fake_backend.h"
#include "../rpc/tests/support/wire_client.h"
#include "ravn/rpc/EcatServer.h"
#include "ravn/rpc/rpc_client.h"
#include "ratio.h"

namespace {

const bool kPair = bench_ratio::compare("RPC GetMasterState call", "call", "ping-pong", 3.0);

// Runs each command the moment it is queued. The runner stands in for the
// server's executor thread and sleeps on a futex word: one wake and one wait
// per command, the least a hand-off between two threads costs.
class EagerBackend final : public rpctest::FakeBackend {
public:
    int AddRPCCommand(CEcatPipe& pipe) override {
        CRPCExecutor::AddRPCCommand(pipe);
        queued.fetch_add(1);
        return 0;
    }
    // A runner counts itself asleep before it looks at the word a last
    // time, and the word moves before the count is read: no wake is lost.
    void wake() {
        if (queued.load() != 0 && sleeping.load() != 0) futex(FUTEX_WAKE_PRIVATE, 1);
    }
    void stop_runner() {
        stop.store(true);
        queued.fetch_add(1);
        futex(FUTEX_WAKE_PRIVATE, 1);
    }
    void run(CEcatServer& server) {
        while (!stop.load()) {
            if (queued.load() == 0) {
                sleeping.fetch_add(1);
                if (queued.load() == 0) futex(FUTEX_WAIT_PRIVATE, 0);
                sleeping.fetch_sub(1);
                continue;
            }
            queued.fetch_sub(1);
            Run(server);
        }
    }

private:
    void futex(int op, uint32_t value) {
        (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&queued), op, value, nullptr, nullptr, 0);
    }
    std::atomic<uint32_t> queued{0};
    std::atomic<uint32_t> sleeping{0};
    std::atomic<bool> stop{false};
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word");

// The runner is woken once the worker has left OnRead: queuing happens under
// the server lock, and a runner woken inside it would first wait for it.
class EagerServer final : public CEcatServer {
public:
    explicit EagerServer(EagerBackend& backend) : m_backend(backend) {}
    void OnRead(uint32_t id, uint64_t buffered) override {
        CEcatServer::OnRead(id, buffered);
        m_backend.wake();
    }

private:
    EagerBackend& m_backend;
};

std::vector<_ECAT_VALUE> state_request() { return rpctest::standard(8, 1, {rpctest::out_int()}); }

void BM_GetMasterStateCall(benchmark::State& state) {
    EagerBackend backend;
    backend.answer_with_pattern = true;
    int master;
    backend.Handle2Index(&master, EcatObjectTypeMaster);
    EagerServer server(backend);
    server.Settings().bindAddress = "127.0.0.1";
    server.SetExecutor(&backend);
    server.SetPort(rpctest::fresh_port());
    if (server.Start() != 0) {
        state.SkipWithError("server");
        return;
    }
    std::thread runner([&] { backend.run(server); });
    uint16_t id = 0;
    EcatRPCStartClientEx("127.0.0.1", server.GetPort(), &id);
    auto values = state_request();
    for (int i = 0; i < 500 && EcatRPCGetClientStateEx(id) != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto lap = bench_ratio::start();
    for (auto _ : state) {
        values[1].value = 0x8003;
        const uint32_t r = ExecuteRPCCommandEx(id, "GetMasterState", &values[0], &values[1], &values[2], &values[3], nullptr);
        if (r != 0) {
            state.SkipWithError("call failed");
            break;
        }
    }
    bench_ratio::record("call", state, lap);
    EcatRPCStopClientEx(id);
    backend.stop_runner();
    runner.join();
    server.Stop();
}
BENCHMARK(BM_GetMasterStateCall)->UseRealTime();

// Request and response sizes of the call above, on the wire.
std::pair<size_t, size_t> message_sizes() {
    auto values = state_request();
    std::vector<const _ECAT_VALUE*> params;
    for (auto& v : values) params.push_back(&v);
    CEcatBlob* request = rpctest::request_blob("GetMasterState", 1, params);
    CRPCCommand command;
    command.SetRcvData(*request);
    command.RcvSet().DeSerializeData();
    command.CreateResponseFromRcvData(0);
    command.SendSet().SerializeData();
    unsigned response = 0;
    command.SendSet().GetSerializedData(response);
    // The client's request also carries the execution time-out.
    const size_t sizes_request = request->size() + 16 + 24;
    delete request;
    return {sizes_request, response + 16};
}

void BM_BareTcpPingPong(benchmark::State& state) {
    const auto [request, response] = message_sizes();
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int server = ::accept(listener, nullptr, nullptr);
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto exchange = [](int fd, std::vector<char>& buf, size_t n, bool send_first) {
        auto move = [&](bool sending) {
            size_t done = 0;
            while (done < n) {
                const ssize_t r = sending ? ::send(fd, buf.data() + done, n - done, 0) : ::recv(fd, buf.data() + done, n - done, 0);
                if (r <= 0) return false;
                done += static_cast<size_t>(r);
            }
            return true;
        };
        return send_first ? move(true) : move(false);
    };
    std::vector<char> req(request), resp(response), sreq(request), sresp(response);
    bool stop = false;
    std::thread echo([&] {
        while (exchange(server, sreq, request, false) && exchange(server, sresp, response, true)) {
        }
        (void)stop;
    });
    const auto lap = bench_ratio::start();
    for (auto _ : state) {
        exchange(client, req, request, true);
        exchange(client, resp, response, false);
    }
    bench_ratio::record("ping-pong", state, lap);
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    echo.join();
    ::close(server);
    ::close(listener);
}
BENCHMARK(BM_BareTcpPingPong)->UseRealTime();

}  // namespace
