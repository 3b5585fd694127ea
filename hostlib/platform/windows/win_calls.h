// The Win32 calls through which the Windows layer reaches the card's kernel driver:
// SetupAPI enumeration and driver information, the device handle and its I/O. The table
// defaults to the system's functions and is switched once to the simulated driver when
// the build carries it and RAVN_SIM_DIR names a directory. Events, mutexes and waits
// are not driver calls and stay direct.
#pragma once

#include <windows.h>
#include <setupapi.h>

namespace ravn::win {

struct win_calls {
  const char *name;
  decltype(&::SetupDiGetClassDevsW) get_class_devs;
  decltype(&::SetupDiEnumDeviceInterfaces) enum_device_interfaces;
  decltype(&::SetupDiGetDeviceInterfaceDetailW) get_device_interface_detail;
  decltype(&::SetupDiEnumDeviceInfo) enum_device_info;
  decltype(&::SetupDiGetDeviceInstallParamsW) get_device_install_params;
  decltype(&::SetupDiSetDeviceInstallParamsW) set_device_install_params;
  decltype(&::SetupDiBuildDriverInfoList) build_driver_info_list;
  decltype(&::SetupDiEnumDriverInfoW) enum_driver_info;
  decltype(&::SetupDiDestroyDriverInfoList) destroy_driver_info_list;
  decltype(&::SetupDiDestroyDeviceInfoList) destroy_device_info_list;
  decltype(&::CreateFileW) create_file;
  decltype(&::CloseHandle) close_handle;
  decltype(&::DeviceIoControl) device_io_control;
  decltype(&::ReadFile) read_file;
  decltype(&::WriteFile) write_file;
  decltype(&::GetOverlappedResult) get_overlapped_result;
  decltype(&::CancelIoEx) cancel_io_ex;
};

// The table in use; chosen on the first call of the process.
const win_calls &os();

}  // namespace ravn::win
