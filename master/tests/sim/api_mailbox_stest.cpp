// The mailbox rows of the card API on a segment: the CoE slave of coe_dc.xml
// in PREOP, brought there through the API, its identity object read through
// queued CoE objects (one entry and the whole record by complete access),
// the emergencies its CoE server sends read back oldest first, asynchronous
// mailbox requests, a master freed while a caller waits for one, and the
// init command a slave refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api_on_segment.h"
#include "refused_init_cmd.h"
#include "mailbox/requests_internal.h"
#include "ravn/master/coe.h"
#include "ravn/master/mailbox.h"
#include "ravn/master/mailbox_init.h"
#include "ravn/master/process_image.h"
#include "ravn/master/slave_od.h"
#include "ravn/master/api.h"
#include "ravn/master/error.h"

namespace ravn::test {
namespace {
namespace api_mailbox_stest {

using namespace std::chrono_literals;

const std::string kEni = std::string(RAVN_FIXTURES_DIR) + "/eni/coe_dc.xml";
constexpr uint16_t kCoESlave = 1;
constexpr uint8_t kPreop = 2;

// One CoE object with its own event, length word and buffer.
struct Upload {
  explicit Upload(uint16_t index, uint8_t subIndex, uint8_t kind = ECAT_COE_SDO_UPLOAD, uint32_t capacity = 4)
      : buffer(capacity), length(capacity) {
    object.slave = kCoESlave;
    object.index = index;
    object.subIndex = subIndex;
    object.kind = kind;
    object.length = &length;
    object.data = buffer.data();
    object.capacity = capacity;
    object.timeoutMs = 5000;
    object.event = event;
  }
  ~Upload() { EcatSyncDestroyEvent(event); }
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // Queued through the API and awaited on the record's event (a generous
  // bound, never a measure); the record's result.
  EcatResult run(void* hMaster) {
    EcatResult queued = ECAT_E_INVALID_SLAVE_STATE;
    // The mailbox opens with the slave's PREOP; until then the queueing refuses.
    if (!eventually([&] { return (queued = EcatAddCoEObject(hMaster, &object)) != ECAT_E_INVALID_SLAVE_STATE; }))
      return queued;
    if (queued != ECAT_S_SYNC_NEEDED) return queued;
    const auto end = std::chrono::steady_clock::now() + 30s;
    // The record is the mailbox thread's until its event is set: only then read.
    bool signalled = false;
    while (!signalled && std::chrono::steady_clock::now() < end)
      signalled = EcatSyncWaitEvent(event, 50'000'000) == ECAT_S_OK;
    if (!signalled) return ECAT_E_TIMEOUT;
    const EcatResult result = object.result;
    return done() ? result : ECAT_E_TIMEOUT;
  }
  bool done() const {
    const uint8_t status = object.status;  // a packed field, read by value
    return status == ECAT_COE_REQUEST_DONE;
  }
  std::vector<uint8_t> got() const { return {buffer.begin(), buffer.begin() + length}; }

