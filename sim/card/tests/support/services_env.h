// A channel with its bus running on the scripted main-road slaves, for the
// mailbox services: the slave description can be changed before the run.
#pragma once

#include <functional>

#include "channel_env.h"
#include "ravn/api_services.h"
#include "ravnsim/slave_model.h"
#include "service_side.h"

namespace svctest {

inline std::string slaves_fixture() { return chantest::fixtures() + "/slaves/main_road.json"; }

struct services_env {
  chantest::channel_env env;
  ECAT_HANDLE h = nullptr;

  // Opens channel 0 and runs the bus on the main-road slaves, edited by `edit`.
  void run(const std::function<void(ravnsim::slaves::bus_description &)> &edit = {},
           ravnsim::card::card_options opt = {}) {
    ASSERT_NO_FATAL_FAILURE(env.open(0, std::move(opt)));
    h = env.h;
    ASSERT_NO_FATAL_FAILURE(run_channel(0, h, edit));
  }

  void run_channel(unsigned ch, ECAT_HANDLE handle,
                   const std::function<void(ravnsim::slaves::bus_description &)> &edit = {}) {
    std::string error;
    auto bus = ravnsim::slaves::load_json_file(slaves_fixture(), &error);
    ASSERT_TRUE(bus) << error;
    if (edit)
      edit(*bus);
    env.bus(ch).script(*bus);
    ASSERT_EQ(EcatBusRun(handle, chantest::eni("main_road.xml").c_str()), 0);
  }

  ravnsim::card::channel &card(unsigned ch = 0) { return env.card_channel(ch); }
  ravnsim::slaves::model &slaves(unsigned ch = 0) { return env.bus(ch).slaves(); }

  // Requests the card took since the last call, on one ring.
  std::vector<ravnsim::card::captured> taken(ravnsim::card::ring_id ring, unsigned ch = 0) {
    std::vector<ravnsim::card::captured> out;
    for (auto &c : card(ch).captures())
      if (c.ring == ring)
        out.push_back(std::move(c));
    card(ch).clear_captures();
    return out;
  }
};

inline std::vector<uint16_t> commands(const std::vector<ravnsim::card::captured> &caps) {
  std::vector<uint16_t> out;
  for (const auto &c : caps)
    out.push_back(c.cmd);
  return out;
}

}  // namespace svctest
