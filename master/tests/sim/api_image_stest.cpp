// The process-image and service families of the card API on the coupler
// fixture's segment, the master brought to OP through the card API only:
// the ENI's variables by name, writes that reach the slaves and loop back,
// forcing, hooks on the master's own thread, the trace store, the frame
// logger, data logging into a caller's buffer, a raw BRD and the log file;
// with cycle time 0 the start/done results and snapshots by the cycles the
// test drives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ravn/master/api.h"
#include "ravn/master/creator.h"
#include "ravn/master/error.h"
#include "ravn/master/frame_logger.h"
#include "ravn/master/master.h"
#include "ravn/master/master_cycle.h"
#include "ravnsim/r5/r5.h"
#include "ravnsim/segment/segment.h"
#include "support/datalog_pcap.h"
#include "support/r5_exchange.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tshark.h"
#include "api_on_segment.h"
#include "coupler_variables.h"

namespace ravn::test {
namespace {
namespace api_image_stest {

using namespace std::chrono_literals;

const std::string& kEni = kCouplerEni;
constexpr uint8_t kOp = 8;
constexpr size_t kEl2004 = 1;
constexpr size_t kIo16 = 3;

class ApiImageRun : public ApiOnSegment {
 protected:
  void SetUp() override {
    ApiOnSegment::SetUp();
    if (HasFatalFailure()) return;
    // The 16-bit slave hands its outputs back as its inputs.
    segment_->set_application(kIo16, [](ravnsim::segment::application_io& io) {
      for (size_t i = 0; i < io.inputs.size() && i < io.outputs.size(); ++i) io.inputs[i] = io.outputs[i];
    });
  }
  // Created, connected, loaded and started with the given cycle time.
  void start(uint32_t cycleUs) {
    ASSERT_EQ(EcatCreateMaster(&hMaster_), ECAT_S_OK);
    ASSERT_EQ(EcatConnectMaster(hMaster_, 0, reinterpret_cast<const uint16_t*>(u"ravn0"), nullptr, nullptr),
              ECAT_S_OK);
    ASSERT_EQ(EcatLoadConfigFromFileA(hMaster_, kEni.c_str()), ECAT_S_OK);
    ASSERT_EQ(EcatMasterCreatorFindMaster(nullptr, hMaster_, &record_), ECAT_S_OK);
    // Without an own thread the master needs the cycle the caller keeps.
    if (cycleUs == 0) {
      ASSERT_EQ(EcatSetExternalCycleTime(hMaster_, 1'000'000), ECAT_S_OK);
    }
    ASSERT_EQ(EcatStartCyclicOperation(hMaster_, cycleUs, 10000, 0), ECAT_S_OK);
    ASSERT_EQ(EcatRequestMasterState(hMaster_, kOp), ECAT_S_OK);
  }
  bool in_op() { return reaches(hMaster_, kOp, 30s); }
  uint8_t el2004_outputs() { return segment_->outputs(kEl2004).empty() ? 0 : segment_->outputs(kEl2004)[0] & 0x0F; }
  uint32_t cycles() { return std::atomic_ref<uint32_t>(record_->cycleCounter).load(); }

