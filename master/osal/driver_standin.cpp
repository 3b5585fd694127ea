// Stand-in for the frame driver's services that the OS layer calls: the
// driver-slot lookup and the master's system-time clock. It moves no frames.
// The real driver registry and driver manager replace this file.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "osal/driver_standin.h"
#include "osal/osal_clock.h"
#include "ravn/master/osal_drv.h"

namespace ravn::drvstub {
namespace {

// Keeps twenty slots, each pairing a function table with the clock state behind it. EcatDrvLookup
// hands out a pointer to a slot's table, and the table's context points back at that slot's clock
// state, so later calls need nothing but the driver pointer. EcatTimerUpdateClock turns clock
// errors into an accumulated offset and publishes it; EcatGetSystemTimeNs adds the published
// offset to the monotonic clock. g_slots_lock covers handing out and freeing slots, not the clock
// state, which relies on atomics and on a single updating thread.
constexpr int kSlots = 20;

// dc_max_adj_ratio (10 per mille) of a 1 ms cycle.
constexpr int64_t kDefaultMaxAdjustNs = 10'000;

// The atomic fields may be read from any thread. The two doubles and max_adjust_ns are plain, so
// clock updates and changes of the limit must not run at the same time.
struct FakeDriver {
    // System time = clock + offset, published through a three-slot ring so a
    // reader never sees a half-written offset.
    std::array<std::atomic<int64_t>, 3> offsets{};
    std::atomic<uint32_t> offset_index{0};
    double filtered_error = 0;
    // Kept as a double so that fractions of a nanosecond add up across updates; the published
    // offset is cut to whole nanoseconds.
    double accumulated_offset = 0;
    std::atomic<int64_t> sync_time{0};
    std::atomic<bool> sync_time_set{false};
    int64_t max_adjust_ns = kDefaultMaxAdjustNs;
    std::atomic<uint8_t> opened{0};
};

// A non-null table.open marks the slot as taken. The table's context points into the same slot, so
// a Slot must stay at its address while in use.
struct Slot {
    void* master = nullptr;
    tagEcatDriver table{};
    FakeDriver fake;
};

std::mutex g_slots_lock;
std::array<Slot, kSlots> g_slots;

// Gives null for a null driver and for a table cleared by reset(), whose context is null; the
// clock functions then work without an offset.
FakeDriver* fake_of(tagEcatDriver* driver) {
    return driver != nullptr ? static_cast<FakeDriver*>(driver->context) : nullptr;
}

FakeDriver& fake_ctx(void* context) { return *static_cast<FakeDriver*>(context); }

EcatResult op_open(void* ctx, const uint16_t*, uint16_t) {
    fake_ctx(ctx).opened.store(1);
    return ECAT_S_OK;
}
EcatResult op_is_opened(void* ctx, uint8_t* opened) {
    if (opened == nullptr) return ECAT_E_INVALIDPOINTER;
    *opened = fake_ctx(ctx).opened.load();
    return ECAT_S_OK;
}
EcatResult op_send(void*, const uint8_t*, uint16_t, uint16_t) { return ECAT_E_FAIL; }
EcatResult op_recv(void*, uint8_t*, uint16_t, uint16_t*, uint16_t*) { return ECAT_E_FAIL; }
EcatResult op_get_stats(void*, _EcatLinkStatistics* stats) {
    if (stats == nullptr) return ECAT_E_INVALIDPOINTER;
    memset(stats, 0, sizeof(*stats));
    return ECAT_S_OK;
}
EcatResult op_rst_stats(void*) { return ECAT_S_OK; }
EcatResult op_link_state(void*, uint8_t* up) {
    if (up == nullptr) return ECAT_E_INVALIDPOINTER;
    *up = 0;
    return ECAT_S_OK;
}
EcatResult op_adapter_list(void*, void*, uint16_t* count, void*) {
    if (count != nullptr) *count = 0;
    return ECAT_S_OK;
}
EcatResult op_is_available(void*, uint8_t* available) {
    if (available == nullptr) return ECAT_E_INVALIDPOINTER;
    *available = 1;
    return ECAT_S_OK;
}
EcatResult op_set_callback(void*, EcatDrvReceiveCallback, void*) { return ECAT_S_OK; }

// Closing gives the slot back (the real registry does so through its release wrapper).
EcatResult op_close(void* ctx) {
    std::lock_guard<std::mutex> guard(g_slots_lock);
    // Starts at 1, so closing the null master's driver leaves slot 0 taken and just drops its
    // opened flag.
    for (int i = 1; i < kSlots; ++i) {
        if (&g_slots[i].fake == ctx) {
            g_slots[i].table.open = nullptr;
            g_slots[i].master = nullptr;
        }
    }
    fake_ctx(ctx).opened.store(0);
    return ECAT_S_OK;
}

// Needs g_slots_lock held. A slot freed by op_close still carries its old clock, so the offsets
// and filter are zeroed here for the next master. sync_time may keep its old value because the
// cleared flag hides it.
void set_up(Slot& slot, void* master) {
    slot.master = master;
    slot.fake.offsets[0] = 0;
    slot.fake.offsets[1] = 0;
    slot.fake.offsets[2] = 0;
    slot.fake.offset_index = 0;
    slot.fake.filtered_error = 0;
    slot.fake.accumulated_offset = 0;
    slot.fake.sync_time_set = false;
    slot.fake.max_adjust_ns = kDefaultMaxAdjustNs;
    slot.fake.opened = 0;
    slot.table = tagEcatDriver{op_open,        op_close,     op_is_opened,     op_send,
                               op_recv,        op_get_stats, op_rst_stats,     op_link_state,
                               op_adapter_list, op_is_available, op_set_callback, &slot.fake};
}

void publish_offset(FakeDriver& fake, int64_t offset) {
    // Writes to the entry after the current one, so a reader of the current entry is undisturbed:
    // index 2 gives (2 + 1) % 3 = 0. The release store of the index comes last and makes the new
    // offset visible with it. Two concurrent writers would pick the same entry.
    const uint32_t next = (fake.offset_index.load(std::memory_order_relaxed) + 1) % 3;
    fake.offsets[next].store(offset, std::memory_order_relaxed);
    fake.offset_index.store(next, std::memory_order_release);
}

int64_t current_offset(FakeDriver& fake) {
    uint32_t index = fake.offset_index.load(std::memory_order_acquire);
    for (;;) {
        const int64_t offset = fake.offsets[index].load(std::memory_order_relaxed);
        // An unchanged index means the entry was still the current one after it was read.
        // Otherwise the loop goes on with the newer index.
        const uint32_t again = fake.offset_index.load(std::memory_order_acquire);
        if (again == index) {
            return offset;
        }
        index = again;
    }
}

}  // namespace

void set_time_for_synchronization(tagEcatDriver* driver, int64_t ns) {
    if (FakeDriver* fake = fake_of(driver)) {
        // The value goes in before the flag, so a reader that sees the flag set also finds a
        // value.
        fake->sync_time.store(ns);
        fake->sync_time_set.store(true);
    }
}

void set_max_adjust(tagEcatDriver* driver, int64_t ns) {
    if (FakeDriver* fake = fake_of(driver)) {
        fake->max_adjust_ns = ns;
    }
}

int64_t offset(tagEcatDriver* driver) {
    FakeDriver* fake = fake_of(driver);
    return fake != nullptr ? current_offset(*fake) : 0;
}

void reset() {
    std::lock_guard<std::mutex> guard(g_slots_lock);
    for (Slot& slot : g_slots) {
        slot.master = nullptr;
        // Clears the context as well as the functions, so table pointers handed out earlier lead
        // to no clock state until the slot is set up again.
        slot.table = tagEcatDriver{};
    }
}

}  // namespace ravn::drvstub

