// What pci_ravn.dll exports, read from the export table of the loaded DLL: exactly
// the names of the export lists, so no internal helper of the library (and nothing
// of the archives linked into it) is reachable by name.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ravn/api_status.h"

namespace {
namespace exports_test {

const char *const kListed[] = {
#include "dll_export_names.h"
};

std::set<std::string> dll_exports(HMODULE dll) {
  std::set<std::string> names;
  const auto *base = reinterpret_cast<const uint8_t *>(dll);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.VirtualAddress == 0) return names;
  const auto *exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + dir.VirtualAddress);
  const auto *rvas = reinterpret_cast<const DWORD *>(base + exp->AddressOfNames);
  for (DWORD i = 0; i < exp->NumberOfNames; ++i)
    names.insert(reinterpret_cast<const char *>(base + rvas[i]));
  return names;
}

TEST(Exports, ExactlyTheListedNames) {
  // Loaded with the program, which imports from it.
  ASSERT_NE(DriverGetErrStr(0), nullptr);
  HMODULE dll = GetModuleHandleA("pci_ravn.dll");
  ASSERT_NE(dll, nullptr);
  const std::set<std::string> have = dll_exports(dll);
  const std::set<std::string> want(std::begin(kListed), std::end(kListed));
  for (const std::string &name : have) EXPECT_TRUE(want.count(name)) << "not listed: " << name;
  for (const std::string &name : want) EXPECT_TRUE(have.count(name)) << "not exported: " << name;
  for (const char *name : {"bar1_register_ok", "logical_sizes", "RAVN_INTERFACE_GUID"})
    EXPECT_EQ(GetProcAddress(dll, name), nullptr) << name;
}

}  // namespace exports_test
}  // namespace
