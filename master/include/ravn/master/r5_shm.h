/* The memory the card's application cores share with the R5 frame core: the
 * two physical windows, the block map of the shared window, the control-block
 * words, the commands and their time-outs. Card-internal: only the R5 network
 * driver and the R5 stand-in include it, so both agree on every value. */
#ifndef RAVN_MASTER_R5_SHM_H
#define RAVN_MASTER_R5_SHM_H

#include <stdint.h>

#ifdef __cplusplus
#define ECAT_R5_ASSERT(cond, text) static_assert(cond, text)
#else
#define ECAT_R5_ASSERT(cond, text) _Static_assert(cond, text)
#endif

/* ---- physical windows (the file offsets of the mappings) ---- */
#define ECAT_R5_SHM_PHYS 0x70090000u
#define ECAT_R5_SHM_SIZE 0x30000u
#define ECAT_R5_TIMER_PHYS 0x2450000u
#define ECAT_R5_TIMER_SIZE 4096u
/* Free-running 25 MHz counter and the old match mode's wake-up compare word. */
#define ECAT_R5_TIMER_COUNTER 60u
#define ECAT_R5_TIMER_COMPARE 76u
#define ECAT_R5_TICKS_PER_US 25u
/* A file standing in for physical memory must reach past the shared window. */
#define ECAT_R5_MEM_FILE_SIZE 0x700C0000ull

ECAT_R5_ASSERT(ECAT_R5_SHM_PHYS + ECAT_R5_SHM_SIZE == ECAT_R5_MEM_FILE_SIZE, "file covers the shared window");
ECAT_R5_ASSERT(ECAT_R5_TIMER_PHYS + ECAT_R5_TIMER_SIZE <= ECAT_R5_SHM_PHYS, "timer page lies below the window");
ECAT_R5_ASSERT(ECAT_R5_TIMER_COMPARE + 4 <= ECAT_R5_TIMER_SIZE, "compare word inside the timer page");
ECAT_R5_ASSERT(ECAT_R5_TIMER_COUNTER % 4 == 0 && ECAT_R5_TIMER_COMPARE % 4 == 0, "timer words aligned");

/* ---- blocks of the shared window ---- */
#define ECAT_R5_BLOCK_SIZE 2048u
#define ECAT_R5_BLOCKS 96u
#define ECAT_R5_BLOCK_CONTROL 0u
#define ECAT_R5_BLOCK_TX0 1u  /* cyclic frames */
#define ECAT_R5_BLOCK_TX1 17u /* all other frames */
#define ECAT_R5_BLOCK_RX 33u
#define ECAT_R5_RING_SLOTS 16u
/* A frame from byte 0 of its block, its u32 length at byte 2044. */
#define ECAT_R5_FRAME_MAX 2044u
#define ECAT_R5_FRAME_LENGTH 2044u

ECAT_R5_ASSERT(ECAT_R5_BLOCKS * ECAT_R5_BLOCK_SIZE == ECAT_R5_SHM_SIZE, "96 blocks fill the window");
ECAT_R5_ASSERT(ECAT_R5_BLOCK_TX1 == ECAT_R5_BLOCK_TX0 + ECAT_R5_RING_SLOTS, "rings follow each other");
ECAT_R5_ASSERT(ECAT_R5_BLOCK_RX == ECAT_R5_BLOCK_TX1 + ECAT_R5_RING_SLOTS, "rings follow each other");
ECAT_R5_ASSERT(ECAT_R5_BLOCK_RX + ECAT_R5_RING_SLOTS <= ECAT_R5_BLOCKS, "receive ring inside the window");
ECAT_R5_ASSERT((ECAT_R5_RING_SLOTS & (ECAT_R5_RING_SLOTS - 1)) == 0, "slot = counter & (slots - 1)");
ECAT_R5_ASSERT(ECAT_R5_FRAME_LENGTH + 4 == ECAT_R5_BLOCK_SIZE, "length word ends the block");

/* ---- control block: u32 little-endian words by index ---- */
#define ECAT_R5_W_IDENT_A 0u
#define ECAT_R5_W_IDENT_B 1u
#define ECAT_R5_W_COMMAND 2u   /* guard << 16 | opcode; the R5 writes 0 when done */
#define ECAT_R5_W_RESPONSE 3u  /* acknowledgement base + opcode answered */
#define ECAT_R5_W_DEBUG 4u
#define ECAT_R5_W_RESERVED 5u  /* written 0x7FFFFFFF */
#define ECAT_R5_W_TX_WIN_OFF 6u
#define ECAT_R5_W_ZERO_FIRST 7u
#define ECAT_R5_W_ZERO_LAST 10u
#define ECAT_R5_W_WAKEUP 11u
#define ECAT_R5_W_RESULT 12u
#define ECAT_R5_RESULT_WORDS 8u
#define ECAT_R5_W_TX0_PRODUCER 64u
#define ECAT_R5_W_TX0_CONSUMER 65u
#define ECAT_R5_W_TX1_PRODUCER 66u
#define ECAT_R5_W_TX1_CONSUMER 67u
#define ECAT_R5_W_RX_PRODUCER 68u
#define ECAT_R5_W_RX_CONSUMER 69u
/* Wake words of a window backed by a file (the simulated core), standing in
 * for "/dev/ecat": the core adds 1 to the receive word and wakes its futex
 * waiters after each frame it puts on the receive ring; the host does the same
 * with the transmit word after each frame it queues. In flight: frames the
 * core took from a transmit ring and has not yet handed to the wire (raised
 * before the consumer moves, lowered once the hand-over, which puts an
 * in-process answer on the ring, returned). The core writes the mark at each
 * reset; a window without it has no wake words.
 * Unused on the card. */
