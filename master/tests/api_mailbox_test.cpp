// The card API's mailbox rows on a master without a line: CoE objects refused
// before the master runs, and the unified object dictionaries over the
// master's own dictionary, served by an interface that records what reaches
// it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "api/frame.h"
#include "api_support.h"
#include "ravn/master/error.h"
#include "ravn/master/mailbox.h"
#include "ravn/master/slave_od.h"

namespace ravn::test {
namespace {
namespace api_mailbox_test {

// What the last entry of the interface saw, and what it answers.
struct Seen {
  // The fields from index to length are general slots: what they hold depends on the entry, for
  // instance a list type or a slave address in index.
  void* context = nullptr;
  const char* entry = "";
  uint16_t index = 0;
  uint32_t a = 0, b = 0;
  uint64_t data = 0, length = 0;
  // The one field that is an input: a test sets it, and the next entry returns it.
  EcatResult answer = ECAT_S_OK;
};
// The table's entries are lambdas without captures, so what they record has to live outside the
// fixture.
Seen g_seen;

// Overwrites all recorded fields, with 0 for those an entry doesn't pass, so nothing from an
// earlier call remains. The answer is left as the test set it.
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

// Builds a table in which each entry records its arguments through saw and returns the chosen
// answer. Where an entry has outputs that a test checks, it also writes a fixed value that differs
// from the test's starting value, so a passed-on output can be recognised.
tagEcatMasterODInterface recording_interface() {
  tagEcatMasterODInterface t{};
  t.Open = [](void* c, uint64_t address, uint16_t a, uint32_t b, void** handle) {
    *handle = c;
    return saw(c, "Open", 0, a, b, address);
  };
  t.GetListSize = [](void* c, uint16_t type, uint64_t a) { return saw(c, "GetListSize", type, 0, 0, a); };
  // Both numbers are kept, in data and in length, so exchanged arguments would show.
  t.GetList = [](void* c, uint16_t type, uint64_t a, uint64_t b) { return saw(c, "GetList", type, 0, 0, a, b); };
  t.GetObjectDescription = [](void* c, uint16_t index, uint8_t*, uint64_t b, uint8_t*, uint64_t d, uint8_t*) {
    return saw(c, "GetObjectDescription", index, 0, 0, b, d);
  };
  // The last two arguments are not recorded, so tests can't check them through g_seen.
  t.GetEntryDescription = [](void* c, uint16_t index, uint32_t sub, uint8_t*, uint64_t b, uint8_t*, uint64_t d,
                             uint64_t, uint64_t) { return saw(c, "GetEntryDescription", index, sub, 0, b, d); };
  t.Download = [](void* c, uint16_t index, uint32_t sub, uint32_t flag, uint64_t data, uint32_t length) {
    return saw(c, "Download", index, sub, flag, data, length);
  };
  // The pointer is stored as an integer, because Download receives its data address in that form
  // and both share one field.
  t.Upload = [](void* c, uint16_t index, uint8_t sub, uint8_t flag, uint8_t* data, uint64_t length) {
    return saw(c, "Upload", index, sub, flag, reinterpret_cast<uintptr_t>(data), length);
  };
  t.Close = [](void* c, void*) { return saw(c, "Close"); };
  t.CheckFeature = [](void* c, uint16_t address, uint16_t feature, uint8_t* present) {
    *present = 1;
    return saw(c, "CheckFeature", address, feature);
  };
  t.SetBridgeState = [](void* c, uint16_t address, uint16_t state) {
    return saw(c, "SetBridgeState", address, state);
  };
  t.GetBridgeState = [](void* c, uint16_t address, uint8_t* state) {
    *state = 3;
    return saw(c, "GetBridgeState", address);
  };
  // The flag goes into a, since index and length are already taken by the address and the size.
  t.InitBridge = [](void* c, uint16_t address, uint8_t* data, uint16_t length, uint8_t flag) {
    return saw(c, "InitBridge", address, flag, 0, reinterpret_cast<uintptr_t>(data), length);
  };
  t.GetBridgeData = [](void* c, uint16_t address, uint16_t size, uint8_t* data, uint8_t* flag) {
    *flag = 1;
    return saw(c, "GetBridgeData", address, 0, 0, reinterpret_cast<uintptr_t>(data), size);
  };
  return t;
}

class MailboxRows : public ApiMasterTest {
 protected:
  void SetUp() override {
    ApiMasterTest::SetUp();
    // The record is global and would otherwise carry the last test's values and answer into this
    // one.
    g_seen = Seen{};
  }
  void TearDown() override {
    // The registered table and context are members of this fixture, so the interface is taken away
    // before they go out of existence. This also runs for tests that registered nothing. A null
    // handle means there is no master left to ask.
    if (h_ != nullptr) EcatUnRegisterMasterODInterface(h_);
    EcatSyncDestroyEvent(event_);
    ApiMasterTest::TearDown();
  }
  // Whether the request's completion event was set; resets it.
  bool completed() {
    const bool set = event_->signalled != 0;
    // Without the reset, a completion from one request would be taken for that of the next.
    EcatSyncResetEvent(event_);
    return set;
  }
  // Several calls take data, result and event addresses as 64-bit integers instead of pointers.
  uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }
  tagEcatMasterODInterface table_ = recording_interface();
  // Its value is not used; its address tells this registration from another.
  int context_ = 0;
  tagEcatSyncEvent* event_ = EcatSyncCreateEvent();
};

TEST_F(MailboxRows, ACoEObjectNeedsARunningMasterAndIsLeftAlone) {
  uint32_t length = 4;
  uint8_t buffer[4] = {};
  // The object is filled in completely, so that the refusal comes from the state of the master and
  // not from a missing field.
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
  // EXPECT_EQ takes its arguments by reference, which a packed field does not allow. The marker
  // 0x1234 shows that the refused object's result was not written.
  const EcatResult result = o.result;
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(result, 0x1234u);
  EXPECT_EQ(length, 4u);
  // Queued against the master's own tasks.
  EXPECT_EQ(ravn::api::find("EcatAddCoEObject").lock, ravn::api::Lock::masterEx);
}

// Kind 3 is unknown and an invalid argument, while the kinds none and master are known but have
// nothing to serve them, hence ECAT_E_NOTIMPL. The output handle stays null through all of these.
TEST_F(MailboxRows, OpeningNeedsADriverForTheKind) {
  tagEcatODHandle* od = nullptr;
  EXPECT_EQ(EcatODOpen(h_, ECAT_OD_KIND_NONE, 0, 0, 0, &od), ECAT_E_NOTIMPL);
  EXPECT_EQ(EcatODOpen(h_, ECAT_OD_KIND_MASTER, 0, 0, 0, &od), ECAT_E_NOTIMPL) << "nothing registered";
  EXPECT_EQ(EcatODOpen(h_, 3, 0, 0, 0, &od), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatODOpen(h_, ECAT_OD_KIND_MASTER, 0, 0, 0, nullptr), ECAT_E_INVALIDARG);
  EXPECT_EQ(od, nullptr);
  EXPECT_EQ(EcatODClose(h_, nullptr), ECAT_E_INVALIDPOINTER);
}

// A second registration is refused instead of replacing the first. Changing the interface takes an
// unregistration in between, and during that gap the master's dictionary can't be opened.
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
  // The recorded context proves that the second interface is now the one being called.
  EXPECT_EQ(g_seen.context, &otherContext);
  EXPECT_EQ(EcatODClose(h_, od), ECAT_S_OK);
}

// Every call reaches the interface's entry with the caller's values and its
// answer comes back through the result word. The two bytes of a download
// arrive in the caller's order, as an upload's do.
TEST_F(MailboxRows, TheMasterDictionaryThroughTheUnifiedCalls) {
  ASSERT_EQ(EcatRegisterMasterODInterface(h_, &table_, &context_), ECAT_S_OK);
  tagEcatODHandle* od = nullptr;
  // Three different numbers, so that a mix-up on the way to the Open entry would show: 0x77
  // arrives as the address, 5 and 6 as the two values after it.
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
  // Some of the calls take the event as a byte pointer, others as an integer address; both forms
  // name the same event.
  auto* ev = reinterpret_cast<uint8_t*>(event_);
  const uint64_t evAddress = address_of(event_);
  // Set after the open, which had to succeed. The value keeps two results apart: the call itself
  // answers ECAT_S_OK for handing the request over, while 0x8123 from the entry must arrive in the
  // result word.
  g_seen.answer = 0x8123;
  struct Case {
    const char* entry;
    std::function<EcatResult()> call;
    uint16_t index;
    uint32_t a, b;
    uint64_t data, length;
  };
  // Each row pairs a call with what its entry must have recorded. Neighbouring numbers differ on
  // purpose, such as 0x31 and 0x32 for the two sizes of an object description, so that exchanged
  // arguments fail the row.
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
    // Result and entry name are cleared first, or a call that reached no entry could pass with the
    // values of the row before.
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
    // Checked directly after the call: the event is already set by the time it returns, also when
    // the entry answered with an error.
    EXPECT_TRUE(completed());
  }
  // The unified access refuses missing arguments before the driver.
  g_seen.entry = "";
  EXPECT_EQ(EcatODDownload(h_, od, 0x2000, 7, 9, 0, 12, 0, bytes), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatODUpload(h_, od, 0x2000, 7, 9, bytes, 0, 0, bytes), ECAT_E_INVALIDPOINTER);
  // A list size request without a result address and without an event gets ECAT_E_INVALIDARG,
  // unlike the ECAT_E_INVALIDPOINTER of the two transfers above.
  EXPECT_EQ(EcatODGetListSize(h_, od, 3, 0, 0, 0), ECAT_E_INVALIDARG);
  EXPECT_STREQ(g_seen.entry, "");
  // The close returns the entry's answer directly, so the error code set earlier has to be taken
  // back first.
  g_seen.answer = ECAT_S_OK;
  EXPECT_EQ(EcatODClose(h_, od), ECAT_S_OK);
  EXPECT_STREQ(g_seen.entry, "Close");
}

