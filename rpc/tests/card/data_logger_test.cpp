// The frame data logger's start, thread passes, trigger, ring and files,
// with the thread run in place over fake hooks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "data_logger_hooks.h"
#include "ravn/master/error.h"

using dltest::TestLogger;
using dltest::append;
using dltest::marker_before;
using dltest::put_slot;
using dltest::record_of;

namespace {
namespace data_logger_test {

void* const kMaster = reinterpret_cast<void*>(0x1234);

// A plain start: every further setting 0.
EcatResult plain_start(TestLogger& l, const char* name = nullptr) {
    // The arguments after the master are: time source, every Nth frame, window in ms, size limit
    // in bytes, trigger frame count, variable type, comparison (with 0x80 added for numbered
    // files), bit offset, inputs or outputs, compare value and file name. Type 0 means no trigger.
    return l.StartLogginEx(kMaster, 1, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, name);
}

// Frames 1..count into the slots from slot 0 on.
void put_frames(TestLogger& l, uint32_t count, uint32_t first = 1) {
    // Needs a start that has handed over the buffer, and a count within its 2000 slots. The slot
    // index starts at 0 whatever the first frame number is, because a new run reads from slot 0.
    for (uint32_t i = 0; i < count; ++i) put_slot(l.handed, i, record_of(first + i));
}

// Ends the thread the first time it finds no frame.
void exit_when_idle(TestLogger& l) {
    // A pass that takes a frame does not sleep, so the first sleep means that the filled slots are
    // used up. The lambda refers to the logger and must not outlive it.
    l.exit_when = [&l] { return l.sleeps.load() > 0; };
}

// The marker is derived from the time of the first frame that is logged, not the first one
// received, so the list must not be empty: front() on an empty vector is undefined.
std::vector<uint8_t> expected_file(const std::vector<uint32_t>& frames) {
    std::vector<uint8_t> bytes = marker_before(dltest::frame_time(frames.front()));
    for (uint32_t n : frames) append(bytes, record_of(n));
    return bytes;
}

// Both ends are included: range(6, 45) gives 40 numbers.
std::vector<uint32_t> range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t i = from; i <= to; ++i) v.push_back(i);
    return v;
}

TEST(DataLogger, PlainStartWritesMarkerThenEveryFrameUntilStopped) {
    TestLogger l;
    ASSERT_EQ(plain_start(l), ECAT_S_OK);
    EXPECT_TRUE(l.LoggingActive());
    ASSERT_EQ(l.opens, std::vector<std::string>{"/card/m0/logmqel.emlog"});
    EXPECT_EQ(l.file(0).mode, "wb");
    EXPECT_EQ(l.thread_starts, 1);
    EXPECT_EQ(l.master_handle, kMaster);
    ASSERT_NE(l.handed, nullptr);
    // 2000 slots of 1528 bytes each.
    EXPECT_EQ(l.handed_size, 3056000u);
    EXPECT_EQ(l.time_source, 1);

    put_frames(l, 5);
    exit_when_idle(l);
    int freed = 0;
    // The slots have to be looked at while the master is being stopped, since the buffers are gone
    // by the time run_thread returns.
    l.on_master_stop = [&] {
        for (uint32_t i = 0; i < 5; ++i) freed += dltest::slot_free(l.handed, i) ? 1 : 0;
    };
    l.run_thread();

    // The marker is laid out like a record: 8 bytes of time, lowest byte first, 2 bytes of length
    // (18), then 18 bytes of content, 28 in all. Its time is that of the first frame less 1000.
    const std::vector<uint8_t> marker = {0x40, 0x4B, 0x4C, 0, 0, 0, 0, 0, 18, 0, 0x12, 0x34, 0x56, 0x78,
                                         0x90, 0x12, 0x34, 0x56, 0x78, 0x90, 0x5A, 0xA5, 0x00, 0x00, 0x01, 0x00,
                                         0x04, 0x00};
    ASSERT_EQ(dltest::frame_time(1) - 1000, 0x4C4B40u);
    const std::vector<uint8_t> bytes = l.file(0).bytes;
    // Stops the test before the iterator range below could run past the end of a shorter file.
    ASSERT_GE(bytes.size(), 28u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 28), marker);
    EXPECT_EQ(bytes, expected_file(range(1, 5)));
    EXPECT_EQ(freed, 5) << "every taken slot is free again for the master";

    // The end: the master's copying stopped, file closed, flag cleared, confirmed.
    EXPECT_EQ(l.master_stops, 1);
    EXPECT_EQ(l.open_files(), 0u);
    EXPECT_FALSE(l.LoggingActive());
    EXPECT_FALSE(l.buffers_present());
    EXPECT_EQ(l.confirms, 1);
}

