// The simulated Windows kernel driver as a back-end of the host library's Win32-call
// table. Boards come from the directory named by RAVN_SIM_DIR, in the format of
// ravnsim/simdir.h; the driver version from RAVN_SIM_DRIVER_VERSION ("a.b.c.d"; any
// other text: the driver reports none), else from the first line of the directory's
// driver file.
//
// Device paths are "\\?\ravnsim#board<k>#{interface guid}". A device handle is a real
// handle of an event the simulator owns, so it never collides with another handle;
// close_handle passes handles it does not know to the system.
//
// The driver's requests: BAR map and unmap (views of the BAR files), register read and
// write (BAR1), interrupt waits (overlapped; complete at the line's next raise), and
// reads and writes at a card address (BAR2 offset) standing for DMA.
//
// When the card that served the folder has ended (its folder lock is free,
// ravnsim/folder_lock.h), the device is gone as a removed one: its devices no longer
// open, a waiting interrupt request fails within about 100 ms and new ones are refused,
// all with ERROR_DEVICE_REMOVED. The devices stay listed.
#pragma once

#include <windows.h>
#include <setupapi.h>

namespace ravnsim::win {

HDEVINFO WINAPI sim_get_class_devs(const GUID *guid, PCWSTR enumerator, HWND parent, DWORD flags);
BOOL WINAPI sim_enum_device_interfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID *guid,
                                       DWORD index, PSP_DEVICE_INTERFACE_DATA data);
BOOL WINAPI sim_get_device_interface_detail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                            PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                            DWORD size, PDWORD required,
                                            PSP_DEVINFO_DATA device);
BOOL WINAPI sim_enum_device_info(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA device);
BOOL WINAPI sim_get_device_install_params(HDEVINFO set, PSP_DEVINFO_DATA device,
                                          PSP_DEVINSTALL_PARAMS_W params);
BOOL WINAPI sim_set_device_install_params(HDEVINFO set, PSP_DEVINFO_DATA device,
                                          PSP_DEVINSTALL_PARAMS_W params);
BOOL WINAPI sim_build_driver_info_list(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD type);
BOOL WINAPI sim_enum_driver_info(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD type, DWORD index,
                                 PSP_DRVINFO_DATA_W info);
BOOL WINAPI sim_destroy_driver_info_list(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD type);
BOOL WINAPI sim_destroy_device_info_list(HDEVINFO set);

HANDLE WINAPI sim_create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                              DWORD disposition, DWORD flags, HANDLE template_file);
BOOL WINAPI sim_close_handle(HANDLE handle);
BOOL WINAPI sim_device_io_control(HANDLE device, DWORD code, LPVOID in, DWORD in_length,
                                  LPVOID out, DWORD out_length, LPDWORD returned,
                                  LPOVERLAPPED ov);
BOOL WINAPI sim_read_file(HANDLE device, LPVOID buffer, DWORD length, LPDWORD read,
                          LPOVERLAPPED ov);
BOOL WINAPI sim_write_file(HANDLE device, LPCVOID buffer, DWORD length, LPDWORD written,
                           LPOVERLAPPED ov);
BOOL WINAPI sim_get_overlapped_result(HANDLE device, LPOVERLAPPED ov, LPDWORD bytes, BOOL wait);
BOOL WINAPI sim_cancel_io_ex(HANDLE device, LPOVERLAPPED ov);

}  // namespace ravnsim::win
