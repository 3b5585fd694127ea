// A simulated driver directory of its own for one test: created empty, named by
// RAVN_SIM_DIR while the test runs, removed afterwards. The library's board list is
// reset around it so that every test starts from the driver's current boards.
#pragma once

#include <gtest/gtest.h>
#include <ravnsim/simdir.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ravn/pci_if.h"

class SimDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ravnsim-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("RAVN_SIM_DIR", dir_.c_str(), 1);
    closeDevice();
  }
  void TearDown() override {
    closeDevice();
    std::filesystem::remove_all(dir_);
  }
  void create(const std::vector<ravnsim::board_spec> &boards, const std::string &version = "1.2.0") {
    std::string error;
    ASSERT_TRUE(ravnsim::create_boards(dir_, boards, version, &error)) << error;
  }
  static ravnsim::board_spec board(std::string serial, uint32_t alias, bool ready = true) {
    ravnsim::board_spec spec;
    spec.serial = std::move(serial);
    spec.alias = alias;
    spec.ready = ready;
    return spec;
  }
  std::string dir_;
};