  std::vector<uint8_t> buffer;
  uint32_t length;
  tagEcatSyncEvent* event = EcatSyncCreateEvent();
  tagEcatCoEObject object{};
};

class ApiMailbox : public ApiOnSegment {
 protected:
  ApiMailbox() : ApiOnSegment(kEni) {}
  void SetUp() override {
    ApiOnSegment::SetUp();
    if (!HasFatalFailure()) start_in(kPreop, 2000);
  }
};

TEST_F(ApiMailbox, CoEObjectsReadTheIdentityObject) {
  Upload vendor(0x1018, 1);
  ASSERT_EQ(vendor.run(hMaster_), ECAT_S_OK);
  EXPECT_EQ(vendor.got(), (std::vector<uint8_t>{0x5a, 0x0a, 0, 0}));

  // The whole record from subindex 1 equals its four entries one by one.
  std::vector<uint8_t> entries;
  for (uint8_t sub = 1; sub <= 4; ++sub) {
    Upload one(0x1018, sub);
    ASSERT_EQ(one.run(hMaster_), ECAT_S_OK) << int(sub);
    ASSERT_EQ(one.length, 4u) << int(sub);
    entries.insert(entries.end(), one.buffer.begin(), one.buffer.end());
  }
  Upload record(0x1018, 1, ECAT_COE_SDO_CA_UPLOAD, 16);
  ASSERT_EQ(record.run(hMaster_), ECAT_S_OK);
  EXPECT_EQ(record.got(), entries);

  // A slave index past the list, and the coupler without a mailbox.
  Upload none(0x1018, 1);
  none.object.slave = 9;
  EXPECT_EQ(EcatAddCoEObject(hMaster_, &none.object), ECAT_E_INVALID_SLAVE_INDEX);
  none.object.slave = 0;
  EXPECT_EQ(EcatAddCoEObject(hMaster_, &none.object), ECAT_E_MBX_NOT_SUPPORTED);
}

// Queued through the API and awaited on the request's event: its result,
// or the call's own answer when the cache answered.
template <typename Request, typename Call>
EcatResult awaited(Request& request, Call call) {
  tagEcatSyncEvent* event = EcatSyncCreateEvent();
  request.event = event;
  request.timeoutMs = 5000;
  EcatResult r = call();
  if (r == ECAT_S_SYNC_NEEDED) {
    EXPECT_EQ(EcatSyncWaitEvent(event, 30'000'000'000ull), ECAT_S_OK);
    r = request.result;
  }
  EcatSyncDestroyEvent(event);
  request.event = nullptr;
  return r;
}

TEST_F(ApiMailbox, TheSlaveDictionaryAndACompleteAccessUpload) {
  // The mailbox must be serving first.
  Upload first(0x1018, 1);
  ASSERT_EQ(first.run(hMaster_), ECAT_S_OK);
  tagEcatSlaveOD* od = nullptr;
  ASSERT_EQ(EcatSlaveODCreateObject(hMaster_, kCoESlave, 1, &od), ECAT_S_OK);
  ASSERT_NE(od, nullptr);

  tagEcatSlaveODListRequest list{};
  list.od = od;
  ASSERT_EQ(awaited(list, [&] { return EcatSlaveODGetObjectsIndexes(hMaster_, kCoESlave, &list); }), ECAT_S_OK);
  const std::vector<uint16_t> indexes(od->indexes, od->indexes + od->count);
  EXPECT_NE(std::find(indexes.begin(), indexes.end(), 0x1018), indexes.end());

  tagEcatSlaveODescRequest description{};
  description.index = 0x1018;
  ASSERT_EQ(awaited(description, [&] { return EcatSlaveODGetDescription(hMaster_, kCoESlave, od, &description); }),
            ECAT_S_OK);
  tagEcatSlaveODesc* desc = description.description;
  ASSERT_NE(desc, nullptr);
  const uint8_t maxSub = desc->maxSubIndex;
  EXPECT_EQ(maxSub, 4);

  // The record through the API, then through the master's own calls: the
  // same bytes, and each entry as a single upload reads it.
  uint8_t entries = 0;
  ASSERT_EQ(EcatMasterODPrepareObjectForCA(hMaster_, od, 0x1018, &entries), ECAT_S_OK);
  ASSERT_EQ(entries, 4);
  ASSERT_EQ(EcatMasterODObjectCAUploadRequest(hMaster_, od, 0x1018), ECAT_S_OK);
  std::vector<std::vector<uint8_t>> viaApi;
  for (uint8_t sub = 1; sub <= entries; ++sub) {
    uint8_t data[8] = {};
    uint16_t size = sizeof data;
    ASSERT_EQ(EcatMasterODObjectCAGetValue(hMaster_, od, 0x1018, sub, data, &size), ECAT_S_OK) << int(sub);
    viaApi.emplace_back(data, data + size);
    Upload one(0x1018, sub);
    ASSERT_EQ(one.run(hMaster_), ECAT_S_OK) << int(sub);
    EXPECT_EQ(viaApi.back(), one.got()) << int(sub);
  }
  tagEcatMaster* master = nullptr;
  ASSERT_EQ(EcatMasterCreatorFindMaster(nullptr, hMaster_, &master), ECAT_S_OK);
  ASSERT_EQ(EcatMasterSlaveODObjectCAUploadRequest(master, od, 0x1018), ECAT_S_OK);
  for (uint8_t sub = 1; sub <= entries; ++sub) {
    uint8_t data[8] = {};
    uint16_t size = sizeof data;
    ASSERT_EQ(EcatMasterSlaveODObjectCAGetValue(master, od, 0x1018, sub, data, &size), ECAT_S_OK) << int(sub);
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), viaApi[sub - 1u]) << int(sub);
  }
  EXPECT_EQ(EcatSlaveODDestroyObject(hMaster_, od), ECAT_S_OK);
}

TEST_F(ApiMailbox, EmergenciesAreReadOldestFirstAndRemoved) {
  // The mailbox must be serving before the server's emergencies are collected.
  Upload first(0x1018, 1);
  ASSERT_EQ(first.run(hMaster_), ECAT_S_OK);
  struct Sent {
    uint16_t code;
    std::array<uint8_t, 5> data;
  };
  const Sent sent[] = {{0x8110, {1, 2, 3, 4, 5}}, {0x0000, {6, 7, 8, 9, 10}}, {0xFF01, {11, 12, 13, 14, 15}}};
  for (const Sent& s : sent) {
    ASSERT_TRUE(segment_->push_emergency(kCoESlave, s.code, 0x11, s.data));
    // One at a time: the next is sent only after the store took this one.
    const uint16_t before = static_cast<uint16_t>(&s - sent);
    ASSERT_TRUE(eventually([&] {
      uint16_t n = 0;
      return EcatGetSlaveEmgMessagesCount(hMaster_, kCoESlave, &n) == ECAT_S_OK && n == before + 1;
    }, 20s));
  }
  uint16_t code = 0;
  uint8_t data[5] = {};
  uint64_t time = 0, previous = 0;
  for (const Sent& s : sent) {
    ASSERT_EQ(EcatGetSlaveNextEmgMessage(hMaster_, kCoESlave, 1, &code, data, &time), ECAT_S_OK);
    EXPECT_EQ(code, s.code);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 5), std::vector<uint8_t>(s.data.begin(), s.data.end()));
    EXPECT_GE(time, previous) << "oldest first";
    previous = time;
  }
  EXPECT_EQ(EcatGetSlaveNextEmgMessage(hMaster_, kCoESlave, 1, &code, data, &time), ECAT_S_NO_MORE_ITEMS);
  uint16_t n = 99;
  EXPECT_EQ(EcatGetSlaveEmgMessagesCount(hMaster_, kCoESlave, &n), ECAT_S_OK);
  EXPECT_EQ(n, 0u);
}

// The slave's fixed address, as the requests name it.
uint16_t fixed_address(void* h) {
  uint16_t address = 0;
  EXPECT_EQ(EcatGetSlaveFixAddress(h, kCoESlave, &address), ECAT_S_OK);
  return address;
}

TEST_F(ApiMailbox, RequestsWriteWaitReadAndDestroy) {
  const uint16_t station = fixed_address(hMaster_);
  tagEcatMailboxRequest* up = nullptr;
  ASSERT_EQ(EcatMailboxCoERequestCreate(hMaster_, station, 0x1018, 1, ECAT_COE_SDO_UPLOAD, 0, &up), ECAT_S_OK);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(EcatMailboxSetTimeout(hMaster_, up, 5000), ECAT_S_OK);
  uint32_t written = 0;
  // An upload sends no data: length 0 without a buffer is taken.
  ASSERT_EQ(EcatMailboxWrite(hMaster_, up, nullptr, 0, &written), ECAT_S_SYNC_NEEDED);
  EcatResult status = 0x7777;
  tagEcatMailboxRequest* any = nullptr;
  ASSERT_EQ(EcatMailboxWait(hMaster_, &any, 30000, &status), ECAT_S_OK);
  EXPECT_EQ(any, up);
  EXPECT_EQ(status, ECAT_S_OK);
  uint8_t data[8] = {};
  uint32_t n = 0;
  EXPECT_EQ(EcatMailboxRead(hMaster_, up, data, sizeof data, &n), ECAT_S_OK);
  EXPECT_EQ(std::vector<uint8_t>(data, data + n), (std::vector<uint8_t>{0x5a, 0x0a, 0, 0}));
  uint8_t flags = 0;
  EXPECT_EQ(EcatMailboxSoEGetElementFlags(hMaster_, up, &flags), ECAT_E_INVALIDARG) << "a CoE request";
  EXPECT_EQ(EcatMailboxDestroy(hMaster_, up), ECAT_S_OK);

  // No slave with that address; the slaves' other protocols pass their
  // engines' answers on.
  EXPECT_EQ(EcatMailboxCoERequestCreate(hMaster_, 0x7777, 0x1018, 1, ECAT_COE_SDO_UPLOAD, 0, &up),
            ECAT_E_INVALIDARG);
  uint32_t length = 4;
  tagEcatMaster* m = nullptr;
  ASSERT_EQ(EcatMasterCreatorFindMaster(nullptr, hMaster_, &m), ECAT_S_OK);
  EXPECT_EQ(EcatFoEOpen(hMaster_, kCoESlave, "file.bin", 0, 0), EcatMasterFoEOpen(m, kCoESlave, "file.bin", 0, 0));
  EXPECT_EQ(EcatFoERead(hMaster_, kCoESlave, data, &length), EcatMasterFoERead(m, kCoESlave, data, &length));
  EXPECT_NE(EcatFoERead(hMaster_, kCoESlave, data, &length), ECAT_S_OK);
  uint8_t aoe[64] = {};
  tagEcatSoECommand soe{};
  const uint8_t voe[4] = {1, 2, 3, 4};
  void* handler = reinterpret_cast<void*>(&fixed_address);
  struct Case {
    const char* name;
    EcatResult api, master;
  };
  const Case cases[] = {
      {"AoE", EcatAoECommandAdd(hMaster_, kCoESlave, aoe), EcatMasterAoECommandAdd(m, kCoESlave, aoe)},
      {"SoE", EcatSoECommandAdd(hMaster_, kCoESlave, &soe), EcatMasterSoECommandAdd(m, kCoESlave, &soe)},
      {"VoE handler", EcatMasterVoESetCallBackHandler(hMaster_, station, handler),
       EcatMasterSlaveVoESetCallBackHandler(m, station, handler)},
      {"VoE data", EcatMasterVoEAddWriteData(hMaster_, station, 0, 0, 0, 4, voe, 100),
       EcatMasterSlaveVoEAddWriteData(m, station, 0, 0, 0, 4, voe, 100)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.api, c.master) << c.name;
    EXPECT_NE(c.api, ECAT_S_OK) << c.name;
  }

  // The bridge to a slave: only the mailbox feature.
  uint8_t present = 0;
  EXPECT_EQ(ApiEcatCheckSlaveFeatureByFixAddr(hMaster_, station, 1, &present), ECAT_S_OK);
  EXPECT_EQ(present, 1);
  EXPECT_EQ(ApiEcatCheckSlaveFeatureByFixAddr(hMaster_, station, 2, &present), ECAT_E_INVALIDARG);
  EXPECT_EQ(ApiEcatInitSlaveMailBoxBridgeByFixAddr(hMaster_, station, voe, 4, 0), ECAT_E_NOTIMPL);
  EXPECT_EQ(ApiEcatSetSlaveMailboxBridgeStateByFixAddr(hMaster_, station, 1), ECAT_E_NOTIMPL);
  EXPECT_EQ(ApiEcatCheckSlaveFeatureByFixAddr(hMaster_, 0x7777, 1, &present), ECAT_E_INVALID_SLAVE_INDEX);
}

// A free while a caller waits for a request whose answer is held: the wait
// gives up its master with 0x8041 and the free goes on, well before the
// request's own time-out.
TEST_F(ApiMailbox, FreeWhileAWaitBlocks) {
  const uint16_t station = fixed_address(hMaster_);
  segment_->hold_mailbox_replies(kCoESlave, true);
  tagEcatMailboxRequest* up = nullptr;
  ASSERT_EQ(EcatMailboxCoERequestCreate(hMaster_, station, 0x1018, 1, ECAT_COE_SDO_UPLOAD, 0, &up), ECAT_S_OK);
  uint32_t written = 0;
  ASSERT_EQ(EcatMailboxSetTimeout(hMaster_, up, 60000), ECAT_S_OK);
  ASSERT_EQ(EcatMailboxWrite(hMaster_, up, nullptr, 0, &written), ECAT_S_SYNC_NEEDED);
  EcatResult waited = 0, status = 0;
  std::thread waiter([&] {
    tagEcatMailboxRequest* r = up;
    waited = EcatMailboxWait(hMaster_, &r, ECAT_MAILBOX_WAIT_FOREVER, &status);
  });
  ASSERT_TRUE(eventually([&] { return std::atomic_ref<uint32_t>(up->waiters).load() != 0; }));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(EcatFreeMaster(hMaster_), ECAT_S_OK);
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 50s) << "the free did not wait out the wait's bound";
  EXPECT_EQ(waited, ECAT_E_ABORTED);
  hMaster_ = nullptr;
  // The stop finished the request and took it off the list; it is still the
  // caller's, and only a live master's destroy releases it now.
  void* other = nullptr;
  ASSERT_EQ(EcatCreateMaster(&other), ECAT_S_OK);
  EXPECT_EQ(EcatMailboxDestroy(other, up), ECAT_S_OK);
  EXPECT_EQ(EcatFreeMaster(other), ECAT_S_OK);
}

