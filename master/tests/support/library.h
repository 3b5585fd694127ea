// The card library initialised from an INI text for one test, and INI texts as
// library sources.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ravn/master/creator.h"
#include "ravn/master/master.h"
#include "ravn/master/params.h"

namespace ravn::test {

// An INI text as the library's INI source.
inline std::string embedded(const std::string& ini) { return "embedded://x/" + ini; }

// The library initialised for one test (init), torn down after it.
class LibraryTest : public ::testing::Test {
 protected:
  void init(const std::string& ini) { ASSERT_EQ(EcatMqelInit(embedded(ini).c_str()), ECAT_S_OK); }
  void TearDown() override {
    if (EcatMasterCreatorIsCreated(nullptr)) {
      EXPECT_EQ(EcatMqelDestroy(), ECAT_S_OK);
    }
  }
  // A master of the process-wide creator.
  void* create(const char* name, tagEcatMaster** record = nullptr) {
    void* h = nullptr;
    tagEcatMaster* m = nullptr;
    EXPECT_EQ(EcatMasterCreatorCreateMaster(nullptr, name, &h, &m), ECAT_S_OK);
    if (record != nullptr) *record = m;
    return h;
  }
};

}  // namespace ravn::test
