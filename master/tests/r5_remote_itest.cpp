// The R5 network driver against an R5 core of another process (the r5sim
// program over tests/fixtures/slaves/line3.json) serving the file that
// KORAX_MEM names. Runs natively and cross-built under an emulator; skipped
// when no such core is named.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/r5_exchange.h"

namespace ravn::test {
namespace {
namespace r5_remote_itest {

class R5Remote : public R5DriverTest {};

TEST_F(R5Remote, ThreeSlavesAnswerThroughTheSharedFile) {
  const char* mem = getenv("KORAX_MEM");
  if (mem == nullptr || *mem == '\0')
    GTEST_SKIP() << "KORAX_MEM names no file an r5sim serves (r5sim --mem FILE --slaves line3.json)";
  exchange_with_r5(3);
}

}  // namespace r5_remote_itest
}  // namespace
}  // namespace ravn::test