#define ECAT_R5_W_RX_WAKE 70u
#define ECAT_R5_W_TX_WAKE 71u
#define ECAT_R5_W_IN_FLIGHT 72u
#define ECAT_R5_W_WAKE_MARK 73u
#define ECAT_R5_WAKE_MARK 0x464C5457u /* "WTLF" */
#define ECAT_R5_W_STAT_DROPPED 129u
#define ECAT_R5_W_STAT_ERRORS 133u
#define ECAT_R5_W_STAT_TX_DROPPED 135u
#define ECAT_R5_W_LINK 140u
#define ECAT_R5_RESERVED_VALUE 0x7FFFFFFFu

ECAT_R5_ASSERT(ECAT_R5_W_COMMAND * 4 == 8 && ECAT_R5_W_RESPONSE * 4 == 12, "command words at 8 and 12");
ECAT_R5_ASSERT(ECAT_R5_W_WAKEUP * 4 == 44 && ECAT_R5_W_RESULT * 4 == 48, "wake-up at 44, result at 48");
ECAT_R5_ASSERT(ECAT_R5_W_TX0_PRODUCER * 4 == 256 && ECAT_R5_W_TX1_PRODUCER * 4 == 264, "transmit counters");
ECAT_R5_ASSERT(ECAT_R5_W_RX_PRODUCER * 4 == 272 && ECAT_R5_W_RX_CONSUMER * 4 == 276, "receive counters");
ECAT_R5_ASSERT(ECAT_R5_W_RX_WAKE * 4 == 280 && ECAT_R5_W_TX_WAKE * 4 == 284, "wake words follow the counters");
ECAT_R5_ASSERT(ECAT_R5_W_IN_FLIGHT * 4 == 288 && ECAT_R5_W_WAKE_MARK * 4 == 292, "in flight and mark");
ECAT_R5_ASSERT(ECAT_R5_W_WAKE_MARK < ECAT_R5_W_STAT_DROPPED, "wake words before the statistics");
ECAT_R5_ASSERT(ECAT_R5_W_STAT_DROPPED * 4 == 516 && ECAT_R5_W_STAT_ERRORS * 4 == 532, "statistics words");
ECAT_R5_ASSERT(ECAT_R5_W_STAT_TX_DROPPED * 4 == 540 && ECAT_R5_W_LINK * 4 == 560, "statistics and link");
ECAT_R5_ASSERT(ECAT_R5_W_RESULT + ECAT_R5_RESULT_WORDS <= ECAT_R5_W_TX0_PRODUCER, "result before the counters");
ECAT_R5_ASSERT((ECAT_R5_W_LINK + 1) * 4 <= ECAT_R5_BLOCK_SIZE, "control words inside block 0");

/* Values agreed with the R5 firmware. */
#define ECAT_R5_IDENT_A 0x52354D53u /* "SM5R" */
#define ECAT_R5_IDENT_B 0x00010002u
#define ECAT_R5_GUARD 0xEC5Au
#define ECAT_R5_ACK_BASE 0xA5A50000u

/* ---- commands ---- */
#define ECAT_R5_OP_RESET 2u
#define ECAT_R5_OP_VERSION 6u /* word 12 = major << 24 | minor << 16 | patch << 8 */
#define ECAT_R5_OP_MATCH 7u   /* word 12 non-zero: new match mode */
#define ECAT_R5_RESET_TIMEOUT_MS 1000u
#define ECAT_R5_QUERY_TIMEOUT_MS 100u
#define ECAT_R5_POLL_SPIN_MS 5u
#define ECAT_R5_POLL_SLEEP_MS 1u

ECAT_R5_ASSERT(ECAT_R5_GUARD <= 0xFFFFu, "guard fits the upper half");
ECAT_R5_ASSERT((ECAT_R5_ACK_BASE & 0xFFu) == 0, "acknowledgement base leaves room for the opcode");

/* ---- "/dev/ecat" wait requests: _IOWR('d', 0, int) and _IOWR('d', 2, int) ---- */
#define ECAT_R5_WAIT_NEW 0xC0046400u
#define ECAT_R5_WAIT_OLD 0xC0046402u
#define ECAT_R5_WAIT_TRIES 20u
#define ECAT_R5_WAIT_SLEEP_US 200u

/* ---- who uses the memory: a write lock (fcntl) on one byte of the file each,
   held for as long as the process uses it; one master and one core per file ---- */
#define ECAT_R5_LOCK_MASTER 0
#define ECAT_R5_LOCK_CORE 1

#endif /* RAVN_MASTER_R5_SHM_H */
