// What the card-API tests share: the library initialised lazily from an
// embedded INI text, masters made through the API, and a complete driver
// table whose operations only count their calls.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "ravn/master/api.h"
#include "ravn/master/creator.h"
#include "ravn/master/error.h"
#include "ravn/master/master.h"
#include "support/scoped_env.h"

namespace ravn::test {

// The lines of a master's trace store, oldest first; the store is drained.
struct TraceLine {
  uint16_t severity, location;
  std::string text;
};
inline std::vector<TraceLine> drain_trace(tagEcatMaster* m) {
  std::vector<TraceLine> lines;
  char buffer[512];
  uint16_t severity = 0, location = 0;
  uint32_t length = 0;
  while (EcatErrorGetErrorDesc(&m->error, &severity, &location, buffer, sizeof buffer, &length) == ECAT_S_OK)
    lines.push_back({severity, location, std::string(buffer, std::min<size_t>(length, sizeof buffer))});
  return lines;
}
inline int count_lines(const std::vector<TraceLine>& lines, const char* text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const TraceLine& l) { return l.text.find(text) != std::string::npos; }));
}

inline constexpr const char* kEmbeddedIni = "embedded://x/[QELMaster]\n";

// Every operation set; each counts its call and answers 0 (is_opened and
// is_available report 1, the adapter list is empty).
struct CountingDriver {
  static inline std::atomic<int> calls{0};
  static EcatResult open(void*, const uint16_t*, uint16_t) { return count(); }
  static EcatResult close(void*) { return count(); }
  static EcatResult is_opened(void*, uint8_t* opened) {
    *opened = 1;
    return count();
  }
  static EcatResult send_frame(void*, const uint8_t*, uint16_t, uint16_t) { return count(); }
  static EcatResult recv_frame(void*, uint8_t*, uint16_t, uint16_t*, uint16_t*) { return count(); }
  static EcatResult get_stats(void*, _EcatLinkStatistics*) { return count(); }
  static EcatResult rst_stats(void*) { return count(); }
  static EcatResult get_link_state(void*, uint8_t* up) {
    *up = 1;
    return count();
  }
  static EcatResult get_adapter_list(void*, void*, uint16_t* n, void*) {
    *n = 0;
    return count();
  }
  static EcatResult is_available(void*, uint8_t* available) {
    *available = 1;
    return count();
  }
  static EcatResult set_callback(void*, EcatDrvReceiveCallback, void*) { return count(); }
  static EcatResult count() {
    calls.fetch_add(1);
    return ECAT_S_OK;
  }
  static tagEcatDriver table() {
    return tagEcatDriver{open,      close,          is_opened,        send_frame,   recv_frame,   get_stats,
                         rst_stats, get_link_state, get_adapter_list, is_available, set_callback, nullptr};
  }
};

// The library comes up on the first creation-type call; torn down after.
class ApiTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (EcatMasterCreatorIsCreated(nullptr)) {
      EXPECT_EQ(EcatMqelDestroy(), ECAT_S_OK);
    }
  }
  void* create() {
    void* h = nullptr;
    EXPECT_EQ(EcatCreateMaster(&h), ECAT_S_OK);
    EXPECT_NE(h, nullptr);
    return h;
  }
  ScopedEnv ini_{"ECAT_MASTER_INI_FILE", kEmbeddedIni};
};

// One master made through the API, its record at hand. The tests may mark
// it configured, or connected through a driver that reports itself open;
// teardown undoes the marks before the master goes.
class ApiMasterTest : public ApiTest {
 protected:
  void SetUp() override {
    h_ = create();
    ASSERT_EQ(EcatMasterCreatorFindMaster(nullptr, h_, &m_), ECAT_S_OK);
  }
  void TearDown() override {
    if (m_ != nullptr) {
      m_->driver = nullptr;
      m_->processThread.started = 0;
    }
    ApiTest::TearDown();
  }
  void connect_fake() { m_->driver = &driver_; }
  void configure() { m_->paramFlags |= ECAT_MASTER_PARAM_NAME; }
  void* h_ = nullptr;
  tagEcatMaster* m_ = nullptr;
  tagEcatDriver driver_ = CountingDriver::table();
};

}  // namespace ravn::test