TEST(DataLogger, StopRunsTheThreadToItsEndAndAnIdleStopReturnsAtOnce) {
    TestLogger l;
    EXPECT_EQ(l.StopLoggin(), ECAT_S_OK);
    EXPECT_EQ(l.waits, 0);

    ASSERT_EQ(plain_start(l), ECAT_S_OK);
    put_frames(l, 2);
    // With no real thread, the wait inside StopLoggin is where the thread's body runs, which is
    // why one wait is enough to clear the logging flag. The stop request is already set by then,
    // so the two filled slots stay untaken. The marker is missing as well: it is written together
    // with the first frame, not when the file is opened.
    EXPECT_EQ(l.StopLoggin(), ECAT_S_OK);
    EXPECT_EQ(l.waits, 1);
    EXPECT_FALSE(l.LoggingActive());
    EXPECT_EQ(l.master_stops, 1);
    // Stopped before its first pass: nothing taken, an empty file.
    EXPECT_TRUE(l.file(0).bytes.empty());
    EXPECT_EQ(l.open_files(), 0u);
}

TEST(DataLogger, ASecondStartStopsTheFirstRun) {
    TestLogger l;
    ASSERT_EQ(plain_start(l), ECAT_S_OK);
    // The second start succeeds rather than being refused. It first waits for the first run to
    // end, then opens the file anew and starts another thread.
    ASSERT_EQ(plain_start(l), ECAT_S_OK);
    EXPECT_EQ(l.waits, 1);
    EXPECT_EQ(l.thread_starts, 2);
    EXPECT_EQ(l.opens.size(), 2u);
    EXPECT_TRUE(l.LoggingActive());
    l.StopLoggin();
    EXPECT_EQ(l.open_files(), 0u);
}

TEST(DataLogger, EveryNthFrame) {
    struct Row {
        uint32_t n;
        std::vector<uint32_t> logged;
    };
    // The first frame is taken, then each Nth after it: N = 3 gives 1, 4, 7. N = 0 behaves like N
    // = 1, and an N as large as the number of frames leaves just the first.
    const Row rows[] = {
        {0, range(1, 7)},
        {1, range(1, 7)},
        {2, {1, 3, 5, 7}},
        {3, {1, 4, 7}},
        {7, {1}},
    };
    for (const Row& row : rows) {
        TestLogger l;
        ASSERT_EQ(l.StartLogginEx(kMaster, 0, row.n, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr), ECAT_S_OK);
        put_frames(l, 7);
        exit_when_idle(l);
        l.run_thread();
        EXPECT_EQ(l.file(0).bytes, expected_file(row.logged)) << "N = " << row.n;
    }
}

TEST(DataLogger, SizeLimitCutsTheLastRecordAndEndsTheRun) {
    TestLogger l;
    // The limit counts the marker too: 100 bytes less 28 leave 72 for the first record, which is
    // cut there rather than left out. No exit condition is set, so the run has to end on its own,
    // and it does so within the first pass, before any sleep.
    ASSERT_EQ(l.StartLogginEx(kMaster, 0, 0, 0, 100, 0, 0, 0, 0, 0, nullptr, nullptr), ECAT_S_OK);
    put_frames(l, 3);
    l.run_thread();  // ends by itself
    std::vector<uint8_t> expected = marker_before(dltest::frame_time(1));
    const std::vector<uint8_t> first = record_of(1);
    expected.insert(expected.end(), first.begin(), first.begin() + 72);
    EXPECT_EQ(l.file(0).bytes, expected);
    EXPECT_EQ(l.sleeps, 0);
    EXPECT_FALSE(l.LoggingActive());
    EXPECT_EQ(l.master_stops, 1);
    EXPECT_EQ(l.open_files(), 0u);
}

TEST(DataLogger, AShortWriteEndsTheRun) {
    TestLogger l;
    l.disk_room = 28 + 50;  // the marker and part of a frame
    ASSERT_EQ(plain_start(l), ECAT_S_OK);
    put_frames(l, 5);
    l.run_thread();  // no exit asked: the failed write ends it
    EXPECT_EQ(l.file(0).bytes.size(), 78u);
    // The marker is the first write and frame 1 the second, which stores just 50 bytes. A third
    // write would mean that the thread went on with frame 2 after the failure.
    EXPECT_EQ(l.writes, 2);
    EXPECT_FALSE(l.LoggingActive());
    EXPECT_EQ(l.master_stops, 1);
    EXPECT_EQ(l.open_files(), 0u);
    EXPECT_FALSE(l.buffers_present());
}

