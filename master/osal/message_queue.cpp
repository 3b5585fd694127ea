// Fixed-size message queues on counting semaphores: one for queued messages,
// one for free slots, plus reader and writer locks unless the creator promised
// a single reader or writer. Sends never block; receives may wait.
#include <semaphore.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "osal/osal_internal.h"
#include "ravn/master/osal.h"

using ravn::osal::after_clockwait;
using ravn::osal::monotonic_deadline;
using ravn::osal::retry_eintr;

namespace {

// Passes fixed-size messages between threads through a ring of slots that follows the queue header
// in one allocation. A sender takes a count from free_slots, copies its message and posts queued;
// a receiver does the reverse, so a slot is never written and read at once. Create chooses the
// locked or unlocked variant from the flags and stores it in function pointers, which Send and
// Receive call after checking their arguments. An index may rest at capacity between calls and is
// wrapped before slot() uses it.
uint8_t* slot(tagEcatMessageQueue* q, uint32_t index) {
    return q->slots + static_cast<size_t>(index) * q->message_size;
}

// Needs length no larger than message_size, which EcatMessageQueueSend checks; otherwise the size
// of the zero fill would wrap. The free slot is reserved before the lock, so a full queue is
// reported without waiting for another writer.
EcatResult put(tagEcatMessageQueue* q, const void* message, uint32_t length, bool locked) {
    if (retry_eintr([&] { return sem_trywait(&q->free_slots); }) != 0) {
        return ECAT_E_FAIL;  // full: a general error, not a time-out
    }
    if (locked && retry_eintr([&] { return sem_wait(&q->writer_lock); }) != 0) {
        // Returns the reserved slot; without this the queue would lose one place for good.
        sem_post(&q->free_slots);
        return ECAT_E_FAIL;
    }
    // With capacity 4, the index stands at 4 after the last slot is filled and becomes 0 here.
    if (q->write_index >= q->capacity) {
        q->write_index -= q->capacity;
    }
    // Only the sender's bytes are read; the rest of the slot is zeroed.
    uint8_t* dst = slot(q, q->write_index);
    memcpy(dst, message, length);
    memset(dst + length, 0, q->message_size - length);
    ++q->write_index;
    // Posted only after the copy, because a waiting receiver may read the slot at once.
    sem_post(&q->queued);
    if (locked) {
        sem_post(&q->writer_lock);
    }
    return ECAT_S_OK;
}

// The buffer must hold message_size bytes. A time-out of 0 only polls, and an empty queue then
// gives the same ECAT_E_TIMEOUT as a wait that ran out.
EcatResult take(tagEcatMessageQueue* q, void* buffer, uint32_t* length, uint32_t timeout_ms, bool locked) {
    int rc;
    if (timeout_ms == 0) {
        rc = retry_eintr([&] { return sem_trywait(&q->queued); });
    } else if (timeout_ms == ECAT_MQ_WAIT_FOREVER) {
        rc = retry_eintr([&] { return sem_wait(&q->queued); });
    } else {
        // A relative time-out, so measured on the monotonic clock.
        timespec deadline{};
        if (!monotonic_deadline(static_cast<uint64_t>(timeout_ms) * 1'000'000u, &deadline)) {
            return ECAT_E_FAIL;
        }
        rc = retry_eintr([&] { return sem_clockwait(&q->queued, CLOCK_MONOTONIC, &deadline); });
        if (rc == 0) {
            after_clockwait(&q->queued);
        }
    }
    if (rc != 0) {
        return (errno == ETIMEDOUT || errno == EAGAIN) ? ECAT_E_TIMEOUT : ECAT_E_FAIL;
    }
    if (locked && retry_eintr([&] { return sem_wait(&q->reader_lock); }) != 0) {
        // The message is still in its slot and read_index has not moved, so restoring the count
        // makes it available again.
        sem_post(&q->queued);
        return ECAT_E_FAIL;
    }
    if (q->read_index >= q->capacity) {
        q->read_index -= q->capacity;
    }
    // The whole slot is copied, and the length reported is message_size, not what was sent: 3
    // bytes sent through a 16-byte queue arrive as 16, the last 13 zero.
    memcpy(buffer, slot(q, q->read_index), q->message_size);
    ++q->read_index;
    if (length != nullptr) {
        *length = q->message_size;
    }
    // Freed only after the copy, or a sender could overwrite the message while it is being read.
    sem_post(&q->free_slots);
    if (locked) {
        sem_post(&q->reader_lock);
    }
    return ECAT_S_OK;
}

// These four fix the locked argument so that the functions fit the queue's send and receive
// pointers.
EcatResult send_locked(tagEcatMessageQueue* q, const void* m, uint32_t n) { return put(q, m, n, true); }
EcatResult send_single(tagEcatMessageQueue* q, const void* m, uint32_t n) { return put(q, m, n, false); }
EcatResult receive_locked(tagEcatMessageQueue* q, void* b, uint32_t* n, uint32_t t) { return take(q, b, n, t, true); }
EcatResult receive_single(tagEcatMessageQueue* q, void* b, uint32_t* n, uint32_t t) { return take(q, b, n, t, false); }

}  // namespace

