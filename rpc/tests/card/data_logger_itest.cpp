// The frame data logger's thread against a writer that fills the slots as
// the master does, from a thread of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "data_logger_hooks.h"

using dltest::TestLogger;

namespace {
namespace data_logger_itest {

void* const kMaster = reinterpret_cast<void*>(0x1234);

// The master's side: from the hand-over until the stop, writes frames
// 1..count into the slots in turn, each once its slot is free again.
class SlotWriter {
public:
    // The callbacks keep a pointer to this writer, so the logger must not call them once the
    // writer is gone. One writer serves one hand-over: m_stop is never cleared, and assigning to a
    // std::thread that is still joinable would terminate the program.
    SlotWriter(TestLogger& logger, uint32_t count, std::chrono::microseconds pause = {})
        : m_count(count), m_pause(pause) {
        logger.on_master_start = [this](uint8_t* buffer) {
            m_thread = std::thread([this, buffer] { write(buffer); });
        };
        logger.on_master_stop = [this] { stop(); };
    }
    ~SlotWriter() { stop(); }
    // Reached both from the master's stop and from the destructor; the joinable check makes the
    // second call harmless.
    void stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }
    uint32_t written() const { return m_written.load(); }

private:
    void write(uint8_t* buffer) {
        uint32_t slot = 0;
        for (uint32_t n = 1; n <= m_count && !m_stop.load(); ++n) {
            // A slot the logger has not emptied yet holds the writer back, so no waiting frame is
            // overwritten. The stop flag is read here too, because a full ring that nobody empties
            // would otherwise keep the join in stop() waiting for ever.
            while (!dltest::slot_free(buffer, slot)) {
                if (m_stop.load()) return;
                std::this_thread::yield();
            }
            dltest::put_slot(buffer, slot, dltest::record_of(n));
            m_written.store(n);
            slot = (slot + 1) % CDataLoggerEx::kSlotCount;
            if (m_pause.count() != 0) std::this_thread::sleep_for(m_pause);
        }
    }
    const uint32_t m_count;
    const std::chrono::microseconds m_pause;
    std::atomic<bool> m_stop{false};
    std::atomic<uint32_t> m_written{0};
    std::thread m_thread;
};

template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // The condition is tested before the time, so one that already holds succeeds whatever the
    // limit; running out of time gives false rather than a hang.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(DataLoggerThread, EveryFrameOfAConcurrentWriterArrivesInOrderAcrossTheBufferWrap) {
    constexpr uint32_t kFrames = 4500;  // more than two rounds of the 2000 slots
    TestLogger l(TestLogger::Threads::real);
    SlotWriter writer(l, kFrames);
    ASSERT_EQ(l.StartLogginEx(kMaster, 1, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr), ECAT_S_OK);
    // The 28 bytes are the marker ahead of the first record. The full size is awaited before
    // StopLoggin, because a stop does not drain slots that are still filled.
    const size_t expectedSize = 28 + size_t{kFrames} * dltest::record_of(1).size();
    ASSERT_TRUE(eventually([&] { return l.file(0).bytes.size() == expectedSize; }))
        << l.file(0).bytes.size() << " of " << expectedSize;
    EXPECT_EQ(l.StopLoggin(), ECAT_S_OK);
    EXPECT_FALSE(l.LoggingActive());
    EXPECT_EQ(l.confirms, 1);
    EXPECT_EQ(l.master_stops, 1);

    std::vector<uint32_t> all;
    for (uint32_t n = 1; n <= kFrames; ++n) all.push_back(n);
    std::vector<uint8_t> expected = dltest::marker_before(dltest::frame_time(1));
    for (uint32_t n : all) dltest::append(expected, dltest::record_of(n));
    EXPECT_TRUE(l.file(0).bytes == expected);
}

TEST(DataLoggerThread, ARunThatEndsAtOnceKeepsItsBufferUntilTheMasterHasIt) {
    TestLogger l(TestLogger::Threads::real);
    // The window has passed at the first pass, while the master is still
    // being handed the buffer.
    l.sleep_advance = 2000000000u;
    SlotWriter writer(l, 1000000, std::chrono::microseconds(100));
    // A copy, since the wrapper below replaces the very callback it has to call at its end.
    auto start = l.on_master_start;
    l.on_master_start = [&](uint8_t* buffer) {
        ASSERT_TRUE(eventually([&] { return l.sleeps.load() > 0; }));
        // One sleep moved the clock by 2000 ms, past the 1 ms window, and this pause gives the
        // thread time to go on towards its end. If it freed the buffer meanwhile, the writer would
        // be started on freed memory.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        start(buffer);
    };
    ASSERT_EQ(l.StartLogginEx(kMaster, 0, 0, 1, 0, 0, 0, 0, 0, 0, nullptr, nullptr), ECAT_S_OK);
    ASSERT_TRUE(eventually([&] { return !l.LoggingActive(); }));
    EXPECT_EQ(l.master_stops, 1);
    EXPECT_EQ(l.open_files(), 0u);
}

TEST(DataLoggerThread, StopAndStartAgainWhileFramesFlow) {
    TestLogger l(TestLogger::Threads::real);
    for (int run = 0; run < 3; ++run) {
        SlotWriter writer(l, 1000000, std::chrono::microseconds(50));
        ASSERT_EQ(l.StartLogginEx(kMaster, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr), ECAT_S_OK);
        ASSERT_TRUE(eventually([&] { return writer.written() > 50; }));
        EXPECT_EQ(l.StopLoggin(), ECAT_S_OK);
        EXPECT_FALSE(l.LoggingActive());
        EXPECT_EQ(l.confirms, run + 1);
        EXPECT_EQ(l.open_files(), 0u);
        // Both callbacks point to this round's writer, which is destroyed at the end of the loop
        // body while the logger lives on into the next round.
        l.on_master_start = nullptr;
        l.on_master_stop = nullptr;
    }
}

}  // namespace data_logger_itest
}  // namespace