// Requests of each kind still out when their master is freed (one pending
// with its answer held, one written never, one of SoE): each is destroyed
// afterwards through the freed master's handle, and nothing leaks.
TEST_F(ApiMailbox, RequestsOutWhenTheMasterIsFreedCanStillBeDestroyed) {
  const uint16_t station = fixed_address(hMaster_);
  segment_->hold_mailbox_replies(kCoESlave, true);
  tagEcatMailboxRequest* pending = nullptr;
  tagEcatMailboxRequest* idle = nullptr;
  tagEcatMailboxRequest* soe = nullptr;
  ASSERT_EQ(EcatMailboxCoERequestCreate(hMaster_, station, 0x1018, 1, ECAT_COE_SDO_UPLOAD, 0, &pending), ECAT_S_OK);
  ASSERT_EQ(EcatMailboxSetTimeout(hMaster_, pending, 60000), ECAT_S_OK);
  uint32_t written = 0;
  ASSERT_EQ(EcatMailboxWrite(hMaster_, pending, nullptr, 0, &written), ECAT_S_SYNC_NEEDED);
  ASSERT_EQ(EcatMailboxCoERequestCreate(hMaster_, station, 0x1018, 1, ECAT_COE_SDO_DOWNLOAD, 0, &idle), ECAT_S_OK);
  ASSERT_EQ(EcatMailboxSoERequestCreate(hMaster_, station, 0, ECAT_SOE_REQUEST_READ, 0x40, 0x20, 0, 16, 0, &soe),
            ECAT_S_OK);
  void* freed = hMaster_;
  ASSERT_EQ(EcatFreeMaster(hMaster_), ECAT_S_OK);
  hMaster_ = nullptr;
  for (tagEcatMailboxRequest* r : {pending, idle, soe}) EXPECT_EQ(EcatMailboxDestroy(freed, r), ECAT_S_OK);
}

