// Helpers for tests that run the library: INI sources, a temporary folder, the
// INI environment variable, and the library for one test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ravn/master/creator.h"
#include "ravn/master/master.h"
#include "ravn/master/params.h"

namespace ravn::test {

inline std::string embedded(const std::string& ini) { return "embedded://x/" + ini; }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ravn-creator-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const { std::ofstream(file(name)) << text; }

 private:
  std::string path_;
};

// Sets or unsets a variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The library initialised from an INI text for one test, torn down after it.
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
