// The two waits on the fixed 5,000 ms call limit of the "tcp" back-end.
#include <gtest/gtest.h>

#include <vector>

#include "ravn/mivo.h"
#include "support/scripted_server.h"

namespace {
namespace tcp_client_stest {

using tulp_test::scripted_reply;

// The scripted server records such a request and then returns without a response, so the client
// has to wait out its own limit.
scripted_reply silence() {
  scripted_reply r;
  r.silent = true;
  return r;
}

struct report {
  uint32_t done, total;
  int8_t state;
  int32_t error;
};
void record(void *ctx, uint32_t done, uint32_t total, int8_t state, int32_t error) {
  static_cast<std::vector<report> *>(ctx)->push_back({done, total, state, error});
}

class TcpClientWait : public ::testing::Test {
 protected:
  // The server's port is only known at run time. The open is not scripted and gets the default
  // answer, a list holding just 0.
  void SetUp() override {
    const std::string text = "tcp=127.0.0.1:" + std::to_string(server.port()) + ";ecm=alias(0);";
    ASSERT_EQ(MIVO_Open(text.c_str(), 0, &h), 0);
  }
  // Closes while the server member still exists, as the goodbye needs an answer. Output is
  // captured to keep the test log quiet.
  void TearDown() override {
    testing::internal::CaptureStdout();
    EXPECT_EQ(MIVO_Close(h), 0);
    testing::internal::GetCapturedStdout();
  }
  tulp_test::scripted_server server;
  __MIVO_IMPL *h = nullptr;
};

TEST_F(TcpClientWait, UnansweredCallTimesOutAndLeavesTheOutputAlone) {
  server.script({silence()});
  // A recognisable value that must survive: on a timeout the output is not written.
  uint16_t index = 0xABCD;
  testing::internal::CaptureStdout();
  EXPECT_EQ(MIVO_SlaveFixAddr2Index(h, 1001, &index), 20000006);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(index, 0xABCD);
}

TEST_F(TcpClientWait, InitExWhoseRemoteInitTimesOutReportsIt) {
  // The push (open, write, close) is answered; the remote Init is not.
  server.script({tulp_test::raw(wire::list({wire::u(1)})), tulp_test::raw(wire::list({wire::u(3)})),
                 tulp_test::raw(wire::list({})), silence()});
  std::vector<report> reports;
  testing::internal::CaptureStdout();
  EXPECT_EQ(MIVO_InitEx(h, "eni", 3, record, &reports), 20000006);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(reports.empty());
  // The last report reads 100 of 100 with state 1 even though the call failed. A receiver has to
  // look at error to tell failure from success.
  EXPECT_EQ(reports.back().done, 100u);
  EXPECT_EQ(reports.back().total, 100u);
  EXPECT_EQ(reports.back().state, 1);
  EXPECT_EQ(reports.back().error, 20000006);
}

}  // namespace tcp_client_stest
}  // namespace
