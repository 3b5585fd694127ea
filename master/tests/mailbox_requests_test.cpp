// Mailbox requests on a real CoE engine driven pass by pass: creation and
// write guards, the request states (idle, pending, done, orphaned), wait,
// read in pieces, destroy with its sweep, and the end of pending requests
// at stop. The master counts as started while the test says so; every call
// holds ECAT_MB_REQUESTS as the API does.
#include <gtest/gtest.h>

#include <vector>

#include "mailbox/coe_internal.h"
#include "mailbox/requests_internal.h"
#include "master/master_parts.h"
#include "tests/coe_support.h"

namespace ravn::test {
namespace {
namespace mailbox_requests_test {

constexpr uint8_t kService = 3;  // SDO response
// Address under which the rig's one slave is found. CreationGuards uses 0x7777 as an address no
// slave has.
constexpr uint16_t kFixed = 0x1001;

// The rig's master, configured and with its request list as a start makes it.
class RequestRig {
 public:
  // The capacity is stored before rig.master() and start() run, because start() sizes the request
  // list from it. The critical section entered here stays held until the destructor, so no test
  // takes it itself.
  explicit RequestRig(uint32_t capacity = 0) {
    rig.params.mailbox_maxactiverequests = capacity;
    m = rig.master();
    m->paramFlags |= ECAT_MASTER_PARAM_CONFIGURED;
    EcatEnterCriticalSection(m->locks[ECAT_MB_REQUESTS]);
    start();
  }
  // stop() comes first because ending the requests and freeing their list must happen under
  // ECAT_MB_REQUESTS.
  ~RequestRig() {
    stop();
    EcatLeaveCriticalSection(m->locks[ECAT_MB_REQUESTS]);
  }
  void start() {
    // The list is an array of pointers with a fixed number of places, and mailboxRequestCount says
    // how many are in use. With a capacity of 1, the second write finds it full.
    const uint32_t n = mailbox::request_capacity(m);
    m->mailboxRequests = static_cast<tagEcatMailboxRequest**>(EcatMalloc(n * sizeof(tagEcatMailboxRequest*)));
    m->mailboxRequestCount = 0;
    m->mailboxThread.started = 1;
  }
  // What stop does once its threads are joined.
  void stop() {
    // end_requests needs the list, so the free may only follow it. The null pointer and zero count
    // then leave nothing that points into freed memory until start() builds a new list.
    m->mailboxThread.started = 0;
    mailbox::end_requests(m);
    EcatFree(m->mailboxRequests);
    m->mailboxRequests = nullptr;
    m->mailboxRequestCount = 0;
  }

  // Creates an idle request that the test has to destroy. It joins the master's list only with a
  // successful write. The default object 0x1C12:1 is the one the download test's slave answer
  // names. A failed create is reported and gives back null.
  tagEcatMailboxRequest* coe(uint8_t kind, uint16_t index = 0x1C12, uint8_t subIndex = 1) {
    tagEcatMailboxRequest* r = nullptr;
    EXPECT_EQ(EcatMailboxRequestCoERequestCreate(m, kFixed, index, subIndex, kind, 0x1234, &r), ECAT_S_OK);
    return r;
  }
  // The engine finishes its head request.
  void finish_head(EcatResult result = ECAT_S_OK) {
    // The completion touches the engine's queue, so it runs under the slaves lock. It takes no
    // frame: the oldest request in the application ring ends with the given result, so requests
    // finish in the order they were written.
    mailbox::SlavesLock lock(m);
    EcatMailboxCoECompleteRemove(rig.coe, coe::kAppRing, result);
  }
  // Passes the address of its own copy of the pointer, so the caller's variable stays as it is.
  // Tests that wait for any request call the API directly with a pointer set to null.
  EcatResult wait(tagEcatMailboxRequest* r, uint32_t ms, EcatResult* result) {
    return EcatMailboxRequestWait(m, &r, ms, result);
  }

