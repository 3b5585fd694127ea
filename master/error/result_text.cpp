// Texts of the result codes, looked up in the one shared table.
#include <algorithm>
#include <iterator>

#include "ravn/master/error.h"

namespace {

constexpr bool codes_strictly_ascending() {
  for (size_t i = 1; i < std::size(ravn::kEcatResultTable); ++i)
    if (ravn::kEcatResultTable[i - 1].code >= ravn::kEcatResultTable[i].code) return false;
  return true;
}
// Also proves every code unique, which the binary search below needs.
static_assert(codes_strictly_ascending(), "ECAT_RESULT_TABLE must list codes once, in ascending order");

constexpr char kUnknown[] = "Unknown";

}  // namespace

extern "C" const char* EcatErrorGetErrorMessage(EcatResult code) {
  const auto* end = std::end(ravn::kEcatResultTable);
  const auto* it = std::lower_bound(std::begin(ravn::kEcatResultTable), end, code,
                                    [](const ravn::EcatResultText& row, EcatResult c) { return row.code < c; });
  return it != end && it->code == code ? it->text : kUnknown;
}
