// The card API's mailbox rows on a master without a line: CoE objects refused
// before the master runs, and the unified object dictionaries over the
// master's own dictionary, served by an interface that records what reaches
// it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>

#include "api/frame.h"
#include "api_support.h"
#include "ravn/master/error.h"

namespace ravn::test {
namespace {

// What the last entry of the interface saw, and what it answers.
struct Seen {
  void* context = nullptr;
  const char* entry = "";
  uint16_t index = 0;
  uint32_t a = 0, b = 0;
  uint64_t data = 0, length = 0;
  EcatResult answer = ECAT_S_OK;
};
Seen g_seen;

EcatResult saw(void* context, const char* entry, uint16_t index = 0, uint32_t a = 0, uint32_t b = 0,
               uint64_t data = 0, uint64_t length = 0) {
  g_seen.context = context;
  g_seen.entry = entry;
  g_seen.index = index;
  g_seen.a = a;
  g_seen.b = b;
  g_seen.data = data;
  g_seen.length = length;
  return g_seen.answer;
}

tagEcatMasterODInterface recording_interface() {
  tagEcatMasterODInterface t{};
  t.Open = [](void* c, uint64_t address, uint16_t a, uint32_t b, void** handle) {
    *handle = c;
    return saw(c, "Open", 0, a, b, address);
  };
  t.GetListSize = [](void* c, uint16_t type, uint64_t a) { return saw(c, "GetListSize", type, 0, 0, a); };
  t.GetList = [](void* c, uint16_t type, uint64_t a, uint64_t b) { return saw(c, "GetList", type, 0, 0, a, b); };
  t.GetObjectDescription = [](void* c, uint16_t index, uint8_t*, uint64_t b, uint8_t*, uint64_t d, uint8_t*) {
    return saw(c, "GetObjectDescription", index, 0, 0, b, d);
  };
  t.GetEntryDescription = [](void* c, uint16_t index, uint32_t sub, uint8_t*, uint64_t b, uint8_t*, uint64_t d,
                             uint64_t, uint64_t) { return saw(c, "GetEntryDescription", index, sub, 0, b, d); };
  t.Download = [](void* c, uint16_t index, uint32_t sub, uint32_t flag, uint64_t data, uint32_t length) {
    return saw(c, "Download", index, sub, flag, data, length);
  };
  t.Upload = [](void* c, uint16_t index, uint8_t sub, uint8_t flag, uint8_t* data, uint64_t length) {
    return saw(c, "Upload", index, sub, flag, reinterpret_cast<uintptr_t>(data), length);
  };
  t.Close = [](void* c, void*) { return saw(c, "Close"); };
  return t;
}

class MailboxRows : public ApiMasterTest {
 protected:
  void SetUp() override {
    ApiMasterTest::SetUp();
    g_seen = Seen{};
  }
  void TearDown() override {
    if (h_ != nullptr) EcatUnRegisterMasterODInterface(h_);
    EcatSyncDestroyEvent(event_);
    ApiMasterTest::TearDown();
  }
  // Whether the request's completion event was set; resets it.
  bool completed() {
    const bool set = event_->signalled != 0;
    EcatSyncResetEvent(event_);
    return set;
  }
  uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }
  tagEcatMasterODInterface table_ = recording_interface();
  int context_ = 0;
  tagEcatSyncEvent* event_ = EcatSyncCreateEvent();
};

TEST_F(MailboxRows, ACoEObjectNeedsARunningMasterAndIsLeftAlone) {
  uint32_t length = 4;
  uint8_t buffer[4] = {};
  tagEcatCoEObject o{};
  o.slave = 0;
  o.index = 0x1018;
  o.subIndex = 1;
  o.kind = ECAT_COE_SDO_UPLOAD;
  o.length = &length;
  o.data = buffer;
  o.capacity = sizeof buffer;
  o.result = 0x1234;
  EXPECT_EQ(EcatAddCoEObject(h_, &o), ECAT_E_TRANSITION_FORBIDDEN);
  // Packed fields: copied before they are compared.
  const uint8_t status = o.status;
  const EcatResult result = o.result;
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(result, 0x1234u);
  EXPECT_EQ(length, 4u);
  // Queued against the master's own tasks.
  EXPECT_EQ(ravn::api::find("EcatAddCoEObject").lock, ravn::api::Lock::masterEx);
}

TEST_F(MailboxRows, OpeningNeedsADriverForTheKind) {
  tagEcatODHandle* od = nullptr;
  EXPECT_EQ(EcatODOpen(h_, ECAT_OD_KIND_NONE, 0, 0, 0, &od), ECAT_E_NOTIMPL);
  EXPECT_EQ(EcatODOpen(h_, ECAT_OD_KIND_MASTER, 0, 0, 0, &od), ECAT_E_NOTIMPL) << "nothing registered";
  EXPECT_EQ(EcatODOpen(h_, 3, 0, 0, 0, &od), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatODOpen(h_, ECAT_OD_KIND_MASTER, 0, 0, 0, nullptr), ECAT_E_INVALIDARG);
  EXPECT_EQ(od, nullptr);
  EXPECT_EQ(EcatODClose(h_, nullptr), ECAT_E_INVALIDPOINTER);
}

TEST_F(MailboxRows, OneInterfaceAtATime) {
  EXPECT_EQ(EcatRegisterMasterODInterface(h_, &table_, &context_), ECAT_S_OK);
  tagEcatMasterODInterface other = recording_interface();
  int otherContext = 0;
  EXPECT_EQ(EcatRegisterMasterODInterface(h_, &other, &otherContext), ECAT_E_BUSY);
  EXPECT_EQ(m_->odInterface.context, &context_) << "the first stays";
  EXPECT_EQ(EcatUnRegisterMasterODInterface(h_), ECAT_S_OK);
  tagEcatODHandle* od = nullptr;
  EXPECT_EQ(EcatODOpen(h_, ECAT_OD_KIND_MASTER, 0, 0, 0, &od), ECAT_E_NOTIMPL) << "unregistered";
  EXPECT_EQ(EcatRegisterMasterODInterface(h_, &other, &otherContext), ECAT_S_OK);
  ASSERT_EQ(EcatODOpen(h_, ECAT_OD_KIND_MASTER, 0, 0, 0, &od), ECAT_S_OK);
  EXPECT_EQ(g_seen.context, &otherContext);
  EXPECT_EQ(EcatODClose(h_, od), ECAT_S_OK);
}

// Every call reaches the interface's entry with the caller's values and its
// answer comes back through the result word. The two bytes of a download
// arrive in the caller's order, as an upload's do.
TEST_F(MailboxRows, TheMasterDictionaryThroughTheUnifiedCalls) {
  ASSERT_EQ(EcatRegisterMasterODInterface(h_, &table_, &context_), ECAT_S_OK);
  tagEcatODHandle* od = nullptr;
  ASSERT_EQ(EcatODOpen(h_, ECAT_OD_KIND_MASTER, 0x77, 5, 6, &od), ECAT_S_OK);
  ASSERT_NE(od, nullptr);
  EXPECT_EQ(od->kind, ECAT_OD_KIND_MASTER);
  EXPECT_STREQ(g_seen.entry, "Open");
  EXPECT_EQ(g_seen.context, &context_);
  EXPECT_EQ(g_seen.data, 0x77u);
  EXPECT_EQ(g_seen.a, 5u);
  EXPECT_EQ(g_seen.b, 6u);

  uint8_t bytes[16] = {};
  uint32_t result = 0;
  auto* ev = reinterpret_cast<uint8_t*>(event_);
  const uint64_t evAddress = address_of(event_);
  g_seen.answer = 0x8123;
  struct Case {
    const char* entry;
    std::function<EcatResult()> call;
    uint16_t index;
    uint32_t a, b;
    uint64_t data, length;
  };
  const Case cases[] = {
      {"GetListSize", [&] { return EcatODGetListSize(h_, od, 3, 0x11, address_of(&result), evAddress); }, 3, 0, 0,
       0x11, 0},
      {"GetList", [&] { return EcatODGetList(h_, od, 4, 0x21, 0x22, address_of(&result), evAddress); }, 4, 0, 0,
       0x21, 0x22},
      {"GetObjectDescription",
       [&] {
         return EcatODGetObjectDescription(h_, od, 0x1018, bytes, 0x31, bytes, 0x32, bytes, address_of(&result), ev);
       },
       0x1018, 0, 0, 0x31, 0x32},
      {"GetEntryDescription",
       [&] {
         return EcatODGetEntryDescription(h_, od, 0x1018, 2, bytes, 0x41, bytes, 0x42, 0, 0, address_of(&result), ev);
       },
       0x1018, 2, 0, 0x41, 0x42},
      {"Download",
       [&] { return EcatODDownload(h_, od, 0x2000, 7, 9, address_of(bytes), 12, address_of(&result), ev); }, 0x2000,
       7, 9, address_of(bytes), 12},
      {"Upload", [&] { return EcatODUpload(h_, od, 0x2001, 7, 9, bytes, 16, address_of(&result), ev); }, 0x2001, 7,
       9, address_of(bytes), 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    result = 0;
    g_seen.entry = "";
    EXPECT_EQ(c.call(), ECAT_S_OK) << "the request was handed over";
    EXPECT_STREQ(g_seen.entry, c.entry);
    EXPECT_EQ(g_seen.context, &context_);
    EXPECT_EQ(g_seen.index, c.index);
    EXPECT_EQ(g_seen.a, c.a);
    EXPECT_EQ(g_seen.b, c.b);
    EXPECT_EQ(g_seen.data, c.data);
    EXPECT_EQ(g_seen.length, c.length);
    EXPECT_EQ(result, 0x8123u) << "the entry's answer in the result word";
    EXPECT_TRUE(completed());
  }
  // The unified access refuses missing arguments before the driver.
  g_seen.entry = "";
  EXPECT_EQ(EcatODDownload(h_, od, 0x2000, 7, 9, 0, 12, 0, bytes), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatODUpload(h_, od, 0x2000, 7, 9, bytes, 0, 0, bytes), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatODGetListSize(h_, od, 3, 0, 0, 0), ECAT_E_INVALIDARG);
  EXPECT_STREQ(g_seen.entry, "");
  g_seen.answer = ECAT_S_OK;
  EXPECT_EQ(EcatODClose(h_, od), ECAT_S_OK);
  EXPECT_STREQ(g_seen.entry, "Close");
}

}  // namespace
}  // namespace ravn::test