// Address 0 is the master's own dictionary: without an interface every bridge
// call answers 0x8004; with one, each reaches its entry with the caller's
// values and the entry's answer comes back.
TEST_F(MailboxRows, TheBridgeAtAddressZero) {
  uint8_t present = 0, state = 0, flag = 0;
  uint8_t data[8] = {1, 2, 3, 4};
  // Makes the five bridge calls in the order written, which a braced list guarantees, and collects
  // their answers. The outputs go to the variables outside, where they can be checked afterwards.
  const auto all = [&] {
    return std::vector<EcatResult>{ApiEcatCheckSlaveFeatureByFixAddr(h_, 0, 2, &present),
                                   ApiEcatSetSlaveMailboxBridgeStateByFixAddr(h_, 0, 5),
                                   ApiEcatGetSlaveMailboxBridgeStateByFixAddr(h_, 0, &state),
                                   ApiEcatInitSlaveMailBoxBridgeByFixAddr(h_, 0, data, 4, 1),
                                   ApiEcatGetSlaveMailBoxBridgeDataByFixAddr(h_, 0, sizeof data, data, &flag)};
  };
  EXPECT_EQ(all(), std::vector<EcatResult>(5, ECAT_E_NOTIMPL));
  EXPECT_EQ(present, 0);

  ASSERT_EQ(EcatRegisterMasterODInterface(h_, &table_, &context_), ECAT_S_OK);
  g_seen.answer = 0x1234;
  // Unlike the dictionary calls there is no result word here: the entry's answer is the return
  // value of the call itself.
  EXPECT_EQ(all(), std::vector<EcatResult>(5, 0x1234));
  // These are the fixed values of the recording entries, and they arrive even though the answer
  // was not ECAT_S_OK.
  EXPECT_EQ(present, 1);
  EXPECT_EQ(state, 3);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(g_seen.context, &context_);

  struct Case {
    std::function<EcatResult()> call;
    const char* entry;
    uint32_t a;
    uint64_t data, length;
  };
  // GetBridgeState has no row, as it passes nothing but the address; its output was checked above.
  const Case cases[] = {
      {[&] { return ApiEcatCheckSlaveFeatureByFixAddr(h_, 0, 2, &present); }, "CheckFeature", 2, 0, 0},
      {[&] { return ApiEcatSetSlaveMailboxBridgeStateByFixAddr(h_, 0, 5); }, "SetBridgeState", 5, 0, 0},
      {[&] { return ApiEcatInitSlaveMailBoxBridgeByFixAddr(h_, 0, data, 4, 1); }, "InitBridge", 1,
       address_of(data), 4},
      {[&] { return ApiEcatGetSlaveMailBoxBridgeDataByFixAddr(h_, 0, 8, data, &flag); }, "GetBridgeData", 0,
       address_of(data), 8},
  };
  for (const Case& c : cases) {
    // Clears the record and also puts the answer back to ECAT_S_OK, which the next expectation
    // needs.
    g_seen = Seen{};
    EXPECT_EQ(c.call(), ECAT_S_OK) << c.entry;
    EXPECT_STREQ(g_seen.entry, c.entry);
    EXPECT_EQ(g_seen.index, 0u) << c.entry << ": the address";
    EXPECT_EQ(g_seen.a, c.a) << c.entry;
    EXPECT_EQ(g_seen.data, c.data) << c.entry;
    EXPECT_EQ(g_seen.length, c.length) << c.entry;
  }
}

