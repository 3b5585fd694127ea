// Two framework instances in one process exchange value sets of random size
// through their pipes in both directions: nothing lost, nothing reordered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "ravn/rpc/EcatPipe.h"
#include "ravn/rpc/Serialize.h"
#include "ravn/rpc/socket_fc.h"
#include "support/loopback.h"

namespace {

// Number of value sets each endpoint sends; wait_received finishes only when the peer has counted
// exactly this many.
constexpr uint32_t kSets = 10000;
constexpr uint32_t kMaxBytes = 256 * 1024;

// Log-uniform between 1 byte and 256 KiB, fixed per message and direction.
uint32_t size_of(uint32_t seq, uint32_t direction) {
    // Seeding from seq and direction lets the receiver work out the same size by itself. A draw of
    // u = 0.5 gives exp(0.5 * ln 262144) = 512 bytes; the clamp catches rounding at both ends.
    std::mt19937 rng(seq * 2 + direction);
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    return std::clamp<uint32_t>(static_cast<uint32_t>(std::exp(u * std::log(double{kMaxBytes}))), 1, kMaxBytes);
}

// Message seq carries the pattern from offset seq % 251 on, so neighbours differ.
const std::vector<uint8_t>& pattern() {
    static const std::vector<uint8_t> bytes = [] {
        // The 251 spare bytes let the largest message start at the highest offset, 250.
        std::vector<uint8_t> out(kMaxBytes + 251);
        // i * 13 alone repeats every 256 bytes; the shifted term adds 1 per 512 bytes, so a block
        // that is moved or doubled shows up.
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
        return out;
    }();
    return bytes;
}

const uint8_t* bytes_of(uint32_t seq) { return pattern().data() + seq % 251; }

// One side of the exchange. The callbacks build m_pipe, push out queued pieces and check what
// arrives, while send_all runs on a thread of the test and waits for m_ready before it touches the
// pipe.
class Endpoint final : public CSocketThreadNotify {
public:
    explicit Endpoint(uint32_t direction) : m_direction(direction) { thread.SetNotificationHandler(this); }
    // Members go in reverse order, so m_pipe, m_cv and m_lock would vanish before thread does; the
    // worker has to stop first.
    ~Endpoint() override { thread.Stop(); }

    void OnFail(uint32_t, int error) override { failed(error); }
    void OnIdle(uint32_t) override {}
    void OnOperation(uint32_t code, uint64_t data) override {
        // An accepted channel is usable once the worker has added it.
        if (code == CFSocketThreadBase::MsgAddChannel && m_pipe != nullptr &&
            reinterpret_cast<CFSChannel*>(static_cast<uintptr_t>(data))->id() == m_pipe->GetChannel())
            set_ready();
    }
    // The accepting side only builds the pipe here and becomes ready in OnOperation, while the
    // connecting side does both in OnConnect.
    void OnAccept(uint16_t, uint32_t id, const sockaddr_in&) override { make_pipe(id); }
    void OnConnect(uint32_t id) override {
        make_pipe(id);
        set_ready();
    }
    void OnRead(uint32_t, uint64_t buffered) override {
        m_pipe->ProcessInputData(buffered);
        // One read may complete several messages or none. The entries own their blobs, so each is
        // deleted after its check and the list is emptied before the next read.
        for (CEcatPipe::tagIData& entry : m_pipe->InputList()) {
            check(entry);
            delete entry.blob;
        }
        m_pipe->InputList().clear();
    }
    void OnWrite(uint32_t, uint64_t) override {
        // Moves the queue on by one step, also after send_all has returned with messages still
        // queued.
        if (m_pipe != nullptr) m_pipe->SendData(false);
    }
    void OnCloseChannel(uint32_t, bool) override { failed(-1); }

