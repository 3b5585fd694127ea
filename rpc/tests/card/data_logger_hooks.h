// The frame data logger over fake hooks: files in memory, a clock the test
// drives, a master that only records what it is handed, and a thread that
// either runs in place when the test asks (unit tests) or as a real thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../backend/data_logger.h"
#include "../support/fake_backend.h"
#include "ravn/master/api_pi.h"

namespace dltest {

// One frame record as the master writes it into a slot and the logger into
// the file: u64 time, u16 length (frame + 4), frame, 0, direction, u16 port.
inline std::vector<uint8_t> frame_record(uint64_t time, const std::vector<uint8_t>& frame, uint8_t received = 0,
                                         uint16_t port = 0) {
    // 10 bytes of header, the frame and 4 bytes of tail: a frame of 60 bytes makes a record of 74,
    // with a length field of 64, which counts frame and tail but not the header.
    std::vector<uint8_t> r(10 + frame.size() + 4);
    const uint16_t length = static_cast<uint16_t>(frame.size() + 4);
    std::memcpy(r.data(), &time, 8);
    std::memcpy(r.data() + 8, &length, 2);
    std::memcpy(r.data() + 10, frame.data(), frame.size());
    r[10 + frame.size()] = 0;
    r[11 + frame.size()] = received;
    // Copied with memcpy, as an odd frame size puts the port at an odd address.
    std::memcpy(r.data() + 12 + frame.size(), &port, 2);
    return r;
}

// A frame whose bytes tell which one it is.
inline std::vector<uint8_t> numbered_frame(uint32_t n, size_t size = 60) {
    std::vector<uint8_t> f(size);
    // The bytes wrap at 256, so frames 1 and 257 look the same; their record times still tell them
    // apart.
    for (size_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(n + i);
    return f;
}
inline uint64_t frame_time(uint32_t n) { return 5000000u + n * 1000u; }
inline std::vector<uint8_t> record_of(uint32_t n) { return frame_record(frame_time(n), numbered_frame(n)); }

// Puts a record into a slot the way the master does: data first, the time
// word last with release.
inline void put_slot(uint8_t* buffer, uint32_t slot, const std::vector<uint8_t>& record) {
    // Widened to size_t before multiplying, so a high slot number can't overflow 32 bits.
    uint8_t* p = buffer + size_t{slot} * CDataLoggerEx::kSlotSize;
    std::memcpy(p + 8, record.data() + 8, record.size() - 8);
    uint64_t time;
    std::memcpy(&time, record.data(), 8);
    // The release store publishes the slot: a reader that loads the time with acquire and finds it
    // non-zero also sees the bytes copied above. A record with time 0 would still look like a free
    // slot. atomic_ref needs the slot to be aligned for a 64-bit word.
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p)).store(time, std::memory_order_release);
}
// A slot is free once its time word is 0 again; the other bytes are not looked at.
inline bool slot_free(uint8_t* buffer, uint32_t slot) {
    uint8_t* p = buffer + size_t{slot} * CDataLoggerEx::kSlotSize;
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p)).load(std::memory_order_acquire) == 0;
}

inline std::vector<uint8_t> marker_before(uint64_t time) {
    std::vector<uint8_t> m = {0, 0, 0, 0, 0, 0, 0, 0, 18, 0, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34,
                              0x56, 0x78, 0x90, 0x5A, 0xA5, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00};
    // The marker is stamped 1000 before the frame it precedes. For frame 3, at 5003000, that gives
    // 5002000, which is also the time of frame 2.
    const uint64_t t = time - 1000;
    std::memcpy(m.data(), &t, 8);
    return m;
}

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// The logger under test and its surroundings in one object: the overrides stand in for thread,
// clock, master and files, while the public members set their answers and record the calls. In
// in_place mode a start just stores the thread function, and run_thread or the wait for its exit
// executes it on the test's own thread. In real mode a std::thread runs it, and m_lock guards the
// file list and the exit confirmation.
class TestLogger : public CDataLoggerEx, public rpctest::FakeBackend {
public:
    enum class Threads { in_place, real };
    explicit TestLogger(Threads mode = Threads::in_place) : m_mode(mode) {
        // The lambda reads the members when it is called, so a test can change the answer after
        // construction.
        body.IsMasterStarted = [this](void*, uint8_t* started) {
            *started = master_started;
            return master_started_result;
        };
    }
    ~TestLogger() override {
        // A real thread ends when it next polls the exit flag. It must be joined before the
        // members go, since the lock and the files it uses are destroyed before the thread object.
        exit_flag.store(true);
        if (m_thread.joinable()) m_thread.join();
    }