  CoERig rig;
  tagEcatMaster* m = nullptr;
};

TEST(MailboxRequests, CreationGuards) {
  RequestRig t;
  tagEcatMailboxRequest* r = nullptr;
  struct Case {
    const char* name;
    tagEcatMaster* master;
    uint16_t address;
    EcatResult coe;
  };
  const Case cases[] = {
      {"null master", nullptr, kFixed, ECAT_E_INVALIDARG},
      {"unknown address", t.m, 0x7777, ECAT_E_INVALIDARG},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EcatMailboxRequestCoERequestCreate(c.master, c.address, 0x1000, 0, 2, 0, &r), c.coe) << c.name;
    // The SoE arguments after the address are drive number, request type, element flags, IDN,
    // error code and buffer size.
    EXPECT_EQ(EcatMailboxRequestSoERequestCreate(c.master, c.address, 0, 1, 0, 1, 0, 4, &r), c.coe) << c.name;
  }
  EXPECT_EQ(EcatMailboxRequestSoERequestCreate(t.m, kFixed, 0, 6, 0, 1, 0, 4, &r), ECAT_E_INVALIDARG) << "type 6";
  EXPECT_EQ(EcatMailboxRequestSoERequestCreate(t.m, kFixed, 0, 0, 0, 1, 0, 0, &r), ECAT_E_INVALIDARG)
      << "a read without size";
  // Cleared last, since the calls before it must be refused for their arguments and not for the
  // missing configuration.
  t.m->paramFlags &= ~ECAT_MASTER_PARAM_CONFIGURED;
  EXPECT_EQ(EcatMailboxRequestCoERequestCreate(t.m, kFixed, 0x1000, 0, 2, 0, &r), ECAT_E_NOT_CONFIGURED);
  // The same r went into every call above, so a null here shows that a refused create hands out no
  // request.
  EXPECT_EQ(r, nullptr);
}

TEST(MailboxRequests, WriteGuards) {
  // One place in the list is enough for a and makes b meet the full list further down.
  RequestRig t(1);
  const uint8_t four[4] = {1, 2, 3, 4};
  uint32_t written = 0;
  tagEcatMailboxRequest* up = t.coe(ECAT_COE_SDO_UPLOAD);
  EXPECT_EQ(EcatMailboxRequestWrite(t.m, up, nullptr, 4, &written), ECAT_E_INVALIDARG) << "an upload with a length";
  EXPECT_EQ(EcatMailboxRequestWrite(t.m, up, nullptr, 0, &written), ECAT_E_BUSY)
      << "a write refused by its protocol keeps its event";
  EXPECT_EQ(EcatMailboxRequestDestroy(t.m, up), ECAT_S_OK);
  // The refused write left its event behind, so the old request would only answer ECAT_E_BUSY. The
  // next upload case needs a fresh one.
  up = t.coe(ECAT_COE_SDO_UPLOAD);
  // The data pointer is judged before the length: the same length of 4 with a null pointer gave
  // ECAT_E_INVALIDARG above.
  EXPECT_EQ(EcatMailboxRequestWrite(t.m, up, four, 4, &written), ECAT_E_INVALIDPOINTER) << "an upload with data";
  EXPECT_EQ(EcatMailboxRequestDestroy(t.m, up), ECAT_S_OK) << "buffer, event and record freed";

  tagEcatMailboxRequest* soe = nullptr;
  ASSERT_EQ(EcatMailboxRequestSoERequestCreate(t.m, kFixed, 0, ECAT_SOE_REQUEST_WRITE, 0, 1, 0, 4, &soe), ECAT_S_OK);
  // A wrong SoE length is refused before the request changes, so the same request can be written
  // again on the next line and gets as far as the missing engine.
  EXPECT_EQ(EcatMailboxRequestWrite(t.m, soe, four, 3, &written), ECAT_E_INVALIDARG) << "not the buffer's length";
  EXPECT_EQ(EcatMailboxRequestWrite(t.m, soe, four, 4, &written), ECAT_E_SOE_NOT_SUPPORTED) << "no SoE engine";
  EXPECT_EQ(EcatMailboxRequestDestroy(t.m, soe), ECAT_S_OK);

  tagEcatMailboxRequest* a = t.coe(ECAT_COE_SDO_DOWNLOAD);
  tagEcatMailboxRequest* b = t.coe(ECAT_COE_SDO_DOWNLOAD);
  // An accepted write answers 7, not ECAT_S_OK. From here the request is pending and fills the
  // only place in the list.
  EXPECT_EQ(EcatMailboxRequestWrite(t.m, a, four, 4, &written), 7);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(EcatMailboxRequestWrite(t.m, a, four, 4, &written), ECAT_E_ARRAY_BOUNDS) << "the list comes first";
  EXPECT_EQ(EcatMailboxRequestWrite(t.m, b, four, 4, &written), ECAT_E_ARRAY_BOUNDS) << "list full (capacity 1)";
  // The list is still full, yet b is now refused for the stopped master, and below for the missing
  // configuration. Both checks therefore come before the one for a free place.
  t.m->mailboxThread.started = 0;
  EXPECT_EQ(EcatMailboxRequestWrite(t.m, b, four, 4, &written), ECAT_E_NOT_STARTED);
  EcatResult result = 0;
  EXPECT_EQ(t.wait(a, 0, &result), ECAT_E_NOT_STARTED);
  t.m->mailboxThread.started = 1;
  t.m->paramFlags &= ~ECAT_MASTER_PARAM_CONFIGURED;
  EXPECT_EQ(EcatMailboxRequestWrite(t.m, b, four, 4, &written), ECAT_E_NOT_CONFIGURED);
  EXPECT_EQ(t.wait(a, 0, &result), ECAT_E_NOT_CONFIGURED);
  t.m->paramFlags |= ECAT_MASTER_PARAM_CONFIGURED;
  t.finish_head();
  // A successful wait takes the request off the list, which is why the same wait on the next line
  // finds nothing pending.
  EXPECT_EQ(t.wait(a, 0, &result), ECAT_S_OK);
  EXPECT_EQ(t.wait(a, 0, &result), ECAT_E_INVALIDPOINTER) << "nothing pending";
  EXPECT_EQ(EcatMailboxRequestDestroy(t.m, a), ECAT_S_OK);
  EXPECT_EQ(EcatMailboxRequestDestroy(t.m, b), ECAT_S_OK);
}

TEST(MailboxRequests, DownloadRunsThroughItsStates) {
  RequestRig t;
  const uint8_t four[4] = {1, 2, 3, 4};
  uint32_t written = 0, read = 0;
  uint8_t out[4] = {};
  // Starts with a value no step here produces, so ECAT_S_OK further down must have been stored by
  // a wait.
  EcatResult result = 0x7777;
  tagEcatMailboxRequest* r = t.coe(ECAT_COE_SDO_DOWNLOAD);
  EXPECT_EQ(EcatMailboxRequestRead(t.m, r, out, 4, &read), ECAT_E_INVALIDARG) << "idle: never written";
  EXPECT_EQ(EcatMailboxRequestSetTimeout(t.m, r, 200), ECAT_S_OK);
  EXPECT_EQ(EcatMailboxRequestWrite(t.m, r, four, 4, &written), 7);
  // EXPECT_EQ takes its arguments by reference, and a packed field cannot be bound to one, so the
  // value is copied first.
  const uint32_t timeoutMs = r->coe.timeoutMs;  // packed
  EXPECT_EQ(timeoutMs, 200u);

  // pending
  EXPECT_EQ(t.wait(r, 0, &result), ECAT_E_TIMEOUT);
  EXPECT_EQ(t.m->mailboxRequestCount, 1u) << "still pending";
  // The timeout can be set only while the request is idle. Once the engine has the request, a
  // change is refused.
  EXPECT_EQ(EcatMailboxRequestSetTimeout(t.m, r, 100), ECAT_E_BUSY);
  EXPECT_EQ(EcatMailboxRequestRead(t.m, r, out, 4, &read), ECAT_E_BUSY);
  // The zero length is checked before the state: the same pending request answered ECAT_E_BUSY for
  // a length of 4.
  EXPECT_EQ(EcatMailboxRequestRead(t.m, r, out, 0, &read), ECAT_E_INVALIDARG);

  // the slave takes it
  t.rig.pass();
  // The first pass lets the engine send the download, and this one brings the answer. 0x60 is the
  // SDO confirmation of a download, and its index and subindex repeat those of the request.
  t.rig.pass(sdo(kService, 0x60, 0x1C12, 1));
  EXPECT_EQ(t.wait(r, 0, &result), ECAT_S_OK);
  EXPECT_EQ(result, ECAT_S_OK);
  EXPECT_EQ(t.m->mailboxRequestCount, 0u);

  // done: nothing to read back, no second write
  EXPECT_EQ(EcatMailboxRequestRead(t.m, r, out, 4, &read), ECAT_S_OK);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(EcatMailboxRequestWrite(t.m, r, four, 4, &written), ECAT_E_BUSY);
  EXPECT_EQ(EcatMailboxRequestDestroy(t.m, r), ECAT_S_OK);
}

TEST(MailboxRequests, UploadIsReadInPieces) {
  for (uint8_t kind : {ECAT_COE_SDO_UPLOAD, ECAT_COE_SDO_CA_UPLOAD}) {
    RequestRig t;
    uint32_t written = 0, read = 0;
    EcatResult result = 0;
    tagEcatMailboxRequest* r = t.coe(kind, 0x1018, 1);
    EXPECT_EQ(EcatMailboxRequestWrite(t.m, r, nullptr, 0, &written), 7) << int{kind};
    t.rig.pass();
    // 0x43 announces an expedited upload with four data bytes, and 0x53 is the same with the
    // complete access bit 0x10. The data word 0x12340002 travels in little-endian order as 02 00
    // 34 12.
    t.rig.pass(sdo(kService, kind == ECAT_COE_SDO_UPLOAD ? 0x43 : 0x53, 0x1018, 1, 0x00000002u | 0x12340000u));
    tagEcatMailboxRequest* any = nullptr;
    // A null pointer asks for any finished request, and the call stores the one it took in the
    // variable.
    ASSERT_EQ(EcatMailboxRequestWait(t.m, &any, 0, &result), ECAT_S_OK) << int{kind};
    EXPECT_EQ(any, r);
    EXPECT_EQ(result, ECAT_S_OK);
    std::vector<uint8_t> got;
    uint8_t piece[2] = {};
    // The read answers 9 while bytes remain. Of the four bytes, this call gives 02 00, the next
    // gives 34 12 with ECAT_S_OK, and a third gives zero bytes, also with ECAT_S_OK.
    EXPECT_EQ(EcatMailboxRequestRead(t.m, r, piece, 2, &read), 9) << int{kind};
    got.insert(got.end(), piece, piece + read);
    EXPECT_EQ(EcatMailboxRequestRead(t.m, r, piece, 2, &read), ECAT_S_OK);
    got.insert(got.end(), piece, piece + read);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x02, 0x00, 0x34, 0x12})) << int{kind};
    EXPECT_EQ(EcatMailboxRequestRead(t.m, r, piece, 2, &read), ECAT_S_OK);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(EcatMailboxRequestDestroy(t.m, r), ECAT_S_OK);
  }
}