extern "C" {

// Writes the queue pointer only on success. The caller releases the queue with
// EcatMessageQueueDestroy.
EcatResult EcatMessageQueueCreate(uint32_t message_size, uint32_t capacity, uint32_t flags,
                                  tagEcatMessageQueue** queue) {
    if (queue == nullptr) {
        return ECAT_E_INVALIDPOINTER;
    }
    // Multiplied in 64 bits, so 65536 times 65536 does not wrap to 0 and pass for an empty queue.
    const uint64_t slot_bytes = static_cast<uint64_t>(message_size) * capacity;
    if (slot_bytes == 0) {
        return ECAT_E_INVALIDARG;
    }
    // One block for header and slots means one free releases both, and calloc starts both indexes
    // at 0.
    auto* q = static_cast<tagEcatMessageQueue*>(calloc(1, sizeof(tagEcatMessageQueue) + slot_bytes));
    if (q == nullptr) {
        return ECAT_E_OUTOFMEMORY;
    }
    q->message_size = message_size;
    q->capacity = capacity;
    q->flags = flags;
    q->slots = reinterpret_cast<uint8_t*>(q + 1);
    const bool reader_locked = (flags & ECAT_MQ_SINGLE_READER) == 0;
    const bool writer_locked = (flags & ECAT_MQ_SINGLE_WRITER) == 0;

    // Semaphores made so far, undone in reverse on a failure.
    sem_t* made[4];
    int count = 0;
    auto init = [&](sem_t* sem, unsigned value) {
        if (sem_init(sem, 0, value) != 0) {
            return false;
        }
        made[count++] = sem;
        return true;
    };
    // Stops at the first failure, so only semaphores listed in made are undone. A lock that the
    // flags rule out is not initialised, which is why Destroy tests the same flags.
    const bool ok = init(&q->queued, 0) && init(&q->free_slots, capacity) &&
                    (!reader_locked || init(&q->reader_lock, 1)) && (!writer_locked || init(&q->writer_lock, 1));
    if (!ok) {
        while (count > 0) {
            sem_destroy(made[--count]);
        }
        free(q);
        return ECAT_E_FAIL;
    }
    q->receive = reader_locked ? receive_locked : receive_single;
    q->send = writer_locked ? send_locked : send_single;
    *queue = q;
    return ECAT_S_OK;
}

// Other threads must be done with the queue first. A receiver waiting for a message holds no lock
// yet, so this call does not wait for it. Unread messages are dropped.
EcatResult EcatMessageQueueDestroy(tagEcatMessageQueue* q) {
    if (q == nullptr) {
        return ECAT_E_INVALIDPOINTER;
    }
    // Taking the locks waits for a send or receive still copying.
    if ((q->flags & ECAT_MQ_SINGLE_READER) == 0) {
        retry_eintr([&] { return sem_wait(&q->reader_lock); });
        sem_destroy(&q->reader_lock);
    }
    if ((q->flags & ECAT_MQ_SINGLE_WRITER) == 0) {
        retry_eintr([&] { return sem_wait(&q->writer_lock); });
        sem_destroy(&q->writer_lock);
    }
    sem_destroy(&q->queued);
    sem_destroy(&q->free_slots);
    memset(q, 0, sizeof(*q));
    free(q);
    return ECAT_S_OK;
}

EcatResult EcatMessageQueueSend(tagEcatMessageQueue* q, const void* message, uint32_t length) {
    if (q == nullptr) {
        return ECAT_E_INVALIDPOINTER;
    }
    if (message == nullptr || length == 0 || length > q->message_size) {
        return ECAT_E_INVALIDARG;
    }
    return q->send(q, message, length);
}

EcatResult EcatMessageQueueReceive(tagEcatMessageQueue* q, void* buffer, uint32_t buffer_size,
                                   uint32_t* length, uint32_t timeout_ms) {
    if (q == nullptr) {
        return ECAT_E_INVALIDPOINTER;
    }
    // Compared with the full message size, since a receive copies a whole slot however short the
    // sent message was.
    if (buffer == nullptr || q->message_size > buffer_size) {
        return ECAT_E_INVALIDARG;
    }
    return q->receive(q, buffer, length, timeout_ms);
}

EcatResult EcatMessageQueueGetFlags(tagEcatMessageQueue* q, uint32_t* flags) {
    if (q == nullptr || flags == nullptr) {
        return ECAT_E_INVALIDPOINTER;
    }
    *flags = q->flags;
    return ECAT_S_OK;
}

EcatResult EcatMessageQueueGetMessageSize(tagEcatMessageQueue* q, uint32_t* size) {
    if (q == nullptr || size == nullptr) {
        return ECAT_E_INVALIDPOINTER;
    }
    *size = q->message_size;
    return ECAT_S_OK;
}

}  // extern "C"
