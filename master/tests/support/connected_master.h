// A master of the library, made from a one-section INI and connected to a
// fake driver that answers every datagram with working counter 1: enough to
// load ENI files and follow what the configuration builds.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fake_driver.h"
#include "library.h"
#include "thread_keys.h"

namespace ravn::test {

class ConnectedLibraryMaster : public LibraryTest {
 protected:
  void SetUp() override {
    init(std::string("[QELMaster]\n") + kWireThreadKeys);
    create("QELMaster", &master);
    ASSERT_NE(master, nullptr);
    ASSERT_EQ(driver.connect(master), ECAT_S_OK);
  }
  void TearDown() override {
    master->driver = nullptr;
    LibraryTest::TearDown();
  }
  FakeDriver driver{FakeDriver::Mode::Inline, echo_responder([](uint8_t) { return uint16_t{1}; })};
  tagEcatMaster* master = nullptr;
};

}  // namespace ravn::test