TEST(DataLogger, NumberedFilesRotateEachWindowAndWrapAfter99) {
    TestLogger l;
    // Every idle pass moves the clock past the 1000 ms window.
    l.sleep_advance = 1000000001u;
    // The open in StartLogginEx counts as the first, so 102 opens are numbers 0 to 99 and then 0
    // and 1 again, enough to show the wrap. Each sleep adds 1 ns more than the window, so each
    // idle pass rotates once.
    l.exit_when = [&l] { return l.opens.size() == 102; };
    ASSERT_EQ(l.StartLogginEx(kMaster, 0, 0, 1000, 0, 0, 0, 0x80, 0, 0, nullptr, nullptr), ECAT_S_OK);
    put_frames(l, 1);
    l.run_thread();
    ASSERT_EQ(l.opens.size(), 102u);
    for (size_t i = 0; i < 102; ++i) {
        char name[64];
        // The index runs past the wrap while the number does not: the open at index 100 is
        // expected to carry 000 again.
        std::snprintf(name, sizeof name, "/card/m0/logmqel%03u.emlog", static_cast<unsigned>(i % 100));
        EXPECT_EQ(l.opens[i], name);
        EXPECT_EQ(l.file(i).mode, "wb");
    }
    // The single frame was in its slot before the first pass, so it belongs to file 0; rotation
    // does not carry it into a later file.
    EXPECT_EQ(l.file(0).bytes, expected_file({1}));
    EXPECT_EQ(l.open_files(), 0u);
}

TEST(DataLogger, AFailedRotationEndsTheRun) {
    TestLogger l;
    l.sleep_advance = 1000000001u;
    // The start makes the first open and the first rotation the second, so the second rotation is
    // the one that fails. The failed attempt is counted in opens as well, hence 3 below. No exit
    // condition is set: the failure itself must end the thread.
    l.open_fails_from = 3;
    ASSERT_EQ(l.StartLogginEx(kMaster, 0, 0, 1000, 0, 0, 0, 0x80, 0, 0, nullptr, nullptr), ECAT_S_OK);
    l.run_thread();
    EXPECT_EQ(l.opens.size(), 3u);
    EXPECT_FALSE(l.LoggingActive());
    EXPECT_EQ(l.open_files(), 0u);
    EXPECT_EQ(l.master_stops, 1);
}

TEST(DataLogger, GivenFileNames) {
    struct Row {
        const char* name;
        uint8_t trigger;
        EcatResult result;
        const char* opened;  // null: nothing opened
    };
    // One character more than the 255 that a path may have, as the folder rows of the next test
    // also show.
    const std::string longName(256, 'a');
    // With 0x80 the name is used as a format, so it may hold at most one conversion, and that must
    // be %u with an optional width. Everything else is refused, even %% and %d. Four width digits
    // pass, as in %0004u, and five do not, as in %01234u. A name without a conversion is accepted
    // and opened as it is. Without 0x80 a '%' has no meaning.
    const Row rows[] = {
        {"/x/run.emlog", 0x00, ECAT_S_OK, "/x/run.emlog"},
        {"/x/100%.emlog", 0x00, ECAT_S_OK, "/x/100%.emlog"},  // not numbered: taken as it is
        {"/x/run%u.emlog", 0x80, ECAT_S_OK, "/x/run0.emlog"},
        {"/x/run%03u.emlog", 0x80, ECAT_S_OK, "/x/run000.emlog"},
        {"/x/run%3u.emlog", 0x80, ECAT_S_OK, "/x/run  0.emlog"},
        {"/x/run.emlog", 0x80, ECAT_S_OK, "/x/run.emlog"},
        {"/x/run%s.emlog", 0x80, ECAT_E_INVALIDARG, nullptr},
        {"/x/run%n.emlog", 0x80, ECAT_E_INVALIDARG, nullptr},
        {"/x/run%u%u.emlog", 0x80, ECAT_E_INVALIDARG, nullptr},
        {"/x/run%%%u.emlog", 0x80, ECAT_E_INVALIDARG, nullptr},
        {"/x/run%d.emlog", 0x80, ECAT_E_INVALIDARG, nullptr},
        {"/x/run%0004u.emlog", 0x80, ECAT_S_OK, "/x/run0000.emlog"},
        {"/x/run%01234u.emlog", 0x80, ECAT_E_INVALIDARG, nullptr},
        {"/x/run%", 0x80, ECAT_E_INVALIDARG, nullptr},
        {longName.c_str(), 0x00, ECAT_E_FAIL, nullptr},
    };
    for (const Row& row : rows) {
        TestLogger l;
        EXPECT_EQ(l.StartLogginEx(kMaster, 0, 0, 0, 0, 0, 0, row.trigger, 0, 0, nullptr, row.name), row.result)
            << row.name;
        // A refused name must be caught before anything is opened, so that no file is left behind
        // and the logger is not marked as running.
        if (row.opened == nullptr) {
            EXPECT_TRUE(l.opens.empty()) << row.name;
            EXPECT_FALSE(l.LoggingActive());
        } else {
            EXPECT_EQ(l.opens, std::vector<std::string>{row.opened});
            l.StopLoggin();
        }
    }
}

