/*
 * Checks the OSAL helper functions through plain calls with fixed inputs and expected results. The
 * division and number parsing cases run from small tables, and the remaining tests call the
 * environment, printing, heap and file wrappers directly. The file test follows one temporary file
 * from creation to removal, so its steps depend on the position left by the step before. The last
 * tests pin the answers given for null handles and for the device and gateway entry points.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "ravn/master/osal.h"

namespace {
namespace osal_util_test {

TEST(DoDiv, QuotientInPlaceRemainderReturned) {
    struct Case {
        uint64_t value, divisor, quotient, remainder;
    };
    const Case cases[] = {
        {17, 5, 3, 2},
        {0, 7, 0, 0},
        {0xFFFFFFFFFFFFFFFFull, 0x100000000ull, 0xFFFFFFFFull, 0xFFFFFFFFull},
        {1'000'000'123, 1'000'000'000, 1, 123},
        {42, 0, 0, 42},  // by zero: 0 in place, the dividend back
    };
    for (const Case& c : cases) {
        // The division writes its quotient through the pointer, so it works on a copy and the
        // table stays unchanged. For 17/5 the call returns 2 and leaves 3 in v.
        uint64_t v = c.value;
        EXPECT_EQ(ECAT_DO_DIV(&v, c.divisor), c.remainder) << c.value << "/" << c.divisor;
        EXPECT_EQ(v, c.quotient);
    }
}

TEST(Atoi, DecimalUpToTheFirstNonDigit) {
    struct Case {
        const char* text;
        int32_t value;
    };
    // Parsing is decimal whatever the prefix: "0x10" stops at the x and gives 0, "010" gives 10.
    // Values beyond 32 bits are clamped to the nearest limit instead of wrapping.
    const Case cases[] = {{"123", 123},  {"-45", -45},          {"12ab", 12},          {"", 0},
                          {"abc", 0},    {" 7", 7},             {"0x10", 0},           {"010", 10},
                          {nullptr, 0},  {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}};
    for (const Case& c : cases) EXPECT_EQ(EcatAtoi(c.text), c.value) << (c.text ? c.text : "(null)");
}

TEST(GetEnv, ReadsTheEnvironment) {
    setenv("RAVN_OSAL_TEST_VAR", "value", 1);
    ASSERT_NE(EcatGetEnv("RAVN_OSAL_TEST_VAR"), nullptr);
    EXPECT_STREQ(EcatGetEnv("RAVN_OSAL_TEST_VAR"), "value");
    unsetenv("RAVN_OSAL_TEST_VAR");
    EXPECT_EQ(EcatGetEnv("RAVN_OSAL_TEST_VAR"), nullptr);
}

TEST(Printf, CountsAndStaysBounded) {
    EXPECT_EQ(EcatPrintf("%d-%s", 42, "x"), 4);
    const std::string huge(10'000, 'y');
    const int n = EcatPrintf("%s", huge.c_str());  // would overrun a fixed buffer with vsprintf
    EXPECT_GT(n, 0);
    EXPECT_LT(n, 10'000);
}

TEST(Memory, PlainHeap) {
    void* p = EcatMallocEx(16);
    ASSERT_NE(p, nullptr);
    memset(p, 0xA5, 16);
    p = EcatReallocEx(p, 64);
    ASSERT_NE(p, nullptr);
    // Byte 15 is the last one of the old 16-byte block, so this shows that growing the block kept
    // its whole content.
    EXPECT_EQ(static_cast<uint8_t*>(p)[15], 0xA5);
    EcatFreeEx(p);
    void* q = EcatMalloc(1);
    q = EcatRealloc(q, 2);
    EcatFree(q);
    EcatInitMemoryPool();
    EcatFreeMemoryPool();
    EcatDestroyMemoryPool();
}

TEST(Files, WriteReadSizeAndPosition) {
    char path[] = "/tmp/ravn_osal_fileXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp both creates and opens the file. Just the unique name is needed here, so its
    // descriptor is closed before the wrapper opens the path again.
    close(fd);
    void* f = EcatGenericFileOpen(path, "w+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(EcatGenericFileWrite(f, "abcdef", 6), 6u);
    EXPECT_EQ(EcatGenericFileFlush(f), 0);
    EXPECT_EQ(EcatGenericFileGetSize(f), 6);
    EXPECT_EQ(EcatGenericFileGetPos(f), 6);  // GetSize leaves the position at the end
    EXPECT_EQ(EcatGenericFileSetPos(f, 2), 0);
    // The zero fill supplies the terminator for the string comparison: from position 2 of 6 bytes
    // the read asks for 8 and gets 4.
    char buf[8] = {};
    EXPECT_EQ(EcatGenericFileRead(f, buf, sizeof(buf)), 4u);
    EXPECT_STREQ(buf, "cdef");
    EXPECT_EQ(EcatGenericFileClose(f), 0);
    EXPECT_EQ(EcatGenericFileRemove(path), 0);
    EXPECT_EQ(EcatGenericFileOpen(path, "rb"), nullptr);
}

TEST(Files, NullHandlesFailCleanly) {
    char buf[4];
    EXPECT_EQ(EcatGenericFileOpen(nullptr, "r"), nullptr);
    EXPECT_EQ(EcatGenericFileClose(nullptr), EOF);
    EXPECT_EQ(EcatGenericFileFlush(nullptr), EOF);
    EXPECT_EQ(EcatGenericFileRead(nullptr, buf, 4), 0u);
    EXPECT_EQ(EcatGenericFileWrite(nullptr, buf, 4), 0u);
    EXPECT_EQ(EcatGenericFileGetSize(nullptr), -1);
    EXPECT_EQ(EcatGenericFileGetPos(nullptr), -1);
    EXPECT_NE(EcatGenericFileSetPos(nullptr, 0), 0);
}

TEST(Stubs, AnswerTheirFixedResults) {
    EXPECT_EQ(EcatEthernetDeviceCreate(), nullptr);
    EcatEthernetDeviceDestroy(nullptr);
    EcatEthernetDeviceSetOwner(nullptr, nullptr);
    EcatEthernetDeviceSetSendCallBack(nullptr, nullptr);
    uint8_t mac[6];
    EXPECT_EQ(EcatEthernetDeviceReceive(nullptr, 0, nullptr), -1);
    EXPECT_EQ(EcatEthernetDeviceGetHwAddr(nullptr, mac, 6), -1);
    EXPECT_EQ(EcatEthernetDeviceUp(nullptr), -1);
    EXPECT_EQ(EcatEthernetDeviceDown(nullptr), -1);
    void* module = nullptr;
    EXPECT_EQ(EcatExternalGatewayLoadModule("x", &module), ECAT_E_NOTIMPL);
    EXPECT_EQ(EcatExternalGatewayLoadModuleEx("x", "y", &module), ECAT_E_NOTIMPL);
    EXPECT_EQ(EcatExternalGatewayLoadFunctions(nullptr, nullptr), ECAT_E_NOTIMPL);
    EXPECT_EQ(EcatExternalGatewayFreeModule(nullptr), ECAT_E_NOTIMPL);
    EXPECT_EQ(EcatOSALMasterGetCpuLoad(), 0u);
}

}  // namespace osal_util_test
}  // namespace
