// bench-libs: ravnrpc
// One 4 MiB message from pipe to pipe between two framework instances over
// loopback, against a bare TCP loopback transfer of 4 MiB in the same run.
// The pipe leaves in 1440-byte pieces, one per worker pass.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ratio.h"
#include "ravn/rpc/EcatPipe.h"
#include "ravn/rpc/socket_fc.h"

namespace {

// Times 4 MiB messages sent over loopback, once from pipe to pipe and once through bare sockets,
// and registers the ratios between them. In the pipe run, callbacks from the socket threads build
// the pipes, feed them and update a flag and a counter under a mutex, while the benchmark thread
// sends and then sleeps on a condition variable. The bare run keeps the same lockstep with a sink
// thread, so both time complete delivery, one message at a time. The keys given to record must
// equal those given to compare, or the pair is left out of the report.
const bool kPair = bench_ratio::compare("RPC pipe, one 4 MiB message", "pipe 4 MiB", "tcp 4 MiB", 8.0);
// The pieces alone: the same bytes as one send per 1440-byte piece, each but
// the last marked more, as the pipe hands them to its socket. What the pipe
// costs beyond that is its own.
const bool kPieces = bench_ratio::compare("RPC pipe against its pieces sent bare", "pipe 4 MiB", "tcp 1440-byte sends", 1.25);

constexpr uint32_t kMessage = 4u << 20;

class Side final : public CSocketThreadNotify {
public:
    Side() { thread.SetNotificationHandler(this); }
    // Stops in the destructor body because members die in reverse order: pipe, lock and cv go
    // before thread, and a late callback would use them.
    ~Side() override { thread.Stop(); }
    void OnFail(uint32_t, int) override {}
    void OnIdle(uint32_t) override {}
    void OnOperation(uint32_t code, uint64_t) override {
        // The accepting side becomes ready here, not in OnAccept; the connecting side does so in
        // OnConnect.
        if (code == CFSocketThreadBase::MsgAddChannel) set_ready();
    }
    void OnAccept(uint16_t, uint32_t id, const sockaddr_in&) override { make_pipe(id); }
    void OnConnect(uint32_t id) override {
        // The pipe must exist before ready is set, since the benchmark thread uses client.pipe as
        // soon as wait_ready returns.
        make_pipe(id);
        set_ready();
    }
    void OnRead(uint32_t, uint64_t buffered) override {
        pipe->ProcessInputData(buffered);
        // A read that leaves no finished entry counts nothing and wakes nobody.
        if (pipe->InputList().empty()) return;
        // done is empty at this point, so the swap takes the entries and leaves the pipe an empty
        // list.
        done.swap(pipe->InputList());
        {
            std::lock_guard<std::mutex> guard(lock);
            received += done.size();
            cv.notify_all();
        }
        // The consumer frees what it was given after it took it.
        for (auto& entry : done) delete entry.blob;
        done.clear();
    }
    void OnWrite(uint32_t, uint64_t) override {
        // The check covers a write notification that arrives before make_pipe has run.
        if (pipe) pipe->SendData(false);
    }
    void OnCloseChannel(uint32_t, bool) override {}

    void wait_ready() {
        std::unique_lock<std::mutex> guard(lock);
        cv.wait(guard, [&] { return ready; });
    }
    // n is a running total since construction, not a number of further messages; an arrival before
    // the wait is still seen by the predicate.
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
    std::vector<CEcatPipe::tagIData> done;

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
    // The order matters: the port is open and both threads run before the client connects, and the
    // first failure skips the rest.
    if (server.thread.OpenPort(port, "127.0.0.1") != 0 || server.thread.Start() != 0 || client.thread.Start() != 0 ||
        client.thread.Connect("127.0.0.1", port, id) != 0) {
        state.SkipWithError("no loopback connection");
        return;
    }
    client.wait_ready();
    server.wait_ready();
    std::vector<uint8_t> payload(kMessage, 0x5A);
    size_t sent = 0;
    CEcatBlob next(_EVT_BLOB{kMessage, payload.data()});
    const auto lap = bench_ratio::start();
    for (auto _ : state) {
        // sent is both message number and wait target: the third iteration sends number 3 and
        // waits until received reaches 3.
        client.pipe->SendData(next, static_cast<uint32_t>(++sent), false);
        // The sender builds its next message while this one travels: the
        // figure is the pipe's, as the baseline's is the socket's alone.
        CEcatBlob built(_EVT_BLOB{kMessage, payload.data()});
        next.TakeOver(built);
        server.wait_received(sent);
    }
    bench_ratio::record("pipe 4 MiB", state, lap);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessage);
}
// The transfer runs largely on the socket threads while this one sleeps, so its own processor time
// would undercount.
BENCHMARK(BM_PipeLoopback4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// piece 0: the whole message in one send.
void bare_tcp(benchmark::State& state, size_t piece, const char* key) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Binding to port 0 lets the kernel choose; this writes the chosen port into addr for connect.
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listener, 1);
    const int writer = socket(AF_INET, SOCK_STREAM, 0);
    // Connecting before accept on one thread works because the kernel completes the handshake from
    // the listen backlog.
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
            // recv ignores message boundaries, so whole messages come from integer division:
            // 4194303 bytes give 0, 4194304 give 1. The lock is taken only when that number grows.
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
            const size_t rest = payload.size() - at;
            // With 1440-byte pieces, 4194304 bytes make 2912 full sends and a last one of 1024,
            // the only one without MSG_MORE.
            const size_t n_try = piece == 0 ? rest : std::min(rest, piece);
            const int more = n_try < rest ? MSG_MORE : 0;
            const ssize_t n = send(writer, payload.data() + at, n_try, MSG_NOSIGNAL | more);
            if (n <= 0) break;
            // send may accept fewer bytes than asked, so the position moves by what was taken.
            at += static_cast<size_t>(n);
        }
        ++sent;
        std::unique_lock<std::mutex> guard(lock);
        cv.wait(guard, [&] { return done >= sent; });
    }
    bench_ratio::record(key, state, lap);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessage);
    // Shutting down first makes the sink's recv return 0 and its loop end; otherwise join would
    // wait forever.
    shutdown(writer, SHUT_RDWR);
    sink.join();
    close(writer);
    close(reader);
    close(listener);
}
void BM_BareTcpLoopback4MiB(benchmark::State& state) { bare_tcp(state, 0, "tcp 4 MiB"); }
BENCHMARK(BM_BareTcpLoopback4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Taking the size from the pipe's own constant keeps this baseline in step with it.
void BM_BareTcpPieces4MiB(benchmark::State& state) { bare_tcp(state, CEcatPipe::kPiece, "tcp 1440-byte sends"); }
BENCHMARK(BM_BareTcpPieces4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