TEST(MailboxRequests, AnErrorResultIsWhatReadAnswers) {
  RequestRig t;
  uint32_t written = 0, read = 0;
  EcatResult result = 0;
  uint8_t out[4];
  tagEcatMailboxRequest* r = t.coe(ECAT_COE_SDO_UPLOAD);
  EXPECT_EQ(EcatMailboxRequestWrite(t.m, r, nullptr, 0, &written), 7);
  t.finish_head(ECAT_E_TIMEOUT);
  // Two results are kept apart here. The wait itself succeeds because the request has finished,
  // while the engine's ECAT_E_TIMEOUT arrives in result. A wait that runs out returns
  // ECAT_E_TIMEOUT itself.
  EXPECT_EQ(t.wait(r, 0, &result), ECAT_S_OK);
  EXPECT_EQ(result, ECAT_E_TIMEOUT);
  EXPECT_EQ(EcatMailboxRequestRead(t.m, r, out, 4, &read), ECAT_E_TIMEOUT);
  EXPECT_EQ(EcatMailboxRequestDestroy(t.m, r), ECAT_S_OK);
}

TEST(MailboxRequests, WaitAnyTakesTheFirstFinishedInListOrder) {
  RequestRig t;
  const uint8_t four[4] = {1, 2, 3, 4};
  uint32_t written = 0;
  std::vector<tagEcatMailboxRequest*> rs;
  for (int i = 0; i < 3; ++i) {
    rs.push_back(t.coe(ECAT_COE_SDO_DOWNLOAD));
    ASSERT_EQ(EcatMailboxRequestWrite(t.m, rs.back(), four, 4, &written), 7);
  }
  t.finish_head();
  t.finish_head(ECAT_E_COE_ABORTED);
  EcatResult result = 0;
  // Each wait removes the request it reports, so the second round gets rs[1] and not rs[0] again.
  for (size_t i = 0; i < 2; ++i) {
    tagEcatMailboxRequest* any = nullptr;
    ASSERT_EQ(EcatMailboxRequestWait(t.m, &any, 0, &result), ECAT_S_OK) << i;
    EXPECT_EQ(any, rs[i]) << i;
    EXPECT_EQ(result, i == 0 ? ECAT_S_OK : ECAT_E_COE_ABORTED) << i;
  }
  tagEcatMailboxRequest* any = nullptr;
  EXPECT_EQ(EcatMailboxRequestWait(t.m, &any, 1, &result), ECAT_E_TIMEOUT);
  EXPECT_EQ(any, nullptr);
  // The first two are done and can go at once. The third is still pending, so its destroy only
  // marks it and leaves the rest to the rig's stop().
  for (tagEcatMailboxRequest* r : rs) EXPECT_EQ(EcatMailboxRequestDestroy(t.m, r), ECAT_S_OK);
}

