// The calendar behind the about record's date functions, open to tests so a
// fixed moment stands in for the clock.
#pragma once

#include <cstdint>
#include <ctime>

namespace ravn::about {

// Month counted from 0. All zero when the local time of that second cannot
// be read.
struct calendar_date {
  uint16_t year;
  uint16_t month;
  uint16_t day;
};

calendar_date local_date(std::time_t second);

}  // namespace ravn::about