// Without a configuration the requests, the slaves' protocols and the
// bridge to a slave answer the master's own codes, passed on unchanged.
TEST_F(MailboxRows, UnconfiguredMasterAnswersOfTheForwardedCalls) {
  tagEcatMailboxRequest* request = nullptr;
  EXPECT_EQ(EcatMailboxCoERequestCreate(h_, 1001, 0x1000, 0, 2, 0, &request), ECAT_E_NOT_CONFIGURED);
  EXPECT_EQ(EcatMailboxSoERequestCreate(h_, 1001, 0, 0, 0x40, 1, 0, 4, 0, &request), ECAT_E_NOT_CONFIGURED);
  EXPECT_EQ(request, nullptr);
  EcatResult status = 0;
  EXPECT_EQ(EcatMailboxWait(h_, &request, 0, &status), ECAT_E_NOT_CONFIGURED);
  // The wait fails, and must still release the lock: one left held would block later users of the
  // mailbox requests.
  EXPECT_EQ(m_->locks[ECAT_MB_REQUESTS]->held, 0u) << "the requests lock is let go";
  uint8_t present = 7;
  // An address other than 0 means a slave, and this master has none. The 7 in present must survive
  // the failure.
  EXPECT_EQ(ApiEcatCheckSlaveFeatureByFixAddr(h_, 1001, 1, &present), ECAT_E_INVALID_SLAVE_INDEX);
  EXPECT_EQ(present, 7);
  EXPECT_EQ(ApiEcatInitSlaveMailBoxBridgeByFixAddr(h_, 1001, &present, 1, 0), ECAT_E_INVALID_SLAVE_INDEX);
  uint16_t values[4] = {9, 9, 9, 9};
  EXPECT_EQ(EcatGetFailedSlaveInitCmd(h_, 0, 0, &values[0], &values[1], &values[2], &values[3]),
            ECAT_E_INVALIDARG);
  EXPECT_EQ(values[0], 9u) << "outputs untouched on a failure";
  const auto hook = [](void*) -> EcatResult { return ECAT_S_OK; };
  // Add and remove are compared with the master's own functions on the same arguments, so the test
  // demands equal answers without fixing which. The last removal pins the code itself.
  EXPECT_EQ(EcatSlaveStateChangeCallbackAdd(h_, 0, hook, &context_, 1),
            EcatMasterStateChangeCallbackAdd(m_, 0, hook, &context_, 1));
  EXPECT_EQ(EcatSlaveStateChangeCallbackRemove(h_, 0, hook, &context_),
            EcatMasterStateChangeCallbackRemove(m_, 0, hook, &context_));
  EXPECT_EQ(EcatSlaveStateChangeCallbackRemove(h_, 0, hook, &context_), ECAT_E_INVALIDARG) << "no slaves";
}