// The coe_dc configuration with its first PREOP-to-SAFEOP object moved to
// an index the slave refuses.
class ApiRefusedInitCmd : public ApiOnSegment {
 protected:
  ApiRefusedInitCmd() : ApiOnSegment(kEni) {}
};

TEST_F(ApiRefusedInitCmd, TheFailedInitCommandIsRead) {
  const std::string refused = dir_.file("refused.xml");
  ASSERT_TRUE(write_refused_copy(kEni, refused));

  ASSERT_EQ(EcatCreateMaster(&hMaster_), ECAT_S_OK);
  ASSERT_EQ(EcatConnectMaster(hMaster_, 0, reinterpret_cast<const uint16_t*>(u"ravn0"), nullptr, nullptr),
            ECAT_S_OK);
  ASSERT_EQ(EcatLoadConfigFromFileA(hMaster_, refused.c_str()), ECAT_S_OK);
  ASSERT_EQ(EcatStartCyclicOperation(hMaster_, 1000, 2000, 0), ECAT_S_OK);
  ASSERT_EQ(EcatRequestMasterState(hMaster_, 8), ECAT_S_OK);
  uint16_t kind = 0, position = 0, result = 0, transition = 0;
  ASSERT_TRUE(eventually([&] {
    return EcatGetFailedSlaveInitCmd(hMaster_, kCoESlave, 0, &kind, &position, &result, &transition) ==
               ECAT_S_OK &&
           kind != 0;
  }, 30s));
  EXPECT_EQ((std::vector<uint16_t>{kind, position, result, transition}),
            (std::vector<uint16_t>{2, 0, 5, ECAT_TRANSITION_PS}));
  EXPECT_EQ(EcatGetFailedSlaveInitCmd(hMaster_, kCoESlave, 1, &kind, &position, &result, &transition), ECAT_S_OK);
  EXPECT_EQ(kind, 0) << "no further failure";
  // A slave number past the list.
  EXPECT_EQ(EcatGetFailedSlaveInitCmd(hMaster_, 9, 0, &kind, &position, &result, &transition), ECAT_E_INVALIDARG);
}

}  // namespace api_mailbox_stest
}  // namespace
}  // namespace ravn::test
