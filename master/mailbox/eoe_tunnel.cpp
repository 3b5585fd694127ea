// The EoE tunnel: the switch's port to the card's virtual Ethernet device.
// Frames switched to it go to the device; frames the device sends come back
// through EcatMasterEoESend on the device's own thread.
//
// Up and down run in the threads that bind and destroy mailboxes, receive
// in the mailbox task; the user count is read there, so it is an atomic.
#include <atomic>
#include <cstring>

#include "master/master_parts.h"
#include "ravn/master/error.h"
#include "ravn/master/mailbox.h"
#include "ravn/master/mailbox_eoe.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"

namespace {

std::atomic_ref<uint16_t> users(tagEcatEoETunnel* tunnel) { return std::atomic_ref<uint16_t>(tunnel->usersCount); }

// The device's send callback: its owner is the tunnel.
void device_sends(void* owner, uint16_t length, uint8_t* frame) {
  EcatEoETunnelSend(static_cast<tagEcatEoETunnel*>(owner), length, frame);
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatEoETunnelInit(tagEcatEoETunnel* tunnel, tagEcatMaster* master) {
  if (tunnel == nullptr) return ECAT_E_INVALIDPOINTER;
  users(tunnel).store(0, std::memory_order_release);
  tunnel->master = master;
  tunnel->device = EcatEthernetDeviceCreate();
  return tunnel->device != nullptr ? ECAT_S_OK : ECAT_E_OUTOFMEMORY;
}

RAVN_EXPORT EcatResult EcatEoETunnelUnInit(tagEcatEoETunnel* tunnel) {
  if (tunnel == nullptr) return ECAT_E_INVALIDPOINTER;
  if (users(tunnel).exchange(0, std::memory_order_acq_rel) != 0) {
    EcatEthernetDeviceDown(tunnel->device);
    EcatMasterSetError(tunnel->master, ECAT_TRACE_SEVERITY_WARNING, 0xFFFFu, "EcatEoETunnelUnInit: UsersCount > 0.");
  }
  if (tunnel->device != nullptr) EcatEthernetDeviceDestroy(tunnel->device);
  tunnel->device = nullptr;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatEoETunnelDevUp(tagEcatEoETunnel* tunnel) {
  if (tunnel == nullptr) return ECAT_E_INVALIDPOINTER;
  if (users(tunnel).load(std::memory_order_acquire) == 0) {
    if (EcatEthernetDeviceUp(tunnel->device) < 0) return ECAT_E_FAIL;
    if (EcatEthernetDeviceGetHwAddr(tunnel->device, tunnel->mac, ECAT_EOE_MAC_SIZE) < 0) {
      EcatEthernetDeviceDown(tunnel->device);
      return ECAT_E_FAIL;
    }
    EcatEthernetDeviceSetOwner(tunnel->device, tunnel);
    EcatEthernetDeviceSetSendCallBack(tunnel->device, device_sends);
  }
  // Released after the MAC: the mailbox task reads it once it sees a user.
  users(tunnel).fetch_add(1, std::memory_order_acq_rel);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatEoETunnelDevDown(tagEcatEoETunnel* tunnel) {
  if (tunnel == nullptr) return ECAT_E_INVALIDPOINTER;
  uint16_t count = users(tunnel).load(std::memory_order_acquire);
  do {
    if (count == 0) return ECAT_E_FAIL;
  } while (!users(tunnel).compare_exchange_weak(count, static_cast<uint16_t>(count - 1), std::memory_order_acq_rel));
  if (count == 1 && EcatEthernetDeviceDown(tunnel->device) < 0) return ECAT_E_FAIL;
  return ECAT_S_OK;
}

RAVN_EXPORT uint16_t EcatEoETunnelIsReady(tagEcatEoETunnel* tunnel) {
  return tunnel != nullptr ? users(tunnel).load(std::memory_order_acquire) : 0;
}

RAVN_EXPORT EcatResult EcatEoETunnelReceive(tagEcatEoETunnel* tunnel, uint16_t length, const uint8_t* frame) {
  if (tunnel == nullptr || frame == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatEthernetDeviceReceive(tunnel->device, length, frame) < 0 ? ECAT_E_FAIL : ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatEoETunnelSend(tagEcatEoETunnel* tunnel, uint16_t length, const uint8_t* frame) {
  if (tunnel == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatMasterEoESend(tunnel->master, length, frame);
}

}  // extern "C"
