// Every channel and process-image function with a null handle: a clear status
// (or 0 / null where the function answers a value), never a crash.
#include <gtest/gtest.h>

#include <functional>

#include "ravn/api_pi.h"
#include "ravn/api_status.h"
#include "ravn/pci_mailbox.h"

namespace {
namespace channel_null_handle_test {

// Calls the channel and process-image functions with a null ECAT_HANDLE and compares each result
// with a fixed expected value. A table row pairs a name with a lambda that makes the call and
// widens the result to long, so one loop serves functions of different return types. The lambdas
// capture the test's locals by reference: the table must not outlive them, and rows share the same
// output variables. The checks that do not fit this form, because the null is not a handle or an
// output value matters too, stand after the loop.
struct row {
  const char *name;
  // The lambdas build the result with long{...}, which refuses a narrowing conversion at compile
  // time. Functions that return a pointer are first compared with nullptr, so their result becomes
  // 0 for null and 1 otherwise.
  std::function<long()> call;
  // Not the same for all rows: status functions answer kHandle, getters of a value or pointer
  // answer 0, the board number answers -1, and the four EcatPIEnable/EcatPIDisable functions
  // answer PCI_ECAT_INVALID_ARGUMENT. EcatRMEnableSet answers 0 even without a handle.
  long expected;
};

// One test covers the whole table, and a new function needs only a new row with the value it
// answers for a null handle.
TEST(ChannelNullHandle, EveryEntryAnswersWithoutTouchingAnything) {
  ECAT_HANDLE h = nullptr;
  // Shared output for many rows, passed twice in the range queries. It starts at 0, so the 1
  // expected at the end has to be written by a call.
  uint32_t u = 0;
  uint16_t s = 0;
  // Stands in as data, mask and result buffer. The rows that pass it for process-image access ask
  // for one byte, well inside the 16.
  uint8_t b[16] = {};
  void *p = nullptr;
  // Real targets for the info queries. With a null target, a refusal could come from the check of
  // that argument and would prove nothing about the handle.
  BOARD_INFO info{};
  BOARD_HANDLE board = nullptr;
  ECAT_ENI_INFO eni{};
  ECAT_ENI_INFO_EX eni_ex{};
  // Typed long to match the expected field. It is kept apart from PCI_ECAT_INVALID_ARGUMENT
  // because callers can tell the two statuses apart, and the table fixes which function answers
  // which.
  constexpr long kHandle = PCI_ERR_INVALID_HANDLE;
  const row rows[] = {
      {"EcatClose", [&] { return long{EcatClose(h)}; }, kHandle},
      {"EcatSetTimeout", [&] { return long{EcatSetTimeout(h, 1)}; }, kHandle},
      {"EcatGetInfo", [&] { return long{EcatGetInfo(h, &info)}; }, kHandle},
      {"EcatGetBoardHandle", [&] { return long{EcatGetBoardHandle(h, &board)}; }, kHandle},
      {"EcatGetCurrentChannel", [&] { return long{EcatGetCurrentChannel(h, &u)}; }, kHandle},
      {"EcatCheckPdoVersionMatch", [&] { return long{EcatCheckPdoVersionMatch(h)}; }, kHandle},
      {"EcatBusRun", [&] { return long{EcatBusRun(h, "x.xml")}; }, kHandle},
      {"EcatBusStop", [&] { return long{EcatBusStop(h)}; }, kHandle},
      {"EcatReset", [&] { return long{EcatReset(h)}; }, kHandle},
      {"EcatPIReinitModeSet", [&] { return long{EcatPIReinitModeSet(h, 1)}; }, kHandle},
      {"EcatPIReinitModeGet", [&] { return long{EcatPIReinitModeGet(h, &u)}; }, kHandle},
      {"EcatPIReinitModeSetGlobal", [&] { return long{EcatPIReinitModeSetGlobal(h, 1)}; }, kHandle},
      {"EcatPIReinitModeGetGlobal", [&] { return long{EcatPIReinitModeGetGlobal(h, &u)}; }, kHandle},
      {"EcatBusStatus", [&] { return long{EcatBusStatus(h, &u)}; }, kHandle},
      {"EcatGetFirstLinkDownPortStatus", [&] { return long{EcatGetFirstLinkDownPortStatus(h, &u)}; }, kHandle},
      {"EcatBusIsRunning", [&] { return long{EcatBusIsRunning(h)}; }, 0},
      {"EcatGetEniInfo", [&] { return long{EcatGetEniInfo(h, &eni)}; }, kHandle},
      {"EcatGetEniInfoEx", [&] { return long{EcatGetEniInfoEx(h, &eni_ex, sizeof eni_ex)}; }, kHandle},
      {"EcatCheckRunningEni", [&] { return long{EcatCheckRunningEni(h, "x.xml")}; }, kHandle},
      {"EcatRunCommand", [&] { return long{EcatRunCommand(h, "v", 1, b, &u)}; }, kHandle},
      {"ECAT_TIMEOUT_TRIGGER", [&] { return long{ECAT_TIMEOUT_TRIGGER(h, 1)}; }, kHandle},
      {"__EcatGetDevHandle", [&] { return long{__EcatGetDevHandle(h)}; }, 0},
      {"__EcatGetBoardNumber", [&] { return long{__EcatGetBoardNumber(h)}; }, -1},
      {"__EcatGetPiInfo", [&] { return long{__EcatGetPiInfo(h) != nullptr}; }, 0},
      {"__EcatGetConfigPtr", [&] { return long{__EcatGetConfigPtr(h) != nullptr}; }, 0},
      {"__EcatGetMailBoxPtr", [&] { return long{__EcatGetMailBoxPtr(h) != nullptr}; }, 0},
      {"__EcatBusCtrlWorkCntGet", [&] { return long{__EcatBusCtrlWorkCntGet(h)}; }, 0},
      {"ecat_handle_mail", [&] { return long{ecat_handle_mail(h) != nullptr}; }, 0},
      {"pcie_pkt_send", [&] { return long{pcie_pkt_send(h, 19, nullptr, 0, b, &u)}; }, kHandle},
      {"EcatPIMaskWrite", [&] { return long{EcatPIMaskWrite(h, 0, 0, 1, b, b)}; }, kHandle},
      {"EcatPIWrite", [&] { return long{EcatPIWrite(h, 0, 0, 1, b)}; }, kHandle},
      {"EcatPIRead", [&] { return long{EcatPIRead(h, 0, 0, 1, b)}; }, kHandle},
      {"__EcatPIRead_NotCheck", [&] { return long{__EcatPIRead_NotCheck(h, 0, 0, 1, b)}; }, kHandle},
      {"EcatPIClear", [&] { return long{EcatPIClear(h, 0)}; }, kHandle},
      {"EcatPINMap", [&] { return long{EcatPINMap(h, 0, &p)}; }, kHandle},
      {"EcatSlavePIGetRange", [&] { return long{EcatSlavePIGetRange(h, 0, 0, &u, &u)}; }, kHandle},
      {"EcatPIGetRange", [&] { return long{EcatPIGetRange(h, 0, 0, &u, &u)}; }, kHandle},
      {"EcatSlavePIMaskWriteEx", [&] { return long{EcatSlavePIMaskWriteEx(h, 0, 0, 0, 1, b, b)}; }, kHandle},
      {"EcatSlavePIWrite", [&] { return long{EcatSlavePIWrite(h, 0, 0, 1, b)}; }, kHandle},
      {"EcatSlavePIReadEx", [&] { return long{EcatSlavePIReadEx(h, 0, 0, 0, 1, b)}; }, kHandle},
      {"EcatSlavePIRead", [&] { return long{EcatSlavePIRead(h, 0, 0, 1, b)}; }, kHandle},
      {"EcatSlavePIClear", [&] { return long{EcatSlavePIClear(h, 0, 0)}; }, kHandle},
      {"__set_pi_area_complete_info_pdo_len",
       [&] { return long{__set_pi_area_complete_info_pdo_len(h, 0, 8)}; }, kHandle},
      {"EcatSlaveIsReady", [&] { return long{EcatSlaveIsReady(h, 0)}; }, 0},
      {"EcatSlaveFixAddr2Index", [&] { return long{EcatSlaveFixAddr2Index(h, 1, &s)}; }, kHandle},
      {"EcatPIASyncModeSet", [&] { return long{EcatPIASyncModeSet(h, 1)}; }, kHandle},
      {"EcatPIASyncModeGet", [&] { return long{EcatPIASyncModeGet(h, &u)}; }, kHandle},
      {"EcatPIAsyncModeCycleCallbackHook", [&] { return long{EcatPIAsyncModeCycleCallbackHook(h, nullptr, nullptr)}; }, kHandle},
      {"EcatPIASyncUpdateData", [&] { return long{EcatPIASyncUpdateData(h, 2)}; }, kHandle},
      {"EcatPIInputWaitNotify", [&] { return long{EcatPIInputWaitNotify(h, 1)}; }, kHandle},
      {"EcatPIOutputQueuePush", [&] { return long{EcatPIOutputQueuePush(h, 0, 1)}; }, kHandle},
      {"EcatPIOutputQueueSize", [&] { return long{EcatPIOutputQueueSize(h, &u)}; }, kHandle},
      {"EcatPIInputQueuePop", [&] { return long{EcatPIInputQueuePop(h, 0, 1)}; }, kHandle},
      {"EcatPIInputQueuePop_US", [&] { return long{EcatPIInputQueuePop_US(h, 0, 1)}; }, kHandle},
      {"EcatPIInputQueueSize", [&] { return long{EcatPIInputQueueSize(h, &u)}; }, kHandle},
      {"EcatPIWatchDogStart", [&] { return long{EcatPIWatchDogStart(h, 1, "x")}; }, kHandle},
      {"EcatPIWatchDogStop", [&] { return long{EcatPIWatchDogStop(h)}; }, kHandle},
      {"EcatPIWatchDogFeed", [&] { return long{EcatPIWatchDogFeed(h)}; }, kHandle},
      {"EcatPIWatchDogConfig", [&] { return long{EcatPIWatchDogConfig(h, 0, 0, b, b, 1)}; }, kHandle},
      {"EcatPIWatchDogQuery", [&] { return long{EcatPIWatchDogQuery(h, 0, &u, &u, b, b, &u)}; }, kHandle},
      {"EcatPIWatchDogEnable", [&] { return long{EcatPIWatchDogEnable(h, 1)}; }, kHandle},
      {"EcatPIEnableSet", [&] { return long{EcatPIEnableSet(h, 1)}; }, PCI_ECAT_INVALID_ARGUMENT},
      {"EcatPIEnableGet", [&] { return long{EcatPIEnableGet(h, &u)}; }, PCI_ECAT_INVALID_ARGUMENT},
      {"EcatPIEnable", [&] { return long{EcatPIEnable(h)}; }, PCI_ECAT_INVALID_ARGUMENT},
      {"EcatPIDisable", [&] { return long{EcatPIDisable(h)}; }, PCI_ECAT_INVALID_ARGUMENT},
      {"EcatRequestMasterState", [&] { return long{EcatRequestMasterState(h, 8)}; }, kHandle},
      {"EcatRMEnableSet", [&] { return long{EcatRMEnableSet(h, 1)}; }, 0},
  };
  // EXPECT rather than ASSERT, so one wrong answer does not hide the rows after it. The name is
  // streamed because the failing line is the same for all rows; a crash would end the process
  // before any name is printed.
  for (const row &r : rows) EXPECT_EQ(r.call(), r.expected) << r.name;
  // Here the null is the first argument of the call that opens a channel, so the answer is an
  // invalid argument and not an invalid handle.
  EXPECT_EQ(EcatOpen(nullptr, "ID0", 0), PCI_ECAT_INVALID_ARGUMENT);
  // The RM enable pair works without a handle: the Set row in the table passed 1 and was answered
  // with 0, and Get also succeeds here.
  EXPECT_EQ(EcatRMEnableGet(h, &u), 0);
  // Checked after the status because a 0 alone would not show that the value was delivered through
  // the pointer.
  EXPECT_EQ(u, 1u);
}

}  // namespace channel_null_handle_test
}  // namespace