TEST(DataLogger, FolderNames) {
    struct Row {
        std::string folder;
        EcatResult folderResult;
        uint8_t trigger;
        EcatResult result;
    };
    // The length check counts the default name with its conversion still in it:
    // "logmqel%03u.emlog" has 17 characters, although the opened name has 16. A folder of 239
    // characters is therefore refused for numbered files, even if the final path would be just 255
    // long. An error from the folder query becomes ECAT_E_FAIL, while an empty folder gives
    // ECAT_E_FILE_OPEN without an attempt to open.
    const Row rows[] = {
        {std::string(242, 'f'), ECAT_S_OK, 0x00, ECAT_S_OK},          // 242 + 13 = 255
        {std::string(243, 'f'), ECAT_S_OK, 0x00, ECAT_E_FAIL},        // 256
        {std::string(238, 'f'), ECAT_S_OK, 0x80, ECAT_S_OK},          // 238 + 17 = 255
        {std::string(239, 'f'), ECAT_S_OK, 0x80, ECAT_E_FAIL},
        {std::string(300, 'f'), ECAT_S_OK, 0x00, ECAT_E_FAIL},        // cut by the query
        {"", ECAT_S_OK, 0x00, ECAT_E_FILE_OPEN},
        {"/card/m0/", ECAT_E_INVALIDARG, 0x00, ECAT_E_FAIL},
        {"/card/50%/", ECAT_S_OK, 0x80, ECAT_S_OK},                   // its '%' is not the number's
    };
    for (const Row& row : rows) {
        TestLogger l;
        l.folder = row.folder;
        l.folder_result = row.folderResult;
        EXPECT_EQ(l.StartLogginEx(kMaster, 0, 0, 0, 0, 0, 0, row.trigger, 0, 0, nullptr, nullptr), row.result)
            << row.folder.size();
        if (row.result == ECAT_S_OK) {
            ASSERT_EQ(l.opens.size(), 1u);
            EXPECT_EQ(l.opens[0], row.folder + (row.trigger ? "logmqel000.emlog" : "logmqel.emlog"));
            l.StopLoggin();
        } else {
            EXPECT_TRUE(l.opens.empty());
        }
    }
}