using namespace ravn::drvstub;

extern "C" {

EcatResult EcatDrvLookup(void* hMaster, tagEcatDriver** driver) {
    if (driver == nullptr) {
        return ECAT_E_INVALIDPOINTER;
    }
    std::lock_guard<std::mutex> guard(g_slots_lock);
    // Slot 0 belongs to the null master; 1-19 go to masters in order of first lookup.
    if (hMaster == nullptr) {
        if (g_slots[0].table.open == nullptr) {
            set_up(g_slots[0], nullptr);
        }
        *driver = &g_slots[0].table;
        return ECAT_S_OK;
    }
    Slot* free_slot = nullptr;
    for (int i = 1; i < kSlots; ++i) {
        Slot& slot = g_slots[i];
        if (slot.table.open != nullptr && slot.master == hMaster) {
            *driver = &slot.table;
            return ECAT_S_OK;
        }
        // Remembers the first free slot but keeps searching, since the master may sit further up.
        // With A in slot 1 and B in slot 2, closing A and looking up B passes the free slot 1 and
        // still returns slot 2.
        if (slot.table.open == nullptr && free_slot == nullptr) {
            free_slot = &slot;
        }
    }
    // Reached when nineteen other masters hold slots 1 to 19; *driver is left unwritten.
    if (free_slot == nullptr) {
        return ECAT_E_DRIVER_NOT_SUPPORTED;
    }
    set_up(*free_slot, hMaster);
    *driver = &free_slot->table;
    return ECAT_S_OK;
}

uint64_t EcatGetSystemTimeNs(tagEcatDriver* driver) {
    const uint64_t hardware = ravn::osal::active_clock().monotonic_ns();
    FakeDriver* fake = fake_of(driver);
    // A negative offset works through unsigned wraparound: 1000 plus the converted -100 gives 900.
    return fake != nullptr ? hardware + static_cast<uint64_t>(current_offset(*fake)) : hardware;
}

int64_t EcatGetTimeForSynchronization(tagEcatDriver* driver) {
    FakeDriver* fake = fake_of(driver);
    if (fake != nullptr && fake->sync_time_set.load()) {
        return fake->sync_time.load();
    }
    return static_cast<int64_t>(EcatGetSystemTimeNs(driver));
}

void EcatTimerUpdateClock(tagEcatDriver* driver, uint64_t /*reference*/, int64_t error_ns, uint8_t filter,
                          int8_t apply) {
    FakeDriver* fake = fake_of(driver);
    if (fake == nullptr) {
        return;
    }
    if (filter != 0) {
        int64_t clamped = error_ns;
        if (clamped > fake->max_adjust_ns) clamped = fake->max_adjust_ns;
        if (clamped < -fake->max_adjust_ns) clamped = -fake->max_adjust_ns;
        // Keeps 63/64 of the old value and takes in 1/64 of the new error. With the default limit,
        // a first error of 50,000 ns is clamped to 10,000 and yields 156.25.
        fake->filtered_error = 0.984375 * fake->filtered_error + 0.015625 * static_cast<double>(clamped);
    } else {
        // Without the filter the whole error is taken, unclamped, and replaces the filter's
        // history.
        fake->filtered_error = static_cast<double>(error_ns);
    }
    // With apply at 0 the filter still learns from the error, but the published offset stays put.
    if (apply != 0) {
        fake->accumulated_offset += fake->filtered_error;
        publish_offset(*fake, static_cast<int64_t>(fake->accumulated_offset));
    }
}

}  // extern "C"