TEST(MailboxRequests, OrphansAreFreedOnceTheirEngineIsDone) {
  RequestRig t;
  const uint8_t four[4] = {1, 2, 3, 4};
  uint32_t written = 0;
  tagEcatMailboxRequest* orphan = t.coe(ECAT_COE_SDO_DOWNLOAD);
  tagEcatMailboxRequest* other = t.coe(ECAT_COE_SDO_DOWNLOAD);
  ASSERT_EQ(EcatMailboxRequestWrite(t.m, orphan, four, 4, &written), 7);
  ASSERT_EQ(EcatMailboxRequestWrite(t.m, other, four, 4, &written), 7);

  // A waiter still reads it: refused.
  orphan->waiters = 1;
  EXPECT_EQ(EcatMailboxRequestDestroy(t.m, orphan), ECAT_E_BUSY);
  orphan->waiters = 0;

  EXPECT_EQ(EcatMailboxRequestDestroy(t.m, orphan), ECAT_S_OK);
  EXPECT_EQ(t.m->mailboxRequestCount, 2u) << "marked, the engine still holds it";
  EcatResult result = 0;
  EXPECT_EQ(t.wait(orphan, 0, &result), ECAT_E_INVALIDPOINTER) << "destroyed: not waited for";
  t.finish_head();
  // The orphan was written first, so finish_head() ended it and not other. This wait then runs
  // out, but its sweep has already dropped the orphan, and the count falls from 2 to 1.
  EXPECT_EQ(t.wait(other, 0, &result), ECAT_E_TIMEOUT) << "the sweep ran first";
  EXPECT_EQ(t.m->mailboxRequestCount, 1u);
  t.finish_head();
  EXPECT_EQ(t.wait(other, 0, &result), ECAT_S_OK);
  EXPECT_EQ(EcatMailboxRequestDestroy(t.m, other), ECAT_S_OK);
}