TEST(DataLogger, StartRefusals) {
    {  // master not started
        TestLogger l;
        l.master_started = 0;
        EXPECT_EQ(plain_start(l), ECAT_E_NOT_STARTED);
        EXPECT_TRUE(l.opens.empty());
    }
    {  // the master query's error as it comes
        TestLogger l;
        l.master_started_result = ECAT_E_INVALIDARG;
        EXPECT_EQ(plain_start(l), ECAT_E_INVALIDARG);
    }
    {  // a file that cannot be opened
        TestLogger l;
        l.open_fails_from = 1;
        EXPECT_EQ(plain_start(l), ECAT_E_FILE_OPEN);
        EXPECT_FALSE(l.LoggingActive());
    }
    {  // no thread: file closed, buffers freed, not logging
        TestLogger l;
        l.thread_start_result = ECAT_E_THREAD_INIT;
        EXPECT_EQ(plain_start(l), ECAT_E_FAIL);
        EXPECT_EQ(l.open_files(), 0u);
        EXPECT_FALSE(l.buffers_present());
        EXPECT_FALSE(l.LoggingActive());
        // The thread is started before the buffer is handed over, so when it cannot start the
        // master has not seen the buffer, and freeing it here leaves the master with no stale
        // pointer.
        EXPECT_EQ(l.handed, nullptr);
    }
    {  // the master refuses the buffer: the run is stopped again, its error given
        TestLogger l;
        l.master_start_result = 0x803Fu;
        EXPECT_EQ(plain_start(l), 0x803Fu);
        // By now the thread exists, so a refusal by the master has to go through the same wait as
        // a normal stop before the file is closed and the buffers are freed.
        EXPECT_EQ(l.waits, 1);
        EXPECT_EQ(l.open_files(), 0u);
        EXPECT_FALSE(l.buffers_present());
        EXPECT_FALSE(l.LoggingActive());
    }
    {  // the clock fails for a window
        TestLogger l;
        l.clock_result = ECAT_E_FAIL;
        EXPECT_EQ(l.StartLogginEx(kMaster, 0, 0, 1000, 0, 0, 0, 0, 0, 0, nullptr, nullptr), ECAT_E_FAIL);
        EXPECT_EQ(l.open_files(), 0u);
        EXPECT_FALSE(l.buffers_present());
    }
    {  // a trigger bit offset that 16 bits cannot hold
        TestLogger l;
        // 0x10000 is 65536, one more than a 16-bit offset can hold. Cut to 16 bits it would become
        // 0 and quietly watch the wrong bit, so the start is refused before a file is opened.
        EXPECT_EQ(l.StartLogginEx(kMaster, 0, 0, 0, 0, 0, 1, 1, 0x10000, 1, nullptr, nullptr), ECAT_E_INVALIDARG);
        EXPECT_TRUE(l.opens.empty());
    }
    {  // a pre-trigger ring past the cap is refused and leaves a running recording alone
        TestLogger l;
        ASSERT_EQ(plain_start(l), ECAT_S_OK);
        // The settings are checked before the running recording is stopped. With the order turned
        // round, a mistaken call would end a good recording and start nothing in its place.
        EXPECT_EQ(l.StartLogginEx(kMaster, 0, 0, 0, 0, CDataLoggerEx::kMaxPreTrigger + 1, 1, 1, 0, 1, nullptr, nullptr),
                  ECAT_E_INVALIDARG);
        EXPECT_TRUE(l.LoggingActive());
        EXPECT_EQ(l.opens.size(), 1u);
        l.StopLoggin();
        // Without a trigger the count makes no ring.
        EXPECT_EQ(l.StartLogginEx(kMaster, 0, 0, 0, 0, 0xFFFFFFFFu, 0, 0, 0, 0, nullptr, nullptr), ECAT_S_OK);
        l.StopLoggin();
    }
    {  // a run whose thread did not confirm its end still holds the logger
        TestLogger l;
        ASSERT_EQ(plain_start(l), ECAT_S_OK);
        l.wait_gives_up = true;
        // While the first thread may still be using the buffers and the file, a new start must not
        // replace them. It fails without opening a file, and the logger can be stopped normally
        // once the wait succeeds.
        EXPECT_EQ(plain_start(l), ECAT_E_FAIL);
        EXPECT_EQ(l.opens.size(), 1u);
        l.wait_gives_up = false;
        l.StopLoggin();
        EXPECT_FALSE(l.LoggingActive());
    }
}

TEST(DataLogger, TriggerRingIsWrittenOldestFirstThenThePostTriggerFrames) {
    TestLogger l;
    // The input bit turns 1 at the 26th evaluation: 25 frames went to the ring.
    l.on_image = [&l](int call) { l.inputs[2] = call >= 26 ? 0x10 : 0x00; };
    const uint8_t one[8] = {1};
    // The count of 20 serves twice: as the size of the ring before the trigger and as the number
    // of frames logged from the trigger on. The frame that fires it is the first of those, so 26
    // to 45 makes 20.
    ASSERT_EQ(l.StartLogginEx(kMaster, 0, 0, 0, 0, 20, CDataLoggerEx::kBoolean, 1, 20, 1, one, nullptr), ECAT_S_OK);
    EXPECT_TRUE(l.file(0).bytes.empty());
    put_frames(l, 60);
    bool frame46Left = false;
    // Slot 45 holds frame 46. It must still be filled when the run ends, which shows that the
    // thread stopped exactly at its count and took nothing further.
    l.on_master_stop = [&] { frame46Left = !dltest::slot_free(l.handed, 45); };
    l.run_thread();  // ends after 20 frames past the trigger

    // The newest 20 of the 25 (6..25), oldest first, then 26..45.
    EXPECT_EQ(l.file(0).bytes, expected_file(range(6, 45)));
    // Evaluation ends with the 26th call. Later frames are logged without taking the image again,
    // and each take was given back once.
    EXPECT_EQ(l.input_starts, 26);
    EXPECT_EQ(l.input_dones, 26);
    EXPECT_EQ(l.output_starts, 0);
    EXPECT_FALSE(l.LoggingActive());
    EXPECT_TRUE(frame46Left);
}

TEST(DataLogger, TheWindowStartsWhenTheTriggerFires) {
    TestLogger l;
    // 600 ms pass with every evaluation: the 1000 ms window of the start has
    // long passed when the bit turns 1 at the third.
    l.on_image = [&l](int call) {
        // The clock stands at 600, 1200 and 1800 ms after the three evaluations. A window counted
        // from the start would be over at the second, before the bit is set; counted from the
        // trigger, it still has its full 1000 ms when frames 3 to 10 are taken.
        l.clock += 600000000u;
        l.inputs[0] = call >= 3 ? 1 : 0;
    };
    const uint8_t one[8] = {1};
    ASSERT_EQ(l.StartLogginEx(kMaster, 0, 0, 1000, 0, 0, CDataLoggerEx::kBoolean, 1, 0, 1, one, nullptr), ECAT_S_OK);
    put_frames(l, 10);
    exit_when_idle(l);
    l.run_thread();
    EXPECT_EQ(l.file(0).bytes, expected_file(range(3, 10)));  // no ring: 1 and 2 are gone
}

