// Mailbox requests on the wire: the coe_dc fixture's CoE slave in PREOP,
// requests written, waited for, read and destroyed with ECAT_MB_REQUESTS
// held as the card API holds it; a stop ends the requests still pending
// and wakes their waiter.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "mailbox/requests_internal.h"
#include "ravn/master/coe.h"
#include "ravn/master/mailbox_requests.h"
#include "sim/mailbox_init_on_wire.h"

namespace ravn::test {
namespace {
namespace mailbox_requests_segment_itest {

// Drives the request calls against the simulated CoE slave through their whole life: create,
// write, wait, read, destroy. The fixture brings the line to PREOP with an open mailbox, and its
// small helpers take the request section around one library call each. Tests hold back the slave's
// replies when a request has to stay pending, then release them or stop the master. This constant
// only feeds a failure message; the expected vendor id bytes are written out in the upload test.
constexpr uint32_t kVendorId = 0x00000A5A;

class RequestsOnWire : public InitCmdsOnWire {
 protected:
  // A fatal failure in the base SetUp only returns from that function, so it is checked before the
  // master is started. The wait also covers the mailbox, since the tests write requests right
  // away.
  void SetUp() override {
    InitCmdsOnWire::SetUp();
    if (HasFatalFailure()) return;
    start_to(ECAT_STATE_PREOP);
    ASSERT_TRUE(wait_until([&] {
      return master_in(ECAT_STATE_PREOP) && EcatMailboxGetState(mailbox()) == ECAT_MAILBOX_STATE_OPEN;
    }));
  }

  // Holds ECAT_MB_REQUESTS for a scope, as the card API does per call.
  class Held {
   public:
    // Code already inside a Held scope calls the library directly, as the fixture's helpers would
    // enter the section a second time.
    explicit Held(tagEcatMaster* m) : section_(m->locks[ECAT_MB_REQUESTS]) { EcatEnterCriticalSection(section_); }
    ~Held() { EcatLeaveCriticalSection(section_); }

   private:
    tagEcatCriticalSection* section_;
  };

