// A CoE call made while the slave's mailbox init commands of the way up to
// PREOP still run: the master loads a copy of the coe_dc fixture whose CoE
// init commands run at IP (the segment keeps the original). The call is
// queued, not refused, and goes out once the mailbox opens, behind the init
// commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ravn/master/api_pi.h"
#include "ravn/master/coe.h"
#include "sim/coe_on_wire.h"
#include "sim/mailbox_init_on_wire.h"

namespace ravn::test {
namespace {
namespace coe_init_queue_segment_stest {

// The copy: every CoE init command at IP, with a time-out of 30 s (the test
// holds the slave's answer while it queues its call). False when the
// configuration holds no CoE init command or the copy cannot be written.
bool write_ip_copy(const std::string& eni, const std::string& copy) {
  std::ifstream in(eni);
  std::stringstream text;
  text << in.rdbuf();
  std::string xml = text.str();
  const size_t begin = xml.find("<CoE>");
  const size_t end = xml.find("</CoE>", begin);
  if (begin == std::string::npos || end == std::string::npos) return false;
  std::string block = xml.substr(begin, end - begin);
  auto replace_all = [&](const std::string& from, const std::string& to) {
    size_t n = 0;
    for (size_t at = block.find(from); at != std::string::npos; at = block.find(from, at + to.size()), ++n)
      block.replace(at, from.size(), to);
    return n;
  };
  if (replace_all("<Transition>PS</Transition>", "<Transition>IP</Transition>") == 0) return false;
  replace_all("<Timeout>0</Timeout>", "<Timeout>30000</Timeout>");
  xml.replace(begin, end - begin, block);
  std::ofstream out(copy);
  out << xml;
  return static_cast<bool>(out);
}

class CoEInitAtIp : public InitCmdsOnWire {
 protected:
  void prepare_segment() override {
    masterEni_ = dir_.file("coe_at_ip.xml");
    ASSERT_TRUE(write_ip_copy(kCoEDcEni, masterEni_));
  }

  // The mailbox thread's passes, counted from its timer hook (called after each).
  static void count_pass(void* context) { static_cast<std::atomic<uint32_t>*>(context)->fetch_add(1); }
  bool passes_go_by(uint32_t n) {
    const uint32_t from = passes_.load();
    return wait_until([&] { return passes_.load() >= from + n; });
  }

  std::atomic<uint32_t> passes_{0};  // outlives TearDown, which stops the master
};

TEST_F(CoEInitAtIp, AnUploadQueuedWhileTheInitCommandsRunGoesOutOnceTheMailboxOpens) {
  // The slave takes the init command's download and holds its answer: the
  // mailbox stays at its init work until the test lets the answer go.
  segment_->hold_mailbox_replies(coeSlave_, true);
  start_to(ECAT_STATE_PREOP);
  ASSERT_EQ(EcatSetExtMailboxTimerCtrlHandler(hMaster_, count_pass, &passes_), ECAT_S_OK);
  ASSERT_TRUE(wait_until([&] { return EcatMailboxGetState(mailbox()) == ECAT_MAILBOX_STATE_INIT_WORK; }))
      << "mailbox state " << int(EcatMailboxGetState(mailbox()));

  CoEJob job(coeSlave_, ECAT_COE_SDO_UPLOAD, 0x1C12, 1, std::vector<uint8_t>(2), 2);
  ASSERT_EQ(EcatMasterAddCoEObject(master_, &job.r), 7) << "queued, not refused";
  // Passes go by with the init command's answer held: the upload waits.
  ASSERT_TRUE(passes_go_by(10));
  EXPECT_EQ(EcatMailboxGetState(mailbox()), ECAT_MAILBOX_STATE_INIT_WORK);
  // Its fields are the engine's until the event: only the event is looked at.
  EXPECT_FALSE(job.wait(std::chrono::milliseconds(1))) << "not confirmed while the init command runs";
  for (const auto& s : segment_->coe_services(coeSlave_))
    EXPECT_FALSE(s.index == 0x1C12 && s.command == 0x40) << "the upload went out before the mailbox opened";

  segment_->hold_mailbox_replies(coeSlave_, false);
  ASSERT_TRUE(job.wait()) << "confirmed";
  EXPECT_EQ(job.result(), ECAT_S_OK);
  // What the init command wrote: the upload came behind it.
  EXPECT_EQ(job.got(), (std::vector<uint8_t>{0x00, 0x16}));
  EXPECT_EQ(first_failure()[0], 0) << "nothing failed";

  std::vector<uint8_t> order;  // the SDO commands of 0x1C12, as the slave took them
  for (const auto& s : segment_->coe_services(coeSlave_))
    if (s.index == 0x1C12) order.push_back(s.command);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), 0x33) << "the init command's complete-access download first";
  EXPECT_EQ(order.back(), 0x40) << "the upload last";
  EXPECT_EQ(std::count(order.begin(), order.end(), 0x40), 1) << "the upload once";

  ASSERT_TRUE(wait_until([&] { return master_in(ECAT_STATE_PREOP); }));
  EXPECT_EQ(EcatMailboxGetState(mailbox()), ECAT_MAILBOX_STATE_OPEN);
}

}  // namespace coe_init_queue_segment_stest
}  // namespace
}  // namespace ravn::test