    // Sends every set, keeping a few queued.
    void send_all() {
        wait_ready();
        for (uint32_t seq = 0; seq < kSets && !m_failed; ++seq) {
            std::vector<uint8_t> data(bytes_of(seq), bytes_of(seq) + size_of(seq, m_direction));
            CSerialize set;
            _ECAT_VALUE_EX number{5, {EVT_UINT, EVT_IOT_IN, {}}};
            number.value.array = {0, 0, nullptr};
            number.value.value = seq;
            set.AddValue(number);
            _ECAT_VALUE_EX blob{6, {EVT_BLOB, EVT_IOT_IN, {}}};
            blob.value.array = {static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()), data.data()};
            set.AddValue(blob);
            ASSERT_TRUE(set.SerializeData());
            while (m_pipe->OutputQueued() >= 4 && !m_failed) std::this_thread::sleep_for(std::chrono::microseconds(100));
            // Sets average about 21 KB, so without the limit of four up to 210 MB could pile up.
            // The seq goes along as user data for the receiver to compare.
            m_pipe->SendData(set.GetBlob(), seq, false);
        }
    }
    bool wait_received(int seconds) {
        std::unique_lock<std::mutex> lock(m_lock);
        // Failure also ends the wait with true; only a timeout gives false, so the test checks
        // m_failed separately.
        return m_cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_received == kSets || m_failed; });
    }

    CFSocketThread thread;
    std::atomic<uint32_t> m_received{0};
    std::atomic<bool> m_failed{false};
    std::atomic<uint32_t> m_wrong{0};

private:
    void make_pipe(uint32_t id) {
        auto pipe = std::make_unique<CEcatPipe>(id);
        // The pipe gets its thread before it is published, so nobody finds it half set up.
        pipe->SetSocketThread(&thread);
        std::lock_guard<std::mutex> guard(m_lock);
        m_pipe = std::move(pipe);
    }
    void set_ready() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_ready = true;
        }
        m_cv.notify_all();
    }
    void wait_ready() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_cv.wait(lock, [&] { return m_ready; });
    }
    void failed(int) {
        m_failed = true;
        m_cv.notify_all();
    }
    // The peer sends in the other direction.
    void check(const CEcatPipe::tagIData& entry) {
        // The count of sets received is also the number expected next, so one lost set makes the
        // later ones count as wrong too.
        const uint32_t seq = m_received.load();
        CSerialize set;
        set.SetSerializedData(*entry.blob);
        const uint32_t expected_size = size_of(seq, 1 - m_direction);
        // The order matters: both values must exist before they are read, and the length must
        // match before memcmp uses it.
        bool ok = entry.unUserData == seq && set.DeSerializeData() == 2 && set.GetValue(0)->value.value == seq &&
                  set.GetValue(1)->value.array.length == expected_size;
        ok = ok && std::memcmp(set.GetValue(1)->value.array.data, bytes_of(seq), expected_size) == 0;
        if (!ok) ++m_wrong;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Raised after m_wrong, so a waiter that sees the full count also sees the final
            // number of errors.
            ++m_received;
        }
        m_cv.notify_all();
    }

    uint32_t m_direction;
    std::unique_ptr<CEcatPipe> m_pipe;
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_ready = false;
};

TEST(PipeExchange, TenThousandValueSetsEachWayOverLoopback) {
    Endpoint server(0), client(1);
    uint16_t port = 0;
    uint32_t id = 0;
    ASSERT_TRUE(rpctest::start_and_connect(server.thread, client.thread, port, id));

    std::thread to_client([&] { server.send_all(); });
    std::thread to_server([&] { client.send_all(); });
    // Joining proves only that the sets were queued; the waits below cover their arrival.
    to_client.join();
    to_server.join();
    EXPECT_TRUE(server.wait_received(90));
    EXPECT_TRUE(client.wait_received(90));
    EXPECT_FALSE(server.m_failed);
    EXPECT_FALSE(client.m_failed);
    EXPECT_EQ(server.m_received, kSets);
    EXPECT_EQ(client.m_received, kSets);
    EXPECT_EQ(server.m_wrong, 0u);
    EXPECT_EQ(client.m_wrong, 0u);
}

}  // namespace