TEST(DataLogger, NumberedFilesWithATriggerCountTheirOwnPostTriggerFrames) {
    TestLogger l;
    l.inputs[0] = 1;  // fires at once in every file
    const uint8_t one[8] = {1};
    l.exit_when = [&l] { return l.opens.size() == 4; };
    // 0x81 joins the flag for numbered files with comparison 1. After two frames the file is
    // complete, the next one is opened and the trigger is armed again. As the bit is already 1,
    // the next frame fires at once and nothing passes through the ring.
    ASSERT_EQ(l.StartLogginEx(kMaster, 0, 0, 0, 0, 2, CDataLoggerEx::kBoolean, 0x81, 0, 1, one, nullptr), ECAT_S_OK);
    put_frames(l, 10);
    l.run_thread();
    ASSERT_EQ(l.opens.size(), 4u);
    EXPECT_EQ(l.file(0).bytes, expected_file({1, 2}));
    EXPECT_EQ(l.file(1).bytes, expected_file({3, 4}));
    EXPECT_EQ(l.file(2).bytes, expected_file({5, 6}));
}

TEST(DataLogger, TheRingKeepsTheNewestOldestFirst) {
    TestLogger l;
    // Five frames go into three places, so 1 and 2 are overwritten and 3, 4, 5 come out in that
    // order. Removing from an empty ring returns false, both before the first add and after the
    // last frame.
    l.make_ring(3);
    uint8_t out[CDataLoggerEx::kSlotSize];
    uint32_t length = 0;
    EXPECT_FALSE(l.DataLoggerPreStorageRemoveFromHead(out, &length));
    for (uint32_t n = 1; n <= 5; ++n) {
        const auto r = record_of(n);
        l.DataLoggerPreStorageAddFrame(r.data(), static_cast<uint32_t>(r.size()));
    }
    for (uint32_t n = 3; n <= 5; ++n) {
        ASSERT_TRUE(l.DataLoggerPreStorageRemoveFromHead(out, &length));
        EXPECT_EQ(std::vector<uint8_t>(out, out + length), record_of(n));
    }
    EXPECT_FALSE(l.DataLoggerPreStorageRemoveFromHead(out, &length));
}