TEST(MailboxRequests, StopEndsEveryPendingRequest) {
  RequestRig t;
  const uint8_t four[4] = {1, 2, 3, 4};
  uint32_t written = 0, read = 0;
  std::vector<tagEcatMailboxRequest*> rs;
  for (int i = 0; i < 4; ++i) {
    rs.push_back(t.coe(ECAT_COE_SDO_DOWNLOAD));
    ASSERT_EQ(EcatMailboxRequestWrite(t.m, rs.back(), four, 4, &written), 7);
  }
  EXPECT_EQ(EcatMailboxRequestDestroy(t.m, rs[0]), ECAT_S_OK) << "an orphan: stop frees it";
  t.finish_head();
  t.finish_head(ECAT_E_TIMEOUT);  // as the forced pass confirms
  t.stop();
  EXPECT_EQ(t.m->mailboxRequestCount, 0u);
  // Results for rs[1] to rs[3], hence the index i - 1. rs[1] had finished before the stop and
  // keeps its own result, while the two still pending are ended with ECAT_E_NOT_STARTED.
  const EcatResult expected[] = {ECAT_E_TIMEOUT, ECAT_E_NOT_STARTED, ECAT_E_NOT_STARTED};
  uint8_t out[4];
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(rs[i]->finished, 1) << i;
    // The records outlive the list, since only the caller's destroy frees a request that is no
    // orphan. Read answers from the record even with the master stopped, whereas wait is refused.
    EXPECT_EQ(EcatMailboxRequestRead(t.m, rs[i], out, 4, &read), expected[i - 1]) << i;
    EcatResult result = 0;
    EXPECT_EQ(t.wait(rs[i], 0, &result), ECAT_E_NOT_STARTED) << "the master is not started";
  }
  // The engine lets go of the last two as a forced pass does.
  t.finish_head();
  // rs[2] and rs[3] are still in the engine's ring after the stop. They must leave it before the
  // destroys below, or the ring would hold requests that are gone.
  t.finish_head();
  for (int i = 1; i < 4; ++i) EXPECT_EQ(EcatMailboxRequestDestroy(t.m, rs[i]), ECAT_S_OK);
  // Gives the destructor's stop() a list to end and free again.
  t.start();
}

