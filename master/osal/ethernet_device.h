// The Ethernet-device service behind one table of operations (internal: the
// library and its tests). The library itself has no device: the default
// table creates none and fails the rest, so the EoE tunnel never becomes
// ready. Tests install a device of their own.
#pragma once

#include <cstdint>

#include "ravn/master/osal.h"

namespace ravn::osal {

struct EthernetDeviceOps {
  const char* name;
  void* (*create)();
  void (*destroy)(void* device);
  void (*set_owner)(void* device, void* owner);
  void (*set_send_callback)(void* device, EcatEthernetDeviceSendCallBack callback);
  int32_t (*receive)(void* device, uint16_t length, const uint8_t* frame);  // negative on failure
  int32_t (*get_hw_addr)(void* device, uint8_t* mac, uint32_t length);      // negative on failure
  int32_t (*up)(void* device);                                              // negative on failure
  int32_t (*down)(void* device);                                            // negative on failure
};

// The null device.
const EthernetDeviceOps& null_ethernet_device();
// Installs a table (nullptr restores the null device). The table must
// outlive its use; install it before the master is created.
void set_ethernet_device(const EthernetDeviceOps* ops);

}  // namespace ravn::osal
