/*
 * Checks the critical section calls from a single thread: creation, recursion, the ignore flag,
 * null arguments, repeated initialisation and the non-recursive variant. The calls used here
 * report trouble on standard output, so many tests capture it and compare the text. Delete doubles
 * as a probe for the lock state: it prints an error while the section is held and nothing when it
 * is free. Capture therefore has to start just before the call under test and be read right after
 * it.
 */
#include <gtest/gtest.h>

#include <string>

#include "osal/critical_section_internal.h"
#include "ravn/master/osal.h"

namespace {
namespace osal_critical_section_test {

TEST(CriticalSection, CreateKeepsNameAndStartsFree) {
    static const char kName[] = "ECAT_ERROR_LOCK";
    tagEcatCriticalSection* cs = nullptr;
    EcatInitializeCriticalSection(&cs, kName);
    ASSERT_NE(cs, nullptr);
    // Compares addresses, so the caller's text has to outlive the section; a string literal or
    // static array does.
    EXPECT_EQ(cs->name, kName);  // the caller's text, not a copy
    EXPECT_EQ(cs->ignore, 0u);
    EXPECT_EQ(EcatTryEnterCriticalSection(cs), 1);
    EcatLeaveCriticalSection(cs);
    EcatDeleteCriticalSection(cs);
}

// Two enters and the successful try-enter make three levels. Two leaves bring that down to one,
// which is the level delete trips over.
TEST(CriticalSection, RecursiveEnterNeedsAsManyLeaves) {
    tagEcatCriticalSection* cs = nullptr;
    EcatInitializeCriticalSection(&cs, "ECAT_MASTER_LOCK_EX");
    ASSERT_NE(cs, nullptr);
    EcatEnterCriticalSection(cs);
    EcatEnterCriticalSection(cs);
    EXPECT_EQ(EcatTryEnterCriticalSection(cs), 1);  // the owner may enter again
    EcatLeaveCriticalSection(cs);
    EcatLeaveCriticalSection(cs);

    // One level is still held: delete must keep the memory the last leave touches.
    testing::internal::CaptureStdout();
    EcatDeleteCriticalSection(cs);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "EcatDeleteCriticalSection() error: pthread_mutex_destroy() failed!\n");
    EcatLeaveCriticalSection(cs);  // would be a use after free if delete had freed it
}

// Counterpart of the test above: with the levels back at zero, silence from delete shows that the
// mutex could be destroyed.
TEST(CriticalSection, FullyLeftSectionIsDeletedQuietly) {
    tagEcatCriticalSection* cs = nullptr;
    EcatInitializeCriticalSection(&cs, "ECAT_SLAVES_LOCK");
    ASSERT_NE(cs, nullptr);
    EcatEnterCriticalSection(cs);
    EcatEnterCriticalSection(cs);
    EcatLeaveCriticalSection(cs);
    EcatLeaveCriticalSection(cs);
    testing::internal::CaptureStdout();
    EcatDeleteCriticalSection(cs);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(CriticalSection, IgnoreFlagMakesEveryCallANoOp) {
    tagEcatCriticalSection* cs = nullptr;
    EcatInitializeCriticalSection(&cs, "ECAT_MASTER_LOCK");
    ASSERT_NE(cs, nullptr);
    EcatIgnoreCriticalSection(cs, 1);
    EcatEnterCriticalSection(cs);
    EcatEnterCriticalSection(cs);
    // Reports success although nothing is taken, so callers behave as if they had the section.
    EXPECT_EQ(EcatTryEnterCriticalSection(cs), 1);
    EcatLeaveCriticalSection(cs);  // must not unlock a mutex nobody locked

    // Nothing was taken: once heeded again, the lock is free and deletes cleanly.
    EcatIgnoreCriticalSection(cs, 0);
    // A silent delete proves that the ignored enters left no level behind; a held section would
    // print an error.
    testing::internal::CaptureStdout();
    EcatDeleteCriticalSection(cs);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// With the flag at 2, enter really takes the mutex, and the refused delete is the evidence.
TEST(CriticalSection, OnlyTheValueOneIgnores) {
    tagEcatCriticalSection* cs = nullptr;
    EcatInitializeCriticalSection(&cs, "ECAT_MASTER_LOCK");
    ASSERT_NE(cs, nullptr);
    EcatIgnoreCriticalSection(cs, 2);
    EcatEnterCriticalSection(cs);
    testing::internal::CaptureStdout();
    EcatDeleteCriticalSection(cs);  // held, so refused
    EXPECT_NE(testing::internal::GetCapturedStdout().find("pthread_mutex_destroy() failed"), std::string::npos);
    EcatLeaveCriticalSection(cs);
}

// Each call must return normally on a null pointer. Try-enter answers 0, so a caller does not
// believe it holds anything.
TEST(CriticalSection, MisuseIsReportedNotFatal) {
    testing::internal::CaptureStdout();
    EcatInitializeCriticalSection(nullptr, "X");
    EcatEnterCriticalSection(nullptr);
    EcatLeaveCriticalSection(nullptr);
    EXPECT_EQ(EcatTryEnterCriticalSection(nullptr), 0);
    EcatDeleteCriticalSection(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("EcatInitializeCriticalSection() error: Pointer to pointer to critical section is NULL!\n"),
              std::string::npos);
    EXPECT_NE(out.find("EcatDeleteCriticalSection() error: Not initialized - pointer to critical section is NULL!\n"),
              std::string::npos);
}

TEST(CriticalSection, ReinitialisingWarnsAndMakesANewSection) {
    tagEcatCriticalSection* cs = nullptr;
    EcatInitializeCriticalSection(&cs, "A");
    // The second initialise neither frees nor reuses the old section, it only overwrites the
    // pointer. Without this copy the first section could no longer be deleted.
    tagEcatCriticalSection* first = cs;
    testing::internal::CaptureStdout();
    EcatInitializeCriticalSection(&cs, "B");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "EcatInitializeCriticalSection(): WARNING! Attempt to reinitialize while it may be already initialized!\n");
    ASSERT_NE(cs, nullptr);
    EXPECT_NE(cs, first);
    EcatDeleteCriticalSection(first);
    EcatDeleteCriticalSection(cs);
}

TEST(CriticalSection, PlainSectionIsNotRecursiveAndIsNotDeletedWhileHeld) {
    tagEcatCriticalSection* cs = nullptr;
    ravn::osal::initialize_plain_section(&cs, "ECAT_SEND_SCHEDULER_ACYCLIC_LOCK");
    ASSERT_NE(cs, nullptr);
    // Compares the text, not the address as the first test does.
    EXPECT_EQ(cs->name, std::string("ECAT_SEND_SCHEDULER_ACYCLIC_LOCK"));
    EcatEnterCriticalSection(cs);
    testing::internal::CaptureStdout();
    // On a recursive section the same call from the owner returns 1.
    EXPECT_EQ(EcatTryEnterCriticalSection(cs), 0);  // even its holder is refused
    EcatDeleteCriticalSection(cs);                   // held, though it keeps no count
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("pthread_mutex_trylock() failed"), std::string::npos);
    EXPECT_NE(out.find("pthread_mutex_destroy() failed"), std::string::npos);
    EcatLeaveCriticalSection(cs);  // would be a use after free if delete had freed it

    // A second, free section shows that the refusal above came from being held and not from the
    // plain kind itself.
    tagEcatCriticalSection* free_one = nullptr;
    ravn::osal::initialize_plain_section(&free_one, "P");
    ASSERT_NE(free_one, nullptr);
    EXPECT_EQ(EcatTryEnterCriticalSection(free_one), 1);
    EcatLeaveCriticalSection(free_one);
    testing::internal::CaptureStdout();
    EcatDeleteCriticalSection(free_one);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace osal_critical_section_test
}  // namespace
