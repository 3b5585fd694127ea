// Steps the wire fixtures share: the simulated core started in this process
// in front of a segment, a master bound to "ravn0" through the registry, the
// manager and the R5 driver, and its release. Callers check
// HasFatalFailure() after a step.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "ravn/master/creator.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/master_start.h"
#include "ravnsim/r5/r5.h"
#include "support/r5_exchange.h"
#include "support/thread_keys.h"

namespace ravn::test {

// The coupler fixture, the default ENI of the masters on the wire.
inline const std::string kCouplerEni = std::string(RAVN_FIXTURES_DIR) + "/eni/coupler_dio.xml";

// The pause between two of the application's cycles. A frame must come back
// within a few cycles; under ThreadSanitizer on two cores the line's threads
// need longer than 1 ms cycles give them.
#if defined(__SANITIZE_THREAD__)
inline constexpr auto kApplicationCyclePause = std::chrono::milliseconds(4);
#else
inline constexpr auto kApplicationCyclePause = std::chrono::milliseconds(1);
#endif

// `priority`: the FIFO priority of the core, at least the highest of the
// master's threads beside it.
inline void start_core_in_process(ravnsim::segment::segment& segment, const std::string& mem,
                                  std::unique_ptr<ravnsim::r5::core>& r5,
                                  std::unique_ptr<ravnsim::r5::segment_link>& link,
                                  int priority = kWireCorePriority) {
  std::string error;
  ravnsim::r5::options opt;
  opt.mem = mem;
  opt.priority = priority;
  r5 = ravnsim::r5::core::create(opt, &error);
  ASSERT_TRUE(r5) << error;
  link = std::make_unique<ravnsim::r5::segment_link>(*r5, segment);
  r5->set_link(link.get());
  r5->start();
}

inline void connect_master_to_ravn0(void** hMaster, tagEcatMaster** master) {
  ASSERT_EQ(EcatMqelInit((std::string("embedded://x/[QELMaster]\n") + kWireThreadKeys).c_str()), ECAT_S_OK);
  ASSERT_EQ(EcatMasterCreatorCreateMaster(nullptr, nullptr, hMaster, master), ECAT_S_OK);
  tagEcatDriver* driver = nullptr;
  ASSERT_EQ(EcatDrvLookup(*hMaster, &driver), ECAT_S_OK);
  const std::u16string name = u"ravn0";
  ASSERT_EQ(EcatMasterConnect(*master, 0, reinterpret_cast<const uint16_t*>(name.c_str()), nullptr, driver),
            ECAT_S_OK);
}

// Stops and disconnects the master and lets the library go.
inline void release_master(tagEcatMaster* master) {
  if (master != nullptr) {
    EcatMasterStop(master);
    EcatMasterDisconnect(master);
  }
  if (EcatMasterCreatorIsCreated(nullptr)) EcatMqelDestroy();
}

}  // namespace ravn::test