  tagEcatMaster* record_ = nullptr;
};

TEST_F(ApiImageRun, VariablesByNameReachTheSlavesAndComeBack) {
  ASSERT_NO_FATAL_FAILURE(start(1000));
  ASSERT_TRUE(in_op());
  for (const CouplerVariable& c : kCouplerVariables) {
    void* handle = nullptr;
    ASSERT_EQ(EcatMasterPiVariableFind(hMaster_, c.name, &handle), ECAT_S_OK) << c.name;
    tagEcatPiVarInfo info{};
    ASSERT_EQ(EcatMasterPiVariableGetInfo(handle, &info), ECAT_S_OK) << c.name;
    EXPECT_EQ(info.direction, c.direction) << c.name;
    EXPECT_EQ(info.bitSize, c.bitSize) << c.name;
    EXPECT_EQ(info.bitOffset, c.bitOffset) << c.name;
    tagEcatPiVarKey key{};
    ASSERT_EQ(EcatMasterPiVariableGetInfoEx(handle, &key), ECAT_S_OK) << c.name;
    EXPECT_EQ(key.bitOffset, c.bitOffset) << c.name;
    char name[128] = {};
    uint32_t length = sizeof name;
    ASSERT_EQ(EcatMasterPiVariableGetName(handle, name, &length), ECAT_S_OK) << c.name;
    EXPECT_STREQ(name, c.name);
    uint16_t owner = 0;
    ASSERT_EQ(EcatMasterPiVariableGetOwner(handle, &owner), ECAT_S_OK) << c.name;
    EXPECT_EQ(owner, c.owner) << c.name;
    uint16_t index = 0;
    uint8_t sub = 0;
    EXPECT_EQ(EcatMasterPiVariableGetEntryInfo(handle, &index, &sub), ECAT_S_OK) << c.name;
    EXPECT_NE(index, 0) << c.name;
  }

  // The 16-bit output into the slave, two cycles later back in the inputs.
  ASSERT_EQ(EcatSetOutputVariable(hMaster_, 16, 8, 0xBEEF), ECAT_S_OK);
  EXPECT_TRUE(eventually([&] { return segment_->outputs(kIo16) == std::vector<uint8_t>({0xEF, 0xBE}); }));
  EXPECT_TRUE(eventually([&] {
    uint32_t value = 0;
    return EcatGetInputVariable(hMaster_, 16, 24, &value) == ECAT_S_OK && value == 0xBEEF;
  }));
  uint8_t bytes[2] = {};
  ASSERT_EQ(EcatGetInputs(hMaster_, 3, bytes, 2), ECAT_S_OK);
  EXPECT_EQ(bytes[0], 0xEF);
  EXPECT_EQ(bytes[1], 0xBE);

  // The 4-bit slave's nibble leaves the other nibble of its byte alone.
  const uint8_t high[] = {0xA0};
  const uint8_t highMask[] = {0xF0};
  ASSERT_EQ(EcatSetOutputs(hMaster_, 0, high, highMask, 1), ECAT_S_OK);
  uint8_t out = 0;
  ASSERT_TRUE(eventually([&] { return EcatGetOutputs(hMaster_, 0, &out, 1) == ECAT_S_OK && (out & 0xF0) == 0xA0; }));
  std::this_thread::sleep_for(5ms);  // the frames in flight carry it too
  const std::string capture = dir_.file("lrw.pcap");
  std::string error;
  ASSERT_TRUE(segment_->start_capture(capture, &error)) << error;
  ASSERT_EQ(EcatSetOutputVariable(hMaster_, 4, 0, 0x5), ECAT_S_OK);
  EXPECT_TRUE(eventually([&] { return EcatGetOutputs(hMaster_, 0, &out, 1) == ECAT_S_OK && out == 0xA5; })) << int(out);
  EXPECT_TRUE(eventually([&] { return el2004_outputs() == 0x5; }));

  // Forced bits win over the writes until unforced.
  const uint8_t forced[] = {0x0A};
  ASSERT_EQ(EcatForceOutputVariable(hMaster_, 0, forced, 4), ECAT_S_OK);
  // The force reaches the slave with a later cycle; from then on no write moves it.
  ASSERT_TRUE(eventually([&] { return el2004_outputs() == 0xA; })) << int(el2004_outputs());
  for (uint32_t v = 0; v < 16; ++v) {
    ASSERT_EQ(EcatSetOutputVariable(hMaster_, 4, 0, v), ECAT_S_OK);
    std::this_thread::sleep_for(3ms);
    EXPECT_EQ(el2004_outputs(), 0xA) << v;
  }
  uint8_t mask[8];
  std::memset(mask, 0xEE, sizeof mask);
  uint16_t size = sizeof mask;
  ASSERT_EQ(EcatGetOutputsMask(hMaster_, mask, &size), ECAT_S_OK);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(std::vector<uint8_t>(mask, mask + 5), (std::vector<uint8_t>{0x0F, 0, 0, 0, 0}));
  ASSERT_EQ(EcatUnforceOutputVariable(hMaster_, 0, 4), ECAT_S_OK);
  ASSERT_EQ(EcatSetOutputVariable(hMaster_, 4, 0, 0x3), ECAT_S_OK);
  EXPECT_TRUE(eventually([&] { return el2004_outputs() == 0x3; }));
  segment_->stop_capture();

  // On the wire: the LRW's first data byte (the EL2004's) keeps the master's
  // high nibble through every write and carries 5, the forced A, then 3.
  if (!tshark_available()) return;
  std::set<int> lows;
  // Requests only (working counter 0): in the answer the input slave's bits
  // share that byte.
  for (const auto& row : tshark_fields(capture, {"ecat.lad", "ecat.data", "ecat.cnt"})) {
    if (row.size() < 3 || row[0].rfind("0x01000000", 0) != 0 || row[1].size() < 2) continue;
    if (row[2].rfind("0;", 0) != 0 && row[2] != "0") continue;
    const int first = std::stoi(row[1].substr(0, 2), nullptr, 16);
    EXPECT_EQ(first & 0xF0, 0xA0) << row[1];
    lows.insert(first & 0x0F);
  }
  EXPECT_EQ(lows.count(0x5), 1u);
  EXPECT_EQ(lows.count(0xA), 1u);
  EXPECT_EQ(lows.count(0x3), 1u);
  EXPECT_EQ(tshark_unhealthy(capture), "");
}

struct Counter {
  std::atomic<uint32_t> calls{0};
  std::atomic<std::thread::id> thread{};
};

uint32_t count_cycle(void* context, uint8_t*, uint8_t*) {
  auto* c = static_cast<Counter*>(context);
  c->thread.store(std::this_thread::get_id());
  c->calls.fetch_add(1);
  return 0;
}

uint32_t write_nibble(void*, uint8_t*, uint8_t* outputs) {
  outputs[0] = static_cast<uint8_t>((outputs[0] & 0xF0) | 0x0C);
  return 0;
}

TEST_F(ApiImageRun, HooksOnTheMastersThread) {
  ASSERT_NO_FATAL_FAILURE(start(1000));
  ASSERT_TRUE(in_op());
  Counter counter;
  const uint32_t before = cycles();
  ASSERT_EQ(EcatSetExtCtrlTaskHandler(hMaster_, count_cycle, &counter), ECAT_S_OK);
  const uint32_t set = cycles();
  EXPECT_TRUE(eventually([&] { return counter.calls.load() >= 200; }));
  const uint32_t resetFrom = cycles();
  ASSERT_EQ(EcatResetExtCtrlTaskHandler(hMaster_), ECAT_S_OK);
  const uint32_t after = cycles();
  const uint32_t calls = counter.calls.load();
  // A call for each cycle whose inputs came in: a cycle whose answer is late
  // on a loaded machine has none, so the bound below is generous.
  EXPECT_LE(calls, after - before + 1) << "no more than a call each cycle";
  EXPECT_GE(calls * 2, resetFrom - set) << "a call for most cycles";
  EXPECT_NE(counter.thread.load(), std::this_thread::get_id()) << "on the master's side, not the caller's";

  // The previous-write hook's byte goes out in the frame of its cycle.
  ASSERT_EQ(EcatSetExtPrevWriteCtrlTaskHandler(hMaster_, write_nibble, &counter), ECAT_S_OK);
  EXPECT_TRUE(eventually([&] { return el2004_outputs() == 0xC; }));
  ASSERT_EQ(EcatResetExtCtrlTaskHandler(hMaster_), ECAT_S_OK);

  // Replaced and reset while the master cycles, each old context freed at once.
  Counter* current = nullptr;
  for (int i = 0; i < 200; ++i) {
    auto* next = new Counter;
    ASSERT_EQ(EcatSetExtCtrlTaskHandler(hMaster_, count_cycle, next), ECAT_S_OK);
    ASSERT_EQ(EcatSetExtTimerCtrlHandler(hMaster_, count_cycle, next), ECAT_S_OK);
    delete current;
    current = next;
    if (i % 10 == 9) {
      ASSERT_EQ(EcatResetExtCtrlTaskHandler(hMaster_), ECAT_S_OK);
      delete current;
      current = nullptr;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  ASSERT_EQ(EcatResetExtCtrlTaskHandler(hMaster_), ECAT_S_OK);
  delete current;
}

TEST_F(ApiImageRun, TraceFramesDataLogRawDatagramsAndFiles) {
  ASSERT_NO_FATAL_FAILURE(start(1000));
  uint32_t check = 0;
  ASSERT_EQ(EcatSetTraceMode(hMaster_, 1, &check), ECAT_S_OK);
  ASSERT_EQ(EcatSetTraceCategories(hMaster_, 7, 0x60), ECAT_S_OK);
  uint32_t loggerHandle = 0;
  ASSERT_EQ(EcatEnableFrameLogger(hMaster_, 1, 0, 256, &loggerHandle), ECAT_S_OK);
  uint8_t enabled = 0;
  ASSERT_EQ(EcatFrameLoggerIsEnabled(hMaster_, &enabled), ECAT_S_OK);
  EXPECT_EQ(enabled, 1);
  ASSERT_TRUE(in_op());

  // The master's lines, oldest first, until the store is empty.
  int lines = 0;
  for (;; ++lines) {
    char text[300];
    uint32_t length = 0;
    uint16_t severity = 0, location = 0;
    const EcatResult r = EcatGetLastError(hMaster_, &severity, &location, text, sizeof text, &length);
    if (r == ECAT_S_NO_MORE_ITEMS) break;
    ASSERT_EQ(r, ECAT_S_OK);
    EXPECT_NE(severity & 7, 0) << std::string(text, length);
    EXPECT_NE(location & 0x60, 0) << std::string(text, length);
    ASSERT_LT(lines, 10000);
  }
  EXPECT_GT(lines, 0) << "the master records lines on its way to OP";
  ASSERT_EQ(EcatAddTraceMessage(hMaster_, "hello", 5), ECAT_S_OK);
  char text[300];
  uint32_t length = 0;
  ASSERT_EQ(EcatGetLastError(hMaster_, nullptr, nullptr, text, sizeof text, &length), ECAT_S_OK);
  EXPECT_NE(std::string(text, length).find("External Gateway: hello"), std::string::npos);

  // Frame records in order of their times.
  std::vector<_ECAT_FRAME_INFO> frames(64);
  uint32_t count = 0;
  ASSERT_EQ(EcatGetLastFrames(hMaster_, 64, &count, frames.data()), ECAT_S_OK);
  EXPECT_GT(count, 0u);
  for (uint32_t i = 0; i < count; ++i) {
    const _ECAT_FRAME_INFO f = frames[i];
    const uint64_t queued = f.queued, started = f.sendStarted, finished = f.sendFinished, received = f.received;
    EXPECT_LE(queued, started) << i;
    EXPECT_LE(started, finished) << i;
    if (f.receivePort != 0xFFFF) {
      EXPECT_LE(finished, received) << i;
    }
  }

  // Data logging into 64 slots; stopped while frames go, the buffer freed at once.
  constexpr uint32_t kSize = 64 * ECAT_DATALOG_SLOT_SIZE;
  auto buffer = std::make_unique<uint8_t[]>(kSize);
  std::memset(buffer.get(), 0, kSize);
  ASSERT_EQ(EcatStartDataLogging(hMaster_, buffer.get(), kSize, 0), ECAT_S_OK);
  uint8_t logging = 0;
  ASSERT_EQ(EcatIsDataLoggingStarted(hMaster_, &logging), ECAT_S_OK);
  EXPECT_EQ(logging, 1);
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(EcatStopDataLogging(hMaster_), ECAT_S_OK);
  ASSERT_EQ(EcatIsDataLoggingStarted(hMaster_, &logging), ECAT_S_OK);
  EXPECT_EQ(logging, 0);
  const std::string pcap = dir_.file("datalog.pcap");
  std::string error;
  EXPECT_GT(datalog_to_pcap(buffer.get(), kSize, pcap, &error), 0) << error;
  buffer.reset();
  if (tshark_available()) {
    EXPECT_EQ(tshark_unhealthy(pcap), "");
  }

  // A raw BRD of register 0x0000: every slave counts.
  tagEcatRawCommand* brd = nullptr;
  ASSERT_EQ(EcatMasterCommandCreate(hMaster_, 0, 7, 1, ECAT_RAW_FLAG_KEEP_ANSWER | ECAT_RAW_FLAG_LAST, &brd),
            ECAT_S_OK);
  const uint8_t zero = 0;
  ASSERT_EQ(EcatMasterCommandSetData(hMaster_, brd, &zero, 1, ECAT_RAW_PART_REQUEST | ECAT_RAW_ITEM_DATA), ECAT_S_OK);
  ASSERT_EQ(EcatMasterCommandsSend(hMaster_, &brd, 1), ECAT_S_OK);
  uint16_t wkc = 0;
  uint32_t wkcLength = sizeof wkc;
  ASSERT_EQ(EcatMasterCommandGetData(hMaster_, brd, &wkc, &wkcLength, ECAT_RAW_PART_ANSWER | ECAT_RAW_ITEM_WKC),
            ECAT_S_OK);
  EXPECT_EQ(wkc, 4);
  EXPECT_EQ(EcatMasterCommandDestroy(hMaster_, brd), ECAT_S_OK);

  // The folder of the INI and a log file placed there, downloaded in pieces.
  char folder[256];
  uint16_t folderLength = sizeof folder;
  ASSERT_EQ(EcatGetMasterFolderName(hMaster_, folder, &folderLength), ECAT_S_OK);
  EXPECT_EQ(std::string(folder), folder_);
  uint16_t needed = 1;
  ASSERT_EQ(EcatGetMasterFolderName(hMaster_, nullptr, &needed), ECAT_S_OK);
  EXPECT_EQ(needed, folder_.size() + 1);
  std::string content(3000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  std::filesystem::create_directories(folder_);
  std::ofstream(folder_ + "logmqel.emlog", std::ios::binary) << content;
  std::string downloaded;
  uint8_t last = 0;
  for (int piece = 0; !last && piece < 100; ++piece) {
    uint8_t chunk[1000];
    uint32_t got = sizeof chunk;
    ASSERT_EQ(EcatDownloadLogFileAsByteArray(hMaster_, chunk, &got, static_cast<uint32_t>(downloaded.size()), &last),
              ECAT_S_OK);
    downloaded.append(reinterpret_cast<char*>(chunk), got);
  }
  EXPECT_EQ(last, 1);
  EXPECT_EQ(downloaded, content);
}

TEST_F(ApiImageRun, RawDatagramsOfAMasterNotStarted) {
  ASSERT_EQ(EcatCreateMaster(&hMaster_), ECAT_S_OK);
  ASSERT_EQ(EcatConnectMaster(hMaster_, 0, reinterpret_cast<const uint16_t*>(u"ravn0"), nullptr, nullptr), ECAT_S_OK);
  ASSERT_EQ(EcatLoadConfigFromFileA(hMaster_, kEni.c_str()), ECAT_S_OK);
  tagEcatRawCommand* brd = nullptr;
  ASSERT_EQ(EcatMasterCommandCreate(hMaster_, 0, 7, 1, ECAT_RAW_FLAG_LAST, &brd), ECAT_S_OK);
  EXPECT_EQ(EcatMasterCommandsSend(hMaster_, &brd, 1), ECAT_E_NOT_STARTED);
  EXPECT_EQ(EcatMasterCommandDestroy(hMaster_, brd), ECAT_S_OK);
}

// With cycle time 0 the test runs every cycle.
TEST_F(ApiImageRun, DirectAccessAndSnapshotsByTheCyclesTheTestDrives) {
  ASSERT_NO_FATAL_FAILURE(start(0));
  std::atomic<bool> stop{false};
  std::atomic<uint16_t> written{0};
  // Each cycle writes the next value into the looped-back word.
  // The answer may come in after the update returned: a cycle counts once
  // its inputs are stamped.
  auto stamp = [&] { return std::atomic_ref<uint32_t>(record_->processImage.lastInputUpdate).load(); };
  auto drive = [&] {
    const uint16_t next = static_cast<uint16_t>(written.load() + 1);
    EcatSetOutputVariable(hMaster_, 16, 8, next);
    written.store(next);
    const uint32_t before = stamp();
    EcatUpdateProcessImage(hMaster_);
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (stamp() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  ASSERT_TRUE(eventually([&] {
    EcatUpdateProcessImage(hMaster_);
    uint8_t state = 0;
    return EcatGetMasterState(hMaster_, &state) == ECAT_S_OK && state == kOp;
  }, 30s));

  uint8_t* image = nullptr;
  uint16_t size = 0;
  drive();
  EcatStartReadInputs(hMaster_, &image, &size);
  EXPECT_EQ(size, 7);
  EXPECT_EQ(EcatDoneReadInputs(hMaster_), ECAT_S_OK);
  EXPECT_EQ(EcatStartReadInputs(hMaster_, &image, &size), ECAT_S_PI_ACCESS_TOO_EARLY) << "no cycle between";
  EXPECT_EQ(EcatDoneReadInputs(hMaster_), ECAT_S_OK);
  drive();
  EXPECT_EQ(EcatStartReadInputs(hMaster_, &image, &size), ECAT_S_OK) << "one cycle between";
  EXPECT_EQ(EcatDoneReadInputs(hMaster_), ECAT_S_OK);
  for (int i = 0; i < 3; ++i) drive();
  EXPECT_EQ(EcatStartReadInputs(hMaster_, &image, &size), ECAT_S_PI_ACCESS_TOO_LATE) << "cycles went unread";
  EXPECT_EQ(EcatDoneReadInputs(hMaster_), ECAT_S_OK);

  // Four consecutive samples of the looped-back word, into an odd address.
  std::thread cycles([&] {
    while (!stop.load()) drive();
  });
  // A cycle whose answer comes late on a loaded machine repeats or skips a
  // value; a snapshot that takes its samples from the wrong cycles never shows
  // four in a row. So a few snapshots are taken, and one must.
  std::string seen;
  bool consecutive = false;
  for (int snapshot = 0; snapshot < 5 && !consecutive; ++snapshot) {
    alignas(4) uint8_t samples[4 * 4 + 1];
    std::memset(samples, 0, sizeof samples);
    // The wait is bounded by the nominal cycle time; a loaded machine's cycles
    // may come slower, which answers 0x8018: tried again then, for up to 30 s
    // (the thread driving the cycles may not run for a while).
    EcatResult r = ECAT_E_TIMEOUT;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (r == ECAT_E_TIMEOUT && std::chrono::steady_clock::now() < limit)
      r = EcatGetPIInputsSnapshot(hMaster_, 1, 24, 16, 0, 4, samples + 1);
    EXPECT_EQ(r, ECAT_S_OK);
    if (r != ECAT_S_OK) break;
    uint32_t values[4];
    for (int i = 0; i < 4; ++i) {
      const uint8_t* s = samples + 1 + 4 * i;
      values[i] = s[0] | s[1] << 8 | s[2] << 16 | uint32_t{s[3]} << 24;
      seen += std::to_string(values[i]) + (i == 3 ? "; " : " ");
    }
    consecutive = true;
    for (int i = 1; i < 4; ++i) consecutive = consecutive && values[i] == ((values[i - 1] + 1) & 0xFFFF);
  }
  stop.store(true);
  cycles.join();
  EXPECT_TRUE(consecutive) << seen;
}

}  // namespace api_image_stest
}  // namespace
}  // namespace ravn::test
