// bench-libs: ravnrpc
// One 4 MiB message from pipe to pipe between two framework instances over
// loopback, against a bare TCP loopback transfer of 4 MiB in the same run.
// The pipe leaves in 1440-byte pieces, one per worker pass.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ratio.h"
#include "ravn/rpc/EcatPipe.h"
#include "ravn/rpc/socket_fc.h"

namespace {

const bool kPair = bench_ratio::compare("RPC pipe, one 4 MiB message", "pipe 4 MiB", "tcp 4 MiB", 8.0);

constexpr uint32_t kMessage = 4u << 20;

class Side final : public CSocketThreadNotify {
public:
    Side() { thread.SetNotificationHandler(this); }
    ~Side() override { thread.Stop(); }
    void OnFail(uint32_t, int) override {}
    void OnIdle(uint32_t) override {}
    void OnOperation(uint32_t code, uint64_t) override {
        if (code == CFSocketThreadBase::MsgAddChannel) set_ready();
    }
    void OnAccept(uint16_t, uint32_t id, const sockaddr_in&) override { make_pipe(id); }
    void OnConnect(uint32_t id) override {
        make_pipe(id);
        set_ready();
    }
    void OnRead(uint32_t, uint64_t buffered) override {
        pipe->ProcessInputData(buffered);
        if (pipe->InputList().empty()) return;
        for (auto& entry : pipe->InputList()) delete entry.blob;
        std::lock_guard<std::mutex> guard(lock);
        received += pipe->InputList().size();
        pipe->InputList().clear();
        cv.notify_all();
    }
    void OnWrite(uint32_t, uint64_t) override {
        if (pipe) pipe->SendData(false);
    }
    void OnCloseChannel(uint32_t, bool) override {}

    void wait_ready() {
        std::unique_lock<std::mutex> guard(lock);
        cv.wait(guard, [&] { return ready; });
    }
    void wait_received(size_t n) {
        std::unique_lock<std::mutex> guard(lock);
        cv.wait(guard, [&] { return received >= n; });
    }

    CFSocketThread thread;
    std::unique_ptr<CEcatPipe> pipe;
    std::mutex lock;
    std::condition_variable cv;
    bool ready = false;
    size_t received = 0;

private:
    void make_pipe(uint32_t id) {
        pipe = std::make_unique<CEcatPipe>(id);
        pipe->SetSocketThread(&thread);
    }
    void set_ready() {
        std::lock_guard<std::mutex> guard(lock);
        ready = true;
        cv.notify_all();
    }
};

void BM_PipeLoopback4MiB(benchmark::State& state) {
    Side server, client;
    uint16_t port = 0;
    uint32_t id = 0;
    if (server.thread.OpenPort(port, "127.0.0.1") != 0 || server.thread.Start() != 0 || client.thread.Start() != 0 ||
        client.thread.Connect("127.0.0.1", port, id) != 0) {
        state.SkipWithError("no loopback connection");
        return;
    }
    client.wait_ready();
    server.wait_ready();
    std::vector<uint8_t> payload(kMessage, 0x5A);
    size_t sent = 0;
    const auto lap = bench_ratio::start();
    for (auto _ : state) {
        CEcatBlob blob(_EVT_BLOB{kMessage, payload.data()});
        client.pipe->SendData(blob, static_cast<uint32_t>(++sent), false);
        server.wait_received(sent);
    }
    bench_ratio::record("pipe 4 MiB", state, lap);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessage);
}
BENCHMARK(BM_PipeLoopback4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareTcpLoopback4MiB(benchmark::State& state) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listener, 1);
    const int writer = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("no loopback connection");
        return;
    }
    const int reader = accept(listener, nullptr, nullptr);
    const int on = 1;
    setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    std::mutex lock;
    std::condition_variable cv;
    size_t done = 0;
    std::thread sink([&] {
        std::vector<uint8_t> buffer(1 << 16);
        uint64_t total = 0;
        uint64_t complete = 0;
        for (;;) {
            const ssize_t n = recv(reader, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            total += static_cast<uint64_t>(n);
            if (total / kMessage > complete) {
                complete = total / kMessage;
                std::lock_guard<std::mutex> guard(lock);
                done = complete;
                cv.notify_all();
            }
        }
    });
    std::vector<uint8_t> payload(kMessage, 0x5A);
    size_t sent = 0;
    const auto lap = bench_ratio::start();
    for (auto _ : state) {
        for (size_t at = 0; at < payload.size();) {
            const ssize_t n = send(writer, payload.data() + at, payload.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ++sent;
        std::unique_lock<std::mutex> guard(lock);
        cv.wait(guard, [&] { return done >= sent; });
    }
    bench_ratio::record("tcp 4 MiB", state, lap);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessage);
    shutdown(writer, SHUT_RDWR);
    sink.join();
    close(writer);
    close(reader);
    close(listener);
}
BENCHMARK(BM_BareTcpLoopback4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
