// Cross-thread behaviour of the OS layer. Bounded: every wait has a limit.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ravn/master/osal.h"

namespace {
namespace osal_concurrency_itest {

using namespace std::chrono_literals;

constexpr uint64_t kLongNs = 10'000'000'000;  // a limit that only a fault reaches

// ---- critical sections ---------------------------------------------------------

TEST(CriticalSectionThreads, HeldSectionIsBusyForOthersUntilTheLastLeave) {
    // Try-enter must run on a second thread, because the section is recursive and would let its
    // owner straight back in. The main thread goes two levels deep and probes after each leave:
    // busy at level 2, busy at level 1, free at level 0.
    tagEcatCriticalSection* cs = nullptr;
    EcatInitializeCriticalSection(&cs, "ECAT_SLAVES_LOCK");
    ASSERT_NE(cs, nullptr);
    auto other_try = [&] {
        uint8_t got = 0;
        std::thread t([&] {
            testing::internal::CaptureStdout();  // a busy try-enter prints its message
            got = EcatTryEnterCriticalSection(cs);
            testing::internal::GetCapturedStdout();
            // A successful probe gives the section back on the thread that took it, so the later
            // delete finds it free.
            if (got) EcatLeaveCriticalSection(cs);
        });
        t.join();
        return got;
    };
    EcatEnterCriticalSection(cs);
    EcatEnterCriticalSection(cs);
    EXPECT_EQ(other_try(), 0);
    EcatLeaveCriticalSection(cs);
    EXPECT_EQ(other_try(), 0);  // one level still held
    EcatLeaveCriticalSection(cs);
    EXPECT_EQ(other_try(), 1);
    EcatDeleteCriticalSection(cs);
}

TEST(CriticalSectionThreads, IgnoredSectionExcludesNobody) {
    tagEcatCriticalSection* cs = nullptr;
    EcatInitializeCriticalSection(&cs, "ECAT_MASTER_LOCK");
    ASSERT_NE(cs, nullptr);
    EcatIgnoreCriticalSection(cs, 1);
    EcatEnterCriticalSection(cs);
    uint8_t got = 0;
    // The main thread has already called enter, so a 1 here shows that enter took nothing. The
    // probe needs no matching leave for the same reason.
    std::thread t([&] { got = EcatTryEnterCriticalSection(cs); });
    t.join();
    EXPECT_EQ(got, 1);
    EcatLeaveCriticalSection(cs);
    EcatDeleteCriticalSection(cs);
}

TEST(CriticalSectionThreads, CountsStayExactUnderContention) {
    tagEcatCriticalSection* cs = nullptr;
    EcatInitializeCriticalSection(&cs, "ECAT_DIAGNOSTICS");
    ASSERT_NE(cs, nullptr);
    // Deliberately not atomic: if two threads were ever inside together, increments could be lost
    // and the final count would fall short of 4 * 20'000 = 80'000.
    uint64_t counter = 0;  // guarded by cs only
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 20'000; ++n) {
                EcatEnterCriticalSection(cs);
                // The second level makes each round cover recursion under contention as well: the
                // inner leave must not let another thread in, only the outer one may.
                EcatEnterCriticalSection(cs);
                ++counter;
                EcatLeaveCriticalSection(cs);
                EcatLeaveCriticalSection(cs);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80'000u);
    EcatDeleteCriticalSection(cs);
}

// ---- events -----------------------------------------------------------------

TEST(EventThreads, SetWakesAWaiterWithoutLimit) {
    tagEcatSyncEvent* ev = EcatSyncCreateEvent();
    ASSERT_NE(ev, nullptr);
    std::atomic<EcatResult> result{0xFFFF};
    std::thread waiter([&] { result = EcatSyncWaitEvent(ev, 0); });
    // Gives the waiter time to block first. If it is late, the set stays pending and its wait
    // returns at once, so the test passes in either order.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(EcatSyncSetEvent(ev), ECAT_S_OK);
    waiter.join();
    EXPECT_EQ(result.load(), ECAT_S_OK);
    // Read without the event's mutex, which is fine once the waiter has been joined. The woken
    // wait must have cleared the signal itself.
    EXPECT_EQ(ev->signalled, 0u);
    EXPECT_EQ(EcatSyncDestroyEvent(ev), ECAT_S_OK);
}

// A refused destroy must leave the event fully usable: the set that follows still wakes the
// waiter, and the second destroy succeeds once nobody waits.
TEST(EventThreads, DestroyRefusesWhileAThreadWaits) {
    tagEcatSyncEvent* ev = EcatSyncCreateEvent();
    ASSERT_NE(ev, nullptr);
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        started = true;
        EXPECT_EQ(EcatSyncWaitEvent(ev, kLongNs), ECAT_S_OK);
    });
    while (!started) std::this_thread::yield();
    // Wait until the waiter is registered inside the event.
    for (;;) {
        // The started flag only tells that the thread runs, not that it has reached the wait, so
        // the waiter count is polled instead. It is read under the event's own mutex because the
        // waiting thread changes it concurrently.
        pthread_mutex_lock(&ev->mutex);
        const uint32_t waiters = ev->waiters;
        pthread_mutex_unlock(&ev->mutex);
        if (waiters == 1) break;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(EcatSyncDestroyEvent(ev), ECAT_E_BUSY);
    EcatSyncSetEvent(ev);
    waiter.join();
    EXPECT_EQ(EcatSyncDestroyEvent(ev), ECAT_S_OK);
}

// Each set is consumed by exactly one wait: a ping-pong of many rounds loses
// no wake-up and never lets a waiter through twice.
TEST(EventThreads, PingPongLosesNoWakeUp) {
    tagEcatSyncEvent* ping = EcatSyncCreateEvent();
    tagEcatSyncEvent* pong = EcatSyncCreateEvent();
    ASSERT_NE(ping, nullptr);
    ASSERT_NE(pong, nullptr);
    constexpr int kRounds = 2000;
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(EcatSyncWaitEvent(ping, kLongNs), ECAT_S_OK);
            EcatSyncSetEvent(pong);
        }
    });
    // The two threads strictly alternate, so at most one set is outstanding on either event. That
    // matters because an event holds a flag and not a count: a second ping before the first was
    // consumed would merge with it and leave the other thread one round short.
    for (int i = 0; i < kRounds; ++i) {
        EcatSyncSetEvent(ping);
        ASSERT_EQ(EcatSyncWaitEvent(pong, kLongNs), ECAT_S_OK);
    }
    other.join();
    // All 2000 pings have been consumed by now, so a further wait of 1 ms must time out. Success
    // here would mean that one set had let two waits through.
    EXPECT_EQ(EcatSyncWaitEvent(ping, 1'000'000), ECAT_E_TIMEOUT);
    EXPECT_EQ(EcatSyncDestroyEvent(ping), ECAT_S_OK);
    EXPECT_EQ(EcatSyncDestroyEvent(pong), ECAT_S_OK);
}