template <class T>
std::vector<uint8_t> bytes_of(T v) {
    // Copies the value as it lies in memory, so the byte order is the host's. T has to be
    // trivially copyable.
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

TEST(DataLogger, TriggerTypesAndComparisons) {
    const float nan32 = std::numeric_limits<float>::quiet_NaN();
    const double nan64 = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        uint8_t type;
        uint8_t comparison;
        std::vector<uint8_t> variable;  // at bit offset 8 of the image
        std::vector<uint8_t> compare;
        bool fires;
    };
    using L = CDataLoggerEx;
    // The bytes are read by the given type alone: 0xFF is -1 as kInteger8 and 255 as kUnsigned8,
    // so kLess against 0 differs. For BOOLEAN, 0xFE counts as 0 and a compare value of 0xFF as 1.
    // The bits 0x7FC00000 are a NaN as a 32-bit float, yet kIsNaN does not fire on them when the
    // type is an integer.
    const Row rows[] = {
        // BOOLEAN: the lowest bit, = and ≠ only
        {L::kBoolean, L::kEqual, {0x01}, {0x01}, true},
        {L::kBoolean, L::kEqual, {0xFE}, {0x01}, false},
        {L::kBoolean, L::kEqual, {0x01}, {0xFF}, true},
        {L::kBoolean, L::kNotEqual, {0x00}, {0x01}, true},
        {L::kBoolean, L::kGreater, {0x01}, {0x00}, false},
        {L::kBoolean, L::kIsNaN, {0x01}, {0x00}, false},
        // signed and unsigned of one width read the same byte differently
        {L::kInteger8, L::kLess, {0xFF}, {0x00}, true},
        {L::kUnsigned8, L::kLess, {0xFF}, {0x00}, false},
        {L::kUnsigned8, L::kGreater, {0xFF}, {0x00}, true},
        {L::kInteger16, L::kEqual, bytes_of<int16_t>(-300), bytes_of<int16_t>(-300), true},
        {L::kInteger16, L::kLessOrEqual, bytes_of<int16_t>(-300), bytes_of<int16_t>(-301), false},
        {L::kUnsigned16, L::kGreaterOrEqual, bytes_of<uint16_t>(0x8000), bytes_of<uint16_t>(0x7FFF), true},
        {L::kInteger32, L::kLess, bytes_of<int32_t>(-1), bytes_of<int32_t>(0), true},
        {L::kUnsigned32, L::kLess, bytes_of<uint32_t>(0xFFFFFFFF), bytes_of<uint32_t>(0), false},
        {L::kUnsigned32, L::kNotEqual, bytes_of<uint32_t>(5), bytes_of<uint32_t>(5), false},
        {L::kInteger64, L::kLess, bytes_of<int64_t>(INT64_MIN), bytes_of<int64_t>(0), true},
        {L::kUnsigned64, L::kGreater, bytes_of<uint64_t>(UINT64_MAX), bytes_of<uint64_t>(0), true},
        {L::kUnsigned64, L::kGreaterOrEqual, bytes_of<uint64_t>(1ull << 40), bytes_of<uint64_t>((1ull << 40) + 1),
         false},
        // floating point, NaN only through comparison 7 (and ≠)
        {L::kReal32, L::kLess, bytes_of(1.5f), bytes_of(2.5f), true},
        {L::kReal32, L::kIsNaN, bytes_of(nan32), bytes_of(0.0f), true},
        {L::kReal32, L::kIsNaN, bytes_of(1.0f), bytes_of(0.0f), false},
        {L::kReal32, L::kEqual, bytes_of(nan32), bytes_of(nan32), false},
        {L::kReal32, L::kGreaterOrEqual, bytes_of(nan32), bytes_of(0.0f), false},
        {L::kReal32, L::kNotEqual, bytes_of(nan32), bytes_of(0.0f), true},
        {L::kReal64, L::kIsNaN, bytes_of(nan64), bytes_of(0.0), true},
        {L::kReal64, L::kIsNaN, bytes_of(-0.0), bytes_of(0.0), false},
        {L::kReal64, L::kEqual, bytes_of(-0.0), bytes_of(0.0), true},
        {L::kReal64, L::kGreater, bytes_of(1e300), bytes_of(1e299), true},
        {L::kInteger32, L::kIsNaN, bytes_of<int32_t>(0x7FC00000), bytes_of<int32_t>(0), false},
        // other types and comparisons never fire
        {9, L::kEqual, {0x00}, {0x00}, false},
        {0, L::kEqual, {0x00}, {0x00}, false},
        {L::kUnsigned8, 8, {0x00}, {0x00}, false},
    };
    for (const Row& row : rows) {
        // Each row runs against both images, with the variable placed in just one of them, so
        // reading the wrong image shows up in the take counters below.
        for (uint8_t inInputs : {1, 0}) {
            TestLogger l;
            std::vector<uint8_t>& image = inInputs ? l.inputs : l.outputs;
            // The bytes around the variable are not zero, so a read that starts at the wrong byte
            // or takes too many of them changes the value compared.
            std::fill(image.begin(), image.end(), 0xEE);
            std::copy(row.variable.begin(), row.variable.end(), image.begin() + 1);
            l.arm(row.type, row.comparison, 8, inInputs, row.compare);
            EXPECT_EQ(l.DataLoggerCheckCondition(), ECAT_S_OK);
            // Firing is seen by the waiting state being cleared. The return value says nothing
            // about it: it is ECAT_S_OK whether the condition holds or not.
            EXPECT_EQ(!l.waiting(), row.fires) << "type " << int(row.type) << " comparison " << int(row.comparison)
                                               << (inInputs ? " inputs" : " outputs");
            // The image is given back once; outputs without data.
            EXPECT_EQ(l.input_starts, inInputs ? 1 : 0);
            EXPECT_EQ(l.input_dones, l.input_starts);
            EXPECT_EQ(l.output_dones, l.output_starts);
            EXPECT_EQ(l.output_dones_with_data, 0);
        }
    }
}