// The slave-OD and complete-access rows answer what the master's own call
// answers on the same arguments, under the lock their row names. The
// master is marked configured so that every row reaches its call.
TEST_F(MailboxRows, SlaveDictionaryRowsForwardToTheMaster) {
  const auto flags = m_->paramFlags;
  // Sets just the flag, without loading a configuration: the calls get past the check for it and
  // then find no slaves. The old flags are put back before the last checks, which need an
  // unconfigured master.
  m_->paramFlags = flags | ECAT_MASTER_PARAM_CONFIGURED;
  tagEcatSlaveOD od{};
  tagEcatSlaveOD* out = nullptr;
  tagEcatSlaveODListRequest list{};
  tagEcatSlaveODescRequest description{};
  tagEcatSlaveOEntryRequest entry{};
  uint8_t data[8] = {};
  uint16_t size = sizeof data;
  using ravn::api::Lock;
  struct Case {
    const char* name;
    std::function<EcatResult()> api, master;
    Lock lock;
  };
  // Each row holds the API call, the master function behind it with equal arguments, and the lock
  // expected in the API's table. Preparing an object for complete access and the two
  // complete-access requests are listed without a lock; the other seven take masterEx.
  const Case cases[] = {
      {"EcatSlaveODCreateObject", [&] { return EcatSlaveODCreateObject(h_, 0, 1, &out); },
       [&] { return EcatMasterSlaveODCreate(m_, 0, 1, &out); }, Lock::masterEx},
      {"EcatSlaveODDestroyObject", [&] { return EcatSlaveODDestroyObject(h_, &od); },
       [&] { return EcatMasterSlaveODDestroy(m_, &od); }, Lock::masterEx},
      {"EcatSlaveODGetObjectsIndexes", [&] { return EcatSlaveODGetObjectsIndexes(h_, 0, &list); },
       [&] { return EcatMasterSlaveODGetIndexes(m_, 0, &list); }, Lock::masterEx},
      {"EcatSlaveODGetDescription", [&] { return EcatSlaveODGetDescription(h_, 0, &od, &description); },
       [&] { return EcatMasterSlaveODGetObjectDescription(m_, 0, &od, &description); }, Lock::masterEx},
      {"EcatSlaveODGetEntryDescription", [&] { return EcatSlaveODGetEntryDescription(h_, 0, &od, &entry); },
       [&] { return EcatMasterSlaveODGetObjectEntryDescription(m_, 0, &od, &entry); }, Lock::masterEx},
      {"EcatMasterODPrepareObjectForCA", [&] { return EcatMasterODPrepareObjectForCA(h_, &od, 0x1018, data); },
       [&] { return EcatMasterSlaveODPrepareObjectForCA(m_, &od, 0x1018, data); }, Lock::none},
      {"EcatMasterODObjectCAUploadRequest", [&] { return EcatMasterODObjectCAUploadRequest(h_, &od, 0x1018); },
       [&] { return EcatMasterSlaveODObjectCAUploadRequest(m_, &od, 0x1018); }, Lock::none},
      {"EcatMasterODObjectCADownloadRequest", [&] { return EcatMasterODObjectCADownloadRequest(h_, &od, 0x1018); },
       [&] { return EcatMasterSlaveODObjectCADownloadRequest(m_, &od, 0x1018); }, Lock::none},
      {"EcatMasterODObjectCAGetValue", [&] { return EcatMasterODObjectCAGetValue(h_, &od, 0x1018, 1, data, &size); },
       [&] { return EcatMasterSlaveODObjectCAGetValue(m_, &od, 0x1018, 1, data, &size); }, Lock::masterEx},
      {"EcatMasterODObjectCASetValue", [&] { return EcatMasterODObjectCASetValue(h_, &od, 0x1018, 1, data); },
       [&] { return EcatMasterSlaveODObjectCASetValue(m_, &od, 0x1018, 1, data); }, Lock::masterEx},
  };
  for (const Case& c : cases) {
    const EcatResult viaApi = c.api();
    // Both sides must fail, otherwise the comparison that follows could be met by two calls that
    // did something.
    EXPECT_NE(viaApi, ECAT_S_OK) << c.name << ": a master without slaves has nothing to serve";
    EXPECT_EQ(viaApi, c.master()) << c.name;
    const ravn::api::Row* row = nullptr;
    // Looks the row up by its text, as string_view compares characters and not addresses. The loop
    // variable is a reference, so the pointer kept from it refers to the table's own row and stays
    // valid after the loop.
    for (const ravn::api::Row& r : ravn::api::kMailboxRows)
      if (std::string_view(r.name) == c.name) row = &r;
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->lock, c.lock) << c.name;
    // Whether the row takes the lock or not, it must be free again after the failed call.
    EXPECT_EQ(m_->locks[ECAT_MASTER_LOCK_EX]->held, 0u) << c.name;
  }
  EXPECT_EQ(out, nullptr);
  m_->paramFlags = flags;
  // Unconfigured, three of them answer as for a missing pointer.
  EXPECT_EQ(EcatSlaveODDestroyObject(h_, &od), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatSlaveODGetObjectsIndexes(h_, 0, &list), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatSlaveODGetDescription(h_, 0, &od, &description), ECAT_E_INVALIDPOINTER);
  // The entry description has no fixed code here: it only has to agree with the master's own
  // answer.
  EXPECT_EQ(EcatSlaveODGetEntryDescription(h_, 0, &od, &entry),
            EcatMasterSlaveODGetObjectEntryDescription(m_, 0, &od, &entry));
}

// The VoE data call refuses a missing buffer and then a length of 0, both
// before it looks at the handle.
TEST_F(MailboxRows, VoEDataChecksComeBeforeTheHandle) {
  // The handle is null throughout, so each answer shows which check came first. A null buffer is
  // reported with a length of 4, a length of 0 with a buffer present, and the handle is refused
  // once both are in order.
  const uint8_t data[4] = {};
  EXPECT_EQ(EcatMasterVoEAddWriteData(nullptr, 1001, 0, 0, 0, 4, nullptr, 0), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterVoEAddWriteData(nullptr, 1001, 0, 0, 0, 0, data, 0), ECAT_E_BUFFER_SIZE);
  EXPECT_EQ(EcatMasterVoEAddWriteData(nullptr, 1001, 0, 0, 0, 4, data, 0), ECAT_E_INVALIDARG);
}

}  // namespace api_mailbox_test
}  // namespace
}  // namespace ravn::test