    // ---- thread and exit handshake ----
    EcatResult DataLoggerStartThread(ThreadFunction function, void* argument) override {
        // Refused starts count too.
        ++thread_starts;
        if (thread_start_result != ECAT_S_OK) return thread_start_result;
        // Signals left over from the previous run are cleared before the new thread can see them;
        // otherwise it would end at once, or the wait would take an old confirmation for a new
        // one.
        exit_flag.store(false);
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_confirmed = false;
        }
        if (m_mode == Threads::real) {
            if (m_thread.joinable()) m_thread.join();
            m_thread = std::thread(function, argument);
        } else {
            m_pending = function;
            m_argument = argument;
        }
        return ECAT_S_OK;
    }
    EcatResult DataLoggerWaitThreadExit() override {
        ++waits;
        // Returns before the pending function is run, so a stored thread stays unrun and
        // unconfirmed.
        if (wait_gives_up) return ECAT_E_TIMEOUT;
        // Called before m_lock is taken, because the function it runs may confirm its exit, and
        // that locks the same mutex. In real mode nothing is pending and the call does nothing.
        run_thread();  // a thread that has not run yet ends now
        std::unique_lock<std::mutex> g(m_lock);
        return m_done.wait_for(g, std::chrono::seconds(10), [this] { return m_confirmed; }) ? ECAT_S_OK
                                                                                             : ECAT_E_TIMEOUT;
    }
    void DataLoggerSetExitEvent() override { exit_flag.store(true); }
    EcatResult DataLoggerConfirmExit() override {
        std::lock_guard<std::mutex> g(m_lock);
        ++confirms;
        m_confirmed = true;
        m_done.notify_all();
        return ECAT_S_OK;
    }
    bool DataLoggerCheckExitEvent() override {
        // Evaluated at every poll, so a test can end the loop at a chosen point. Once raised, the
        // flag stays up until the next successful start.
        if (exit_when && exit_when()) exit_flag.store(true);
        return exit_flag.load();
    }
    // Runs the thread of the last start in place (in-place mode).
    void run_thread() {
        ThreadFunction f = m_pending;
        // Cleared before the call, so one start runs the function once at most.
        m_pending = nullptr;
        if (f != nullptr) f(m_argument);
    }

    // ---- clock ----
    EcatResult EcatTimerNsGetCurTimeStamp(uint64_t* ns) override {
        *ns = clock.load();
        // The time is written even when the result set by the test is a failure.
        return clock_result;
    }
    EcatResult EcatTimerNsSleep(uint64_t ns) override {
        ++sleeps;
        // Sleeping moves the fake clock, by the asked time or by sleep_advance if that is set. In
        // in_place mode no real time passes, so long waits finish at once.
        clock.fetch_add(sleep_advance != 0 ? sleep_advance : ns);
        if (m_mode == Threads::real) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
        return ECAT_S_OK;
    }

    // ---- master ----
    EcatResult EcatStartDataLogging(void* h, uint8_t* buffer, uint32_t size, uint8_t timeSource) override {
        // Called before the lock is taken, so the callback may use methods that lock. It sees the
        // buffer before the call is recorded.
        if (on_master_start) on_master_start(buffer);
        std::lock_guard<std::mutex> g(m_lock);
        master_handle = h;
        handed = buffer;
        handed_size = size;
        time_source = timeSource;
        // A failed start still records the handle, buffer and size, but does not count as logging.
        if (master_start_result == ECAT_S_OK) master_logging = true;
        return master_start_result;
    }
    EcatResult EcatStopDataLogging(void*) override {
        if (on_master_stop) on_master_stop();
        std::lock_guard<std::mutex> g(m_lock);
        ++master_stops;
        master_logging = false;
        return ECAT_S_OK;
    }
    EcatResult EcatIsDataLoggingStarted(void*, uint8_t* started) override {
        std::lock_guard<std::mutex> g(m_lock);
        *started = master_logging ? 1 : 0;
        return ECAT_S_OK;
    }
    EcatResult EcatGetVariable(const uint8_t* image, uint8_t* value, uint16_t bitSize, uint16_t bitOffset) override {
        return ::EcatGetVariable(image, value, bitSize, bitOffset);
    }
    EcatResult EcatGetMasterFolderName(void*, char* name, uint16_t* length) override {
        if (folder_result != ECAT_S_OK) return folder_result;
        if (*length == 0) return 0x8015u;
        std::snprintf(name, *length, "%s", folder.c_str());
        // The name needs room for its terminator: "/card/m0/" has 9 characters, so a length of 10
        // succeeds, while 9 returns 1 with the name cut to "/card/m0".
        return folder.size() + 1 > *length ? 1u : ECAT_S_OK;
    }
    EcatResult EcatStartReadInputs(void*, uint8_t** image, uint16_t* size) override {
        // The counter goes up before the call, so on_image gets 1 for the first start, and failed
        // starts are counted as well.
        return start_image(inputs, image, size, ++input_starts);
    }
    EcatResult EcatDoneReadInputs(void*) override {
        ++input_dones;
        return ECAT_S_OK;
    }
    EcatResult EcatStartWriteOutputs(void*, uint8_t** image, uint16_t* size) override {
        return start_image(outputs, image, size, ++output_starts);
    }
    EcatResult EcatDoneWriteOutputs(void*, const uint8_t* data, uint16_t size) override {
        ++output_dones;
        // Kept apart from the plain count, so a test can tell whether the logger handed output
        // data back or merely ended its access.
        if (data != nullptr || size != 0) ++output_dones_with_data;
        return ECAT_S_OK;
    }

    // ---- files ----
    struct File {
        std::string name;
        std::string mode;
        std::vector<uint8_t> bytes;
        bool open = true;
    };
    int EcatGenericFileClose(FILE* file) override {
        std::lock_guard<std::mutex> g(m_lock);
        // at() throws for a token that no open returned, a null one included.
        File& f = files.at(index_of(file));
        f.open = false;
        return 0;
    }
    FILE* EcatGenericFileOpen(const char* name, const char* mode) override {
        std::lock_guard<std::mutex> g(m_lock);
        opens.push_back(name);
        // The name is already recorded, so failed opens count. With open_fails_from = 2 the first
        // open succeeds and the second and later ones fail.
        if (open_fails_from != 0 && opens.size() >= open_fails_from) return nullptr;
        files.push_back({name, mode, {}, true});
        // The token is the index plus one, which keeps the first file from looking like a failed
        // open. Entries are not removed, so a token stays valid after the close.
        return reinterpret_cast<FILE*>(files.size());  // a token, never dereferenced
    }
    uint32_t EcatGenericFileWrite(FILE* file, const void* data, uint32_t length) override {
        std::lock_guard<std::mutex> g(m_lock);
        File& f = files.at(index_of(file));
        EXPECT_TRUE(f.open);
        uint32_t n = length;
        // A full disk gives a short write: with room for 10 bytes, a write of 74 stores 10 and
        // returns 10, and the next one stores nothing.
        if (disk_room < n) n = static_cast<uint32_t>(disk_room);
        disk_room -= n;
        const uint8_t* p = static_cast<const uint8_t*>(data);
        f.bytes.insert(f.bytes.end(), p, p + n);
        ++writes;
        return n;
    }
    size_t open_files() {
        std::lock_guard<std::mutex> g(m_lock);
        size_t n = 0;
        for (const File& f : files) n += f.open ? 1 : 0;
        return n;
    }
    File file(size_t i) {
        // Returns a copy made under the lock, so a test can inspect it while a real logger thread
        // goes on writing.
        std::lock_guard<std::mutex> g(m_lock);
        return files.at(i);
    }

    // ---- the logger's state, for tests that drive single steps ----
    void arm(uint8_t type, uint8_t comparison, uint16_t bitOffset, uint8_t inInputs, const std::vector<uint8_t>& value) {
        // Sets the trigger state directly, without a start. A value shorter than 8 bytes is padded
        // with zeros, a longer one is cut.
        m_waiting = 1;
        m_trigger.type = type;
        m_trigger.comparison = comparison;
        m_trigger.bitOffset = bitOffset;
        m_trigger.inInputs = inInputs;
        std::memset(m_trigger.value, 0, 8);
        std::memcpy(m_trigger.value, value.data(), value.size() < 8 ? value.size() : 8);
    }
    bool waiting() const { return m_waiting != 0; }
    bool buffers_present() const { return m_frameBuffer != nullptr || m_ring.slots != nullptr; }
    void make_ring(uint32_t capacity) {
        // Replaces the ring it finds, so it can be called again. The new slots are not
        // initialised, but count 0 marks them all as unused.
        delete[] m_ring.slots;
        m_ring.slots = new uint8_t[size_t{capacity} * kSlotSize];
        m_ring.capacity = capacity;
        m_ring.count = m_ring.head = 0;
    }

    // ---- settings and observations ----
    uint8_t master_started = 1;
    EcatResult master_started_result = ECAT_S_OK;
    EcatResult thread_start_result = ECAT_S_OK;
    EcatResult master_start_result = ECAT_S_OK;
    EcatResult folder_result = ECAT_S_OK;
    EcatResult clock_result = ECAT_S_OK;
    EcatResult image_result = ECAT_S_OK;
    std::string folder = "/card/m0/";
    std::vector<uint8_t> inputs = std::vector<uint8_t>(16);
    std::vector<uint8_t> outputs = std::vector<uint8_t>(16);
    // Called with the call number before each image start (1, 2, ...).
    std::function<void(int)> on_image;
    std::function<bool()> exit_when;
    std::function<void(uint8_t*)> on_master_start;
    std::function<void()> on_master_stop;
    // Atomic, as a real logger thread moves the clock while the test may read it.
    std::atomic<uint64_t> clock{1000000000u};
    uint64_t sleep_advance = 0;  // 0: the asked duration
    size_t open_fails_from = 0;  // the n-th open and later fail (0: none)
    uint64_t disk_room = UINT64_MAX;
    bool wait_gives_up = false;  // the thread never confirms

    // This flag and the counters below it are atomic because both the test and a real logger
    // thread touch them, partly outside m_lock.
    std::atomic<bool> exit_flag{false};
    std::atomic<int> thread_starts{0}, waits{0}, confirms{0}, sleeps{0}, writes{0};
    int input_starts = 0, input_dones = 0, output_starts = 0, output_dones = 0, output_dones_with_data = 0;
    int master_stops = 0;
    bool master_logging = false;
    void* master_handle = nullptr;
    uint8_t* handed = nullptr;
    uint32_t handed_size = 0;
    uint8_t time_source = 0xFF;
    std::vector<std::string> opens;
    std::vector<File> files;

private:
    EcatResult start_image(std::vector<uint8_t>& image, uint8_t** out, uint16_t* size, int call) {
        if (on_image) on_image(call);
        // Codes with bit 0x8000 set hand out no image. Other non-zero codes still set pointer and
        // size and are returned as they are, so a test can try a warning that comes with a usable
        // image.
        if (image_result & 0x8000u) return image_result;
        *out = image.data();
        *size = static_cast<uint16_t>(image.size());
        return image_result;
    }
    static size_t index_of(FILE* file) { return reinterpret_cast<size_t>(file) - 1; }

    Threads m_mode;
    std::thread m_thread;
    ThreadFunction m_pending = nullptr;
    void* m_argument = nullptr;
    // Not recursive: the overrides call the test's callbacks before locking, and run_thread is
    // called without it.
    std::mutex m_lock;
    std::condition_variable m_done;
    bool m_confirmed = false;
};

}  // namespace dltest