TEST(DataLogger, TriggerEvaluationRefusals) {
    TestLogger l;
    EXPECT_EQ(l.DataLoggerCheckCondition(), ECAT_E_FAIL);  // not waiting
    EXPECT_EQ(l.input_starts + l.output_starts, 0);

    l.arm(CDataLoggerEx::kBoolean, 1, 0, 1, {1});
    l.image_result = 0x8008u;
    EXPECT_EQ(l.DataLoggerCheckCondition(), ECAT_E_FAIL);
    // An image that could not be taken must not be given back. The trigger stays armed, so a later
    // evaluation can still fire, as the next step shows.
    EXPECT_EQ(l.input_dones, 0);
    EXPECT_TRUE(l.waiting());

    // 0x210 and 0x220 are successful takes.
    l.inputs[0] = 1;
    l.image_result = 0x220u;
    EXPECT_EQ(l.DataLoggerCheckCondition(), ECAT_S_OK);
    EXPECT_FALSE(l.waiting());

    // A variable past the image's end is never read.
    TestLogger past;
    past.inputs.assign(4, 0xFF);
    // The image has 4 bytes, or 32 bits. 16 bits from offset 17 would end at 33 and are not read,
    // although 0xFFFF differs from 0 and would fire; from offset 16 they end at 32 and just fit.
    // The skipped read still returns ECAT_S_OK and gives the image back.
    past.arm(CDataLoggerEx::kUnsigned16, CDataLoggerEx::kNotEqual, 17, 1, {0, 0});
    EXPECT_EQ(past.DataLoggerCheckCondition(), ECAT_S_OK);
    EXPECT_TRUE(past.waiting());
    past.arm(CDataLoggerEx::kUnsigned16, CDataLoggerEx::kNotEqual, 16, 1, {0, 0});
    EXPECT_EQ(past.DataLoggerCheckCondition(), ECAT_S_OK);
    EXPECT_FALSE(past.waiting());
    EXPECT_EQ(past.input_dones, 2);
}

TEST(DataLogger, IsOffsetValid) {
    std::vector<uint8_t> buffer(CDataLoggerEx::kBufferSize);
    uint8_t* b = buffer.data();
    const uint32_t last = CDataLoggerEx::kBufferSize - CDataLoggerEx::kSlotSize;
    ASSERT_EQ(last, 3054472u);
    // The 1514-byte frame is recorded with length 1518. With 8 bytes of time and 2 of length the
    // record has 1528 bytes and fills its slot completely.
    const std::vector<uint8_t> longest = dltest::frame_record(77, dltest::numbered_frame(9, 1514));
    put_slot(b, 0, record_of(1));
    put_slot(b, last / CDataLoggerEx::kSlotSize, longest);

    struct Row {
        const char* what;
        uint32_t offset;
        uint64_t time;
        uint16_t length;  // written into the slot first (time then written when not 0)
        bool valid;
        uint32_t offsetAfter;
    };
    // A taken frame moves the offset on by 1528, even from the last slot to 3056000; the wrap
    // comes with the next call, which finds that offset out of range and sets it to 0. A time or
    // length of 0 means that the slot is not filled yet, so the offset stays for another try. A
    // length above 1518 cannot fit a slot and also sends the offset back to 0.
    const Row rows[] = {
        {"a frame", 0, 0, 0, true, 1528},
        {"the last slot, 1518 bytes", last, 0, 0, true, last + 1528},
        {"past the last slot", 3054473, 0, 0, false, 0},
        {"at the end", 3056000, 0, 0, false, 0},
        {"time 0", 1528, 0, 60, false, 1528},
        {"length 0", 1528, 99, 0, false, 1528},
        {"length 1", 1528, 99, 1, true, 3056},
        {"length 1519", 1528, 99, 1519, false, 0},
        {"length 0xFFFF", 1528, 99, 0xFFFF, false, 0},
    };
    for (const Row& row : rows) {
        // Rows with both values 0 use the frames put into the first and last slot above, or an
        // offset outside the buffer. The others rebuild slot 1 each time, since a valid call
        // empties the slot it reads.
        if (row.length != 0 || row.time != 0) {
            uint8_t* slot = b + 1528;
            std::memset(slot, 0, CDataLoggerEx::kSlotSize);
            std::memcpy(slot + 8, &row.length, 2);
            std::memcpy(slot, &row.time, 8);
        }
        uint32_t offset = row.offset;
        uint8_t record[CDataLoggerEx::kSlotSize] = {};
        uint16_t length = 0;
        uint64_t time = 0;
        EXPECT_EQ(CDataLoggerEx::IsOffsetValid(b, &offset, record, &length, &time), row.valid) << row.what;
        EXPECT_EQ(offset, row.offsetAfter) << row.what;
        if (row.valid && row.offset < 1528) {
            // The copied record includes its 10 bytes of time and length, while the returned
            // length counts the content alone.
            EXPECT_EQ(std::vector<uint8_t>(record, record + 10 + length), record_of(1));
            EXPECT_EQ(time, dltest::frame_time(1));
            EXPECT_TRUE(dltest::slot_free(b, 0));
        }
        if (row.valid && row.offset == last) {
            EXPECT_EQ(length, 1518);
            EXPECT_EQ(std::vector<uint8_t>(record, record + 1528), longest);
            EXPECT_TRUE(dltest::slot_free(b, last / CDataLoggerEx::kSlotSize));
        }
    }
}

}  // namespace data_logger_test
}  // namespace
