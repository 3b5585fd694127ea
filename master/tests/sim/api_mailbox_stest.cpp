// The mailbox rows of the card API on a segment: the CoE slave of coe_dc.xml
// in PREOP, brought there through the API, its identity object read through
// queued CoE objects (one entry and the whole record by complete access),
// and the emergencies its CoE server sends read back oldest first.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "api_on_segment.h"
#include "ravn/master/api.h"
#include "ravn/master/error.h"

namespace ravn::test {
namespace {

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
    while (!done() && std::chrono::steady_clock::now() < end) EcatSyncWaitEvent(event, 50'000'000);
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

}  // namespace
}  // namespace ravn::test