TEST(MailboxRequests, SoEGetters) {
  RequestRig t;
  tagEcatMailboxRequest* soe = nullptr;
  // Every value differs from the others, so a getter that returned the wrong field would be
  // noticed. Neither request is written: the getters answer from the idle record and need no SoE
  // engine.
  ASSERT_EQ(EcatMailboxRequestSoERequestCreate(t.m, kFixed, 3, ECAT_SOE_REQUEST_READ, 0x40, 0x1234, 0x55, 8, &soe),
            ECAT_S_OK);
  tagEcatMailboxRequest* coe = t.coe(ECAT_COE_SDO_UPLOAD);
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  EXPECT_EQ(EcatMailboxRequestSoEGetDriveNumber(t.m, soe, &u8), ECAT_S_OK);
  EXPECT_EQ(u8, 3);
  EXPECT_EQ(EcatMailboxRequestSoEGetElementFlags(t.m, soe, &u8), ECAT_S_OK);
  EXPECT_EQ(u8, 0x40);
  EXPECT_EQ(EcatMailboxRequestSoEGetIDN(t.m, soe, &u16), ECAT_S_OK);
  EXPECT_EQ(u16, 0x1234);
  EXPECT_EQ(EcatMailboxRequestSoEGetErrorCode(t.m, soe, &u16), ECAT_S_OK);
  EXPECT_EQ(u16, 0x55);
  // The protocol is checked, so a CoE request is refused although its own fields would fill the
  // output.
  EXPECT_EQ(EcatMailboxRequestSoEGetIDN(t.m, coe, &u16), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMailboxRequestSoEGetDriveNumber(t.m, soe, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMailboxRequestDestroy(t.m, soe), ECAT_S_OK);
  EXPECT_EQ(EcatMailboxRequestDestroy(t.m, coe), ECAT_S_OK);
}

}  // namespace mailbox_requests_test
}  // namespace
}  // namespace ravn::test