// ---- message queues -----------------------------------------------------------

struct Item {
    uint32_t producer;
    uint32_t sequence;
    // Derived from the other two fields, so a message mixed together from two sends is noticed.
    uint32_t check;
};

// Producers never block (a full queue answers 0x8003, so they yield and retry);
// consumers wait with a time-out. Every message arrives exactly once, and
// each consumer sees every producer's messages in the order they were sent.
void stress(uint32_t producers, uint32_t consumers, uint32_t flags) {
    constexpr uint32_t kPerProducer = 5000;
    tagEcatMessageQueue* q = nullptr;
    // With 8 slots against 5000 messages per producer, the senders can run into a full queue and
    // the receivers into an empty one. The flags must match the thread counts: a single-reader
    // queue needs consumers == 1, a single-writer queue producers == 1.
    ASSERT_EQ(EcatMessageQueueCreate(sizeof(Item), 8, flags, &q), ECAT_S_OK);
    const uint32_t total = producers * kPerProducer;
    // One counter for each message, at producer * 5000 + sequence; producer 2, sequence 7 counts
    // in slot 10007.
    std::vector<std::atomic<uint8_t>> seen(total);
    std::atomic<uint32_t> received{0};
    std::atomic<uint32_t> errors{0};

    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (uint32_t s = 0; s < kPerProducer; ++s) {
                // The multiplication binds tighter than the xor, so the check is (p * constant) ^
                // s; for producer 0 it is simply s.
                Item it{p, s, p * 0x9E3779B9u ^ s};
                EcatResult r;
                while ((r = EcatMessageQueueSend(q, &it, sizeof(it))) == ECAT_E_FAIL) sched_yield();
                if (r != ECAT_S_OK) ++errors;
            }
        });
    }
    for (uint32_t c = 0; c < consumers; ++c) {
        threads.emplace_back([&] {
            // Starts at -1 so that sequence 0 counts as newer. Signed 64-bit values keep that
            // comparison correct against the unsigned sequence.
            std::vector<int64_t> last(producers, -1);
            while (received.load() < total) {
                Item it{};
                uint32_t length = 0;
                // The 20 ms limit lets a consumer look at the shared total again. Without it, one
                // that finds the queue empty after another consumer took the last message would
                // block for good.
                const EcatResult r = EcatMessageQueueReceive(q, &it, sizeof(it), &length, 20);
                if (r == ECAT_E_TIMEOUT) continue;
                if (r != ECAT_S_OK || length != sizeof(Item) || it.producer >= producers ||
                    it.sequence >= kPerProducer || it.check != (it.producer * 0x9E3779B9u ^ it.sequence) ||
                    static_cast<int64_t>(it.sequence) <= last[it.producer]) {
                    ++errors;
                    continue;
                }
                last[it.producer] = it.sequence;
                seen[it.producer * kPerProducer + it.sequence].fetch_add(1);
                ++received;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0u);
    EXPECT_EQ(received.load(), total);
    uint32_t exactly_once = 0;
    // The total alone is not enough: one lost and one doubled message would cancel out there, but
    // leave slots with 0 and 2 here.
    for (auto& s : seen) exactly_once += s.load() == 1 ? 1 : 0;
    EXPECT_EQ(exactly_once, total);
    EXPECT_EQ(EcatMessageQueueDestroy(q), ECAT_S_OK);
}

TEST(QueueThreads, ManyProducersManyConsumers) { stress(4, 4, 0); }
// One thread on each side is what permits both single flags together.
TEST(QueueThreads, OneProducerOneConsumerLockFree) {
    stress(1, 1, ECAT_MQ_SINGLE_READER | ECAT_MQ_SINGLE_WRITER);
}
TEST(QueueThreads, ManyProducersOneConsumer) { stress(4, 1, ECAT_MQ_SINGLE_READER); }

TEST(QueueThreads, WaitingReceiverGetsALaterSend) {
    tagEcatMessageQueue* q = nullptr;
    ASSERT_EQ(EcatMessageQueueCreate(sizeof(uint32_t), 2, 0, &q), ECAT_S_OK);
    // Covers a wait without limit and one with a limit of 10 s, which the send after 20 ms comes
    // well ahead of.
    for (uint32_t timeout : {ECAT_MQ_WAIT_FOREVER, 10'000u}) {
        uint32_t value = 0;
        // Plain variables suffice because the main thread reads them only after the join.
        EcatResult result = 0xFFFF;
        std::thread receiver([&] {
            uint32_t length = 0;
            result = EcatMessageQueueReceive(q, &value, sizeof(value), &length, timeout);
        });
        std::this_thread::sleep_for(20ms);
        const uint32_t sent = 0xC0FFEE;
        ASSERT_EQ(EcatMessageQueueSend(q, &sent, sizeof(sent)), ECAT_S_OK);
        receiver.join();
        EXPECT_EQ(result, ECAT_S_OK) << timeout;
        EXPECT_EQ(value, sent);
    }
    EXPECT_EQ(EcatMessageQueueDestroy(q), ECAT_S_OK);
}

// ---- interrupted waits --------------------------------------------------------

void on_signal(int) {}

// Swaps in a SIGUSR1 handler for one test at a time; the previous action is kept in old and put
// back afterwards, so other tests in the process are unaffected.
struct Interrupts : ::testing::Test {
    struct sigaction old{};
    void SetUp() override {
        struct sigaction sa{};
        // The handler is empty but necessary: the default action of SIGUSR1 ends the process, and
        // an ignored signal would not interrupt a blocking call.
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: blocking calls do see EINTR
        ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    }
    void TearDown() override { sigaction(SIGUSR1, &old, nullptr); }
};

TEST_F(Interrupts, SignalDoesNotEndAQueueWait) {
    tagEcatMessageQueue* q = nullptr;
    ASSERT_EQ(EcatMessageQueueCreate(sizeof(uint32_t), 2, 0, &q), ECAT_S_OK);
    for (uint32_t timeout : {ECAT_MQ_WAIT_FOREVER, 10'000u}) {
        uint32_t value = 0;
        // Atomic, unlike in the test above, because the main thread looks at it while the receiver
        // is still running. The start value 0xFFFF stands until the receive returns.
        std::atomic<EcatResult> result{0xFFFF};
        std::thread receiver([&] {
            uint32_t length = 0;
            result = EcatMessageQueueReceive(q, &value, sizeof(value), &length, timeout);
        });
        std::this_thread::sleep_for(20ms);
        for (int i = 0; i < 3; ++i) {
            // Aimed at the receiver's thread; a signal sent to the whole process could be handled
            // by another one. Three rounds check that the wait is resumed repeatedly, not just
            // once.
            pthread_kill(receiver.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(result.load(), 0xFFFFu) << "the wait ended on a signal, timeout " << timeout;
        const uint32_t sent = 77;
        ASSERT_EQ(EcatMessageQueueSend(q, &sent, sizeof(sent)), ECAT_S_OK);
        receiver.join();
        EXPECT_EQ(result.load(), ECAT_S_OK);
        EXPECT_EQ(value, sent);
    }
    EXPECT_EQ(EcatMessageQueueDestroy(q), ECAT_S_OK);
}

TEST_F(Interrupts, SignalDoesNotShortenASleep) {
    constexpr uint64_t kSleepNs = 150'000'000;
    uint64_t slept = 0;
    std::thread sleeper([&] {
        // Measured inside the sleeping thread, so the time needed to start it does not count as
        // sleep.
        const uint64_t start = EcatTimerNsGetCurTimeStampEx();
        EcatTimerNsSleep(kSleepNs);
        slept = EcatTimerNsGetCurTimeStampEx() - start;
    });
    std::this_thread::sleep_for(20ms);
    // Arrives about 20 ms into the 150 ms sleep. A sleep that gave up on the interruption would
    // measure far less than 150'000'000 ns; there is no upper bound, because scheduling may
    // lengthen it.
    pthread_kill(sleeper.native_handle(), SIGUSR1);
    sleeper.join();
    EXPECT_GE(slept, kSleepNs);
}

}  // namespace osal_concurrency_itest
}  // namespace
