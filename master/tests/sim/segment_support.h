// A line of three plain simulated slaves for tests against the segment.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ravnsim/segment/segment.h"
#include "tests/support/fake_driver.h"

namespace ravn::test {

inline std::unique_ptr<ravnsim::segment::segment> three_slaves() {
  std::string error;
  const auto bus = ravnsim::slaves::parse_json(R"({"slaves":[
      {"name":"a","esc":{"type":17,"ram_kib":4}},
      {"name":"b","esc":{"type":17,"ram_kib":4}},
      {"name":"c","esc":{"type":17,"ram_kib":4}}]})",
                                               &error);
  EXPECT_TRUE(bus) << error;
  auto segment = ravnsim::segment::segment::create(*bus, &error);
  EXPECT_TRUE(segment) << error;
  return segment;
}

// The segment's in-process front end as the fake driver's responder, its
// timeline moving 50 us per frame.
inline Responder segment_responder(ravnsim::segment::segment& segment) {
  auto mutex = std::make_shared<std::mutex>();
  auto now = std::make_shared<uint64_t>(1'000'000);
  return [&segment, mutex, now](std::vector<uint8_t>& frame) {
    std::lock_guard<std::mutex> lock(*mutex);
    const auto answer = segment.process(frame.data(), frame.size(), *now += 50'000);
    if (!answer) return false;
    frame = answer->frame;
    return true;
  };
}

}  // namespace ravn::test
