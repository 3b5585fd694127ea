/*
 * Decides once per process which set of functions the Windows layer uses to reach the driver.
 * Callers go through os(), whose first call runs select_calls and keeps the reference it returns;
 * both tables are constants, so that reference stays valid. Setting or clearing RAVN_SIM_DIR after
 * that first call has no effect.
 */
#include "win_calls.h"

#include <cstdio>

#if RAVN_SIM_DRIVER
#include <ravnsim/win_sim_driver.h>
#endif

namespace ravn::win {
namespace {

// Entries are positional and must follow the member order of win_calls. The compiler catches many
// mix-ups by type, but not a swap of the get and set install-parameter functions, whose signatures
// match.
constexpr win_calls system_calls{"win32",
                                 ::SetupDiGetClassDevsW,
                                 ::SetupDiEnumDeviceInterfaces,
                                 ::SetupDiGetDeviceInterfaceDetailW,
                                 ::SetupDiEnumDeviceInfo,
                                 ::SetupDiGetDeviceInstallParamsW,
                                 ::SetupDiSetDeviceInstallParamsW,
                                 ::SetupDiBuildDriverInfoList,
                                 ::SetupDiEnumDriverInfoW,
                                 ::SetupDiDestroyDriverInfoList,
                                 ::SetupDiDestroyDeviceInfoList,
                                 ::CreateFileW,
                                 ::CloseHandle,
                                 ::DeviceIoControl,
                                 ::ReadFile,
                                 ::WriteFile,
                                 ::GetOverlappedResult,
                                 ::CancelIoEx};

#if RAVN_SIM_DRIVER
// Must keep the same order as system_calls.
constexpr win_calls sim_calls{"sim",
                              ravnsim::win::sim_get_class_devs,
                              ravnsim::win::sim_enum_device_interfaces,
                              ravnsim::win::sim_get_device_interface_detail,
                              ravnsim::win::sim_enum_device_info,
                              ravnsim::win::sim_get_device_install_params,
                              ravnsim::win::sim_set_device_install_params,
                              ravnsim::win::sim_build_driver_info_list,
                              ravnsim::win::sim_enum_driver_info,
                              ravnsim::win::sim_destroy_driver_info_list,
                              ravnsim::win::sim_destroy_device_info_list,
                              ravnsim::win::sim_create_file,
                              ravnsim::win::sim_close_handle,
                              ravnsim::win::sim_device_io_control,
                              ravnsim::win::sim_read_file,
                              ravnsim::win::sim_write_file,
                              ravnsim::win::sim_get_overlapped_result,
                              ravnsim::win::sim_cancel_io_ex};
#endif

const win_calls &select_calls() {
  // The process environment, not the C runtime's copy: a test program and this
  // library need not share one runtime.
  wchar_t dir[2];
  // Only presence matters, so two characters suffice: a longer value makes the call return the
  // size it needs, which is nonzero. An unset or empty variable gives 0 and selects the system
  // table.
  DWORD n = GetEnvironmentVariableW(L"RAVN_SIM_DIR", dir, 2);
  if (n == 0) return system_calls;
#if RAVN_SIM_DRIVER
  return sim_calls;
#else
  std::fprintf(stderr, "RAVN_SIM_DIR ignored: this library has no simulated driver\n");
  return system_calls;
#endif
}

}  // namespace

const win_calls &os() {
  // Initialization of a local static is thread-safe, so concurrent first callers get the same
  // table.
  static const win_calls &calls = select_calls();
  return calls;
}

}  // namespace ravn::win
