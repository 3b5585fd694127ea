// A line of three plain simulated slaves for tests against the segment.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ravnsim/segment/segment.h"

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

}  // namespace ravn::test
