/*
 * Checks the message queue from one thread: capacity, order, argument checks and how short
 * messages are padded. The parameterised tests run once for each combination of the single-reader
 * and single-writer flags; one thread satisfies both promises, so the same expectations hold for
 * all four. Each test first calls make() with its capacity, then sends and takes, and the fixture
 * destroys the queue.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "ravn/master/osal.h"

namespace {
namespace osal_message_queue_test {

struct Msg {
    uint32_t value;
    uint32_t tag;
};

EcatResult send(tagEcatMessageQueue* q, uint32_t value) {
    // The tag is the complement of the value, so take() can tell whether both halves of a message
    // belong together.
    Msg m{value, ~value};
    return EcatMessageQueueSend(q, &m, sizeof(m));
}

struct Queue : ::testing::TestWithParam<uint32_t> {
    tagEcatMessageQueue* q = nullptr;
    void make(uint32_t capacity) { ASSERT_EQ(EcatMessageQueueCreate(sizeof(Msg), capacity, GetParam(), &q), ECAT_S_OK); }
    void TearDown() override {
        // Stays null when a test never got as far as a successful make(), and then there is
        // nothing to destroy.
        if (q != nullptr) {
            EXPECT_EQ(EcatMessageQueueDestroy(q), ECAT_S_OK);
        }
    }
    // Receives one message and returns its value; fails the test otherwise.
    uint32_t take(uint32_t timeout_ms = 0) {
        Msg m{};
        uint32_t length = 0;
        EXPECT_EQ(EcatMessageQueueReceive(q, &m, sizeof(m), &length, timeout_ms), ECAT_S_OK);
        EXPECT_EQ(length, sizeof(Msg));
        EXPECT_EQ(m.tag, ~m.value);
        return m.value;
    }
};

// Every flag combination: locked and lock-free readers and writers.
INSTANTIATE_TEST_SUITE_P(Flags, Queue,
                         ::testing::Values(0u, ECAT_MQ_SINGLE_READER, ECAT_MQ_SINGLE_WRITER,
                                           ECAT_MQ_SINGLE_READER | ECAT_MQ_SINGLE_WRITER));

// The refused 3 must leave no trace: after 1 is taken there is room for 4, and the rest comes out
// as 2, 4.
TEST_P(Queue, CapacityTwoRefusesTheThirdSend) {
    make(2);
    EXPECT_EQ(send(q, 1), ECAT_S_OK);
    EXPECT_EQ(send(q, 2), ECAT_S_OK);
    EXPECT_EQ(send(q, 3), ECAT_E_FAIL);  // full is a general error, never a wait
    EXPECT_EQ(take(), 1u);
    EXPECT_EQ(send(q, 4), ECAT_S_OK);
    EXPECT_EQ(take(), 2u);
    EXPECT_EQ(take(), 4u);
}

TEST_P(Queue, EmptyAnswersTimeout) {
    make(2);
    Msg m{};
    uint32_t length = 77;
    EXPECT_EQ(EcatMessageQueueReceive(q, &m, sizeof(m), &length, 0), ECAT_E_TIMEOUT);
    EXPECT_EQ(EcatMessageQueueReceive(q, &m, sizeof(m), &length, 5), ECAT_E_TIMEOUT);
    // A time-out leaves the caller's length alone, so the 77 set above survives both calls.
    EXPECT_EQ(length, 77u);
}

TEST_P(Queue, FifoAcrossManyIndexWraps) {
    make(3);
    uint32_t next_in = 0;
    uint32_t next_out = 0;
    // Uneven batches move the read and write indices across the wrap at different points.
    for (uint32_t round = 0; round < 40; ++round) {
        // Batches run 1, 2, 3, 1, ... and so never exceed the capacity of 3, which is why every
        // send must succeed. The 40 rounds pass 79 messages through the queue.
        const uint32_t batch = 1 + round % 3;
        for (uint32_t i = 0; i < batch; ++i) ASSERT_EQ(send(q, next_in++), ECAT_S_OK);
        for (uint32_t i = 0; i < batch; ++i) ASSERT_EQ(take(), next_out++);
    }
    // Equal indices mean empty, as each batch was drained completely.
    EXPECT_EQ(q->read_index, q->write_index);
}

TEST_P(Queue, SmallBufferTakesNothing) {
    make(2);
    ASSERT_EQ(send(q, 9), ECAT_S_OK);
    // One byte too small. The refusal must come before anything is removed, so the message is
    // still there for the take() below.
    uint8_t small[sizeof(Msg) - 1];
    uint32_t length = 0;
    EXPECT_EQ(EcatMessageQueueReceive(q, small, sizeof(small), &length, 0), ECAT_E_INVALIDARG);
    EXPECT_EQ(EcatMessageQueueReceive(q, nullptr, sizeof(Msg), &length, 0), ECAT_E_INVALIDARG);
    EXPECT_EQ(take(), 9u);
}

TEST_P(Queue, BadSendsAreRefused) {
    make(2);
    Msg m{};
    uint8_t big[sizeof(Msg) + 1] = {};
    EXPECT_EQ(EcatMessageQueueSend(q, &m, 0), ECAT_E_INVALIDARG);
    EXPECT_EQ(EcatMessageQueueSend(q, big, sizeof(big)), ECAT_E_INVALIDARG);
    EXPECT_EQ(EcatMessageQueueSend(q, nullptr, sizeof(m)), ECAT_E_INVALIDARG);
    // Also shows that the length pointer may be null.
    EXPECT_EQ(EcatMessageQueueReceive(q, &m, sizeof(m), nullptr, 0), ECAT_E_TIMEOUT);  // nothing went in
}

TEST_P(Queue, ShortMessageIsZeroFilledNotOverRead) {
    make(2);
    // The second word is the complement of the first, as take() demands.
    Msg full{0xAAAAAAAA, 0x55555555};
    ASSERT_EQ(EcatMessageQueueSend(q, &full, sizeof(full)), ECAT_S_OK);
    EXPECT_EQ(take(), 0xAAAAAAAAu);
    // A 4-byte sender: only its bytes are read, the slot's rest is cleared.
    const uint32_t just_value = 0x11223344;
    ASSERT_EQ(EcatMessageQueueSend(q, &just_value, sizeof(just_value)), ECAT_S_OK);
    Msg m{};
    uint32_t length = 0;
    ASSERT_EQ(EcatMessageQueueReceive(q, &m, sizeof(m), &length, 0), ECAT_S_OK);
    EXPECT_EQ(m.value, just_value);
    // The receiver cannot tell a short message from a full one by its length, only by the zeroed
    // remainder.
    EXPECT_EQ(m.tag, 0u);
    EXPECT_EQ(length, sizeof(Msg));  // always the queue's message size
}

TEST_P(Queue, FlagsAndSizeAreReported) {
    make(4);
    uint32_t flags = 99;
    uint32_t size = 0;
    EXPECT_EQ(EcatMessageQueueGetFlags(q, &flags), ECAT_S_OK);
    EXPECT_EQ(flags, GetParam());
    EXPECT_EQ(EcatMessageQueueGetMessageSize(q, &size), ECAT_S_OK);
    EXPECT_EQ(size, sizeof(Msg));
}

TEST(QueueCreate, ArgumentsAreChecked) {
    tagEcatMessageQueue* q = nullptr;
    EXPECT_EQ(EcatMessageQueueCreate(8, 4, 0, nullptr), ECAT_E_INVALIDPOINTER);
    EXPECT_EQ(EcatMessageQueueCreate(0, 4, 0, &q), ECAT_E_INVALIDARG);
    EXPECT_EQ(EcatMessageQueueCreate(8, 0, 0, &q), ECAT_E_INVALIDARG);
    // A failed create leaves the caller's pointer untouched, here still null.
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(EcatMessageQueueDestroy(nullptr), ECAT_E_INVALIDPOINTER);
    Msg m{};
    EXPECT_EQ(EcatMessageQueueSend(nullptr, &m, sizeof(m)), ECAT_E_INVALIDPOINTER);
    EXPECT_EQ(EcatMessageQueueReceive(nullptr, &m, sizeof(m), nullptr, 0), ECAT_E_INVALIDPOINTER);
}

// The queue need not be drained before it is destroyed.
TEST(QueueCreate, DestroyWithMessagesLeftFreesEverything) {
    tagEcatMessageQueue* q = nullptr;
    ASSERT_EQ(EcatMessageQueueCreate(sizeof(Msg), 4, 0, &q), ECAT_S_OK);
    ASSERT_EQ(send(q, 1), ECAT_S_OK);
    ASSERT_EQ(send(q, 2), ECAT_S_OK);
    EXPECT_EQ(EcatMessageQueueDestroy(q), ECAT_S_OK);
}

}  // namespace osal_message_queue_test
}  // namespace
