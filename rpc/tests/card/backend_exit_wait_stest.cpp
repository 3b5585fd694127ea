// A logger thread that does not confirm its end: the stop's wait gives up
// after its ten seconds and says so, and the stop goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "backend.h"

TEST(BackendExitWait, AnUnconfirmedEndIsReportedAfterTenSeconds) {
    CRPCExecutorUserToUser backend;
    static std::atomic<bool> release{false};
    auto stubborn = [](void* b) -> void* {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        static_cast<CRPCExecutorUserToUser*>(b)->DataLoggerConfirmExit();
        return nullptr;
    };
    ASSERT_EQ(backend.DataLoggerStartThread(stubborn, &backend), ECAT_S_OK);
    backend.DataLoggerSetExitEvent();
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(backend.DataLoggerWaitThreadExit(), ECAT_E_TIMEOUT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DataLoggerWaitThreadExit: WaitEvent: timeout, 0x8018\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    release = true;  // the destructor joins it
}