  // Takes the slave's station address, while the segment's calls take its index coeSlave_. The
  // check is an EXPECT because a fatal assertion cannot be used in a function that returns a
  // value.
  tagEcatMailboxRequest* create(uint8_t kind, uint16_t index, uint8_t sub) {
    Held held(master_);
    tagEcatMailboxRequest* r = nullptr;
    EXPECT_EQ(EcatMailboxRequestCoERequestCreate(master_, kCoEStation, index, sub, kind, 0, &r), ECAT_S_OK);
    return r;
  }
  // An empty vector is passed as a null pointer with size 0, which is how the tests start an
  // upload.
  EcatResult write(tagEcatMailboxRequest* r, std::vector<uint8_t> data = {}) {
    Held held(master_);
    uint32_t written = 0;
    return EcatMailboxRequestWrite(master_, r, data.empty() ? nullptr : data.data(),
                                   static_cast<uint32_t>(data.size()), &written);
  }
  // The request pointer goes in and out: null on entry asks for any finished request, and the call
  // stores the one it found. With ms 0 it is a plain poll.
  EcatResult wait(tagEcatMailboxRequest** r, uint32_t ms, EcatResult* result) {
    Held held(master_);
    return EcatMailboxRequestWait(master_, r, ms, result);
  }
  // Works on its own copy of the pointer, so the caller's handle stays as it was.
  EcatResult wait_for(tagEcatMailboxRequest* r, EcatResult* result) { return wait(&r, 30000, result); }
  EcatResult read(tagEcatMailboxRequest* r, uint8_t* buffer, uint32_t size, uint32_t* n) {
    Held held(master_);
    return EcatMailboxRequestRead(master_, r, buffer, size, n);
  }
  EcatResult destroy(tagEcatMailboxRequest* r) {
    Held held(master_);
    return EcatMailboxRequestDestroy(master_, r);
  }
  // The count is copied out before the section is left.
  uint32_t pending() {
    Held held(master_);
    return master_->mailboxRequestCount;
  }
};

TEST_F(RequestsOnWire, DownloadAndUploadInPieces) {
  tagEcatMailboxRequest* down = create(ECAT_COE_SDO_CA_DOWNLOAD, 0x1C12, 0);
  // Complete access from subindex 0: the count 1, a padding byte, then 0x1600 in little-endian
  // order.
  EXPECT_EQ(write(down, {0x01, 0x00, 0x00, 0x16}), 7);
  // An odd start value, so that the check below proves the wait stored a result; n = 9 does the
  // same for the read.
  EcatResult result = 0x7777;
  EXPECT_EQ(wait_for(down, &result), ECAT_S_OK);
  EXPECT_EQ(result, ECAT_S_OK);
  uint8_t piece[2] = {};
  uint32_t n = 9;
  EXPECT_EQ(read(down, piece, 2, &n), ECAT_S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(destroy(down), ECAT_S_OK);

  tagEcatMailboxRequest* up = create(ECAT_COE_SDO_UPLOAD, 0x1018, 1);
  EXPECT_EQ(write(up), 7);
  EXPECT_EQ(wait_for(up, &result), ECAT_S_OK);
  EXPECT_EQ(result, ECAT_S_OK);
  std::vector<uint8_t> got;
  // The four-byte answer is fetched through a two-byte buffer: this read returns 9 with two bytes
  // still to come, the next one takes them and returns ECAT_S_OK.
  EXPECT_EQ(read(up, piece, 2, &n), 9);
  got.insert(got.end(), piece, piece + n);
  EXPECT_EQ(read(up, piece, 2, &n), ECAT_S_OK);
  got.insert(got.end(), piece, piece + n);
  EXPECT_EQ(got, (std::vector<uint8_t>{0x5A, 0x0A, 0x00, 0x00})) << "vendor id " << kVendorId;
  EXPECT_EQ(destroy(up), ECAT_S_OK);
}

TEST_F(RequestsOnWire, WaitAnyAndDestroyWhilePending) {
  tagEcatMailboxRequest* first = create(ECAT_COE_SDO_UPLOAD, 0x1018, 1);
  tagEcatMailboxRequest* second = create(ECAT_COE_SDO_UPLOAD, 0x1018, 2);
  tagEcatMailboxRequest* orphan = create(ECAT_COE_SDO_UPLOAD, 0x1018, 3);
  ASSERT_EQ(write(first), 7);
  ASSERT_EQ(write(second), 7);
  ASSERT_EQ(write(orphan), 7);
  EXPECT_EQ(destroy(orphan), ECAT_S_OK) << "at once";
  // One transfer at a time per slave: once the slave saw the third, the
  // first two are done, and the first in the list comes first.
  ASSERT_TRUE(wait_until([&] {
    // Counts services on 0x1018 whatever their subindex, so the orphan's upload is included
    // although its handle is already destroyed.
    int uploads = 0;
    for (const auto& service : segment_->coe_services(coeSlave_)) uploads += service.index == 0x1018 ? 1 : 0;
    return uploads >= 3;
  }));
  EcatResult result = 0;
  tagEcatMailboxRequest* any = nullptr;
  ASSERT_EQ(wait(&any, 30000, &result), ECAT_S_OK);
  EXPECT_EQ(any, first);
  EXPECT_EQ(wait_for(second, &result), ECAT_S_OK);
  // A wait's sweep frees the orphan once the engine is done with it.
  ASSERT_TRUE(wait_until([&] {
    tagEcatMailboxRequest* none = nullptr;
    wait(&none, 0, &result);
    // The count reaches 0 while first and second still exist, so it follows the requests in the
    // list and not the handles.
    return pending() == 0;
  }));
  EXPECT_EQ(destroy(first), ECAT_S_OK);
  EXPECT_EQ(destroy(second), ECAT_S_OK);
}

TEST_F(RequestsOnWire, ARunningTransferIsStillPending) {
  // Held back before the write, so the answer cannot arrive before the checks below.
  segment_->hold_mailbox_replies(coeSlave_, true);
  tagEcatMailboxRequest* up = create(ECAT_COE_SDO_UPLOAD, 0x1018, 1);
  ASSERT_EQ(write(up), 7);
  EcatResult result = 0;
  tagEcatMailboxRequest* same = up;
  // A wait that times out leaves the request running; the same handle is waited for again further
  // down.
  EXPECT_EQ(wait(&same, 0, &result), ECAT_E_TIMEOUT);
  EXPECT_EQ(pending(), 1u);
  {
    Held held(master_);
    EXPECT_EQ(EcatMailboxRequestSetTimeout(master_, up, 100), ECAT_E_BUSY);
  }
  segment_->hold_mailbox_replies(coeSlave_, false);
  EXPECT_EQ(wait_for(up, &result), ECAT_S_OK);
  EXPECT_EQ(destroy(up), ECAT_S_OK);
}

class FewRequests : public RequestsOnWire {
 public:
  // The limit has to be set in the constructor, because SetUp copies it into the master's
  // parameters before the start.
  FewRequests() { max_requests(4); }
};

TEST_F(FewRequests, TheFifthWriteFindsTheListFull) {
  segment_->hold_mailbox_replies(coeSlave_, true);
  std::vector<tagEcatMailboxRequest*> rs;
  // All five can be created, since the limit of 4 applies to written requests. The fifth is never
  // started but still has to be destroyed.
  for (int i = 0; i < 5; ++i) rs.push_back(create(ECAT_COE_SDO_UPLOAD, 0x1018, 1));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(write(rs[i]), 7) << i;
  EXPECT_EQ(write(rs[4]), ECAT_E_ARRAY_BOUNDS);
  segment_->hold_mailbox_replies(coeSlave_, false);
  EcatResult result = 0;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(wait_for(rs[i], &result), ECAT_S_OK) << i;
  for (tagEcatMailboxRequest* r : rs) EXPECT_EQ(destroy(r), ECAT_S_OK);
}

TEST_F(RequestsOnWire, StopEndsPendingRequestsAndWakesTheirWaiter) {
  segment_->hold_mailbox_replies(coeSlave_, true);
  std::vector<tagEcatMailboxRequest*> rs;
  for (int i = 0; i < 3; ++i) {
    rs.push_back(create(ECAT_COE_SDO_UPLOAD, 0x1018, static_cast<uint8_t>(i + 1)));
    ASSERT_EQ(write(rs[i]), 7);
  }
  EcatResult waited = 0x7777, waitResult = 0x7777;
  std::thread waiter([&] {
    tagEcatMailboxRequest* r = rs[0];
    waited = wait(&r, ECAT_MAILBOX_WAIT_FOREVER, &waitResult);
  });
  // The stop must not come before the waiter is inside its wait. This poll enters the same
  // section, so it relies on the wait giving the section up while it sleeps.
  ASSERT_TRUE(wait_until([&] {
    Held held(master_);
    return rs[0]->waiters == 1;
  }));
  EXPECT_EQ(EcatMasterStop(master_), ECAT_S_OK);
  // The join comes before waited and waitResult are read, as nothing else orders the two threads'
  // access to them.
  waiter.join();
  // The wait itself succeeds because a request has ended; how that request ended is in waitResult.
  EXPECT_EQ(waited, ECAT_S_OK);
  EXPECT_TRUE(waitResult == ECAT_E_TIMEOUT || waitResult == ECAT_E_NOT_STARTED) << std::hex << waitResult;
  for (tagEcatMailboxRequest* r : rs) {
    Held held(master_);
    EXPECT_EQ(r->finished, 1);
    uint8_t buffer[4];
    uint32_t n = 0;
    const EcatResult got = EcatMailboxRequestRead(master_, r, buffer, 4, &n);
    EXPECT_TRUE(got == ECAT_E_TIMEOUT || got == ECAT_E_NOT_STARTED) << std::hex << got;
    EcatResult result = 0;
    tagEcatMailboxRequest* same = r;
    // After the stop a new wait is refused, even for a finished request, while reading its result
    // and destroying it still work.
    EXPECT_EQ(EcatMailboxRequestWait(master_, &same, 0, &result), ECAT_E_NOT_STARTED);
    EXPECT_EQ(EcatMailboxRequestDestroy(master_, r), ECAT_S_OK);
  }
  segment_->hold_mailbox_replies(coeSlave_, false);
}

}  // namespace mailbox_requests_segment_itest
}  // namespace
}  // namespace ravn::test
