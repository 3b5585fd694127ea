// The switch the EoE engines form: each engine's table of the source MACs
// its slave sent from, the per-frame forwarding table of fragments in
// transit, the choice of a new frame's destination, and the forwarding of a
// complete frame to the tunnel, to the slave that knows its destination, or
// to every EoE slave.
//
// Runs in the mailbox task under ECAT_SLAVES_LOCK, which also guards the MAC
// tables against EcatMasterEoESend on the device's thread.
#include <cstring>

#include "mailbox/eoe_internal.h"
#include "mailbox/mailbox_internal.h"
#include "ravn/master/error.h"
#include "ravn/master/slave.h"

namespace ravn::eoe {
namespace {

tagEcatMailboxEoE* cast(void* engine) { return static_cast<tagEcatMailboxEoE*>(engine); }

uint16_t frame_no(const uint8_t* telegram) { return static_cast<uint16_t>(telegram[3] >> 4); }

int find(const tagEcatMailboxEoE* e, const uint8_t* mac) {
  const uint32_t n = e->macCount < ECAT_EOE_MAC_TABLE_SIZE ? e->macCount : ECAT_EOE_MAC_TABLE_SIZE;
  for (uint32_t i = 0; i < n; ++i)
    if (std::memcmp(e->macs[i].mac, mac, ECAT_EOE_MAC_SIZE) == 0) return static_cast<int>(i);
  return -1;
}

// Calls f(index, engine) for every other slave with an EoE engine whose
// mailbox is open, in list order, until f answers true.
template <class F>
void for_each_open(tagEcatMaster* master, const tagEcatMailboxEoE* a, F&& f) {
  if (master == nullptr || master->slaves == nullptr) return;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    tagEcatMailboxEoE* e = engine_of(master->slaves[i]);
    if (e == nullptr || e == a || mailbox_state(e) != ECAT_MAILBOX_STATE_OPEN) continue;
    if (f(i, e)) return;
  }
}

void add(tagEcatMailboxEoE* a, uint16_t index, tagEcatMailboxEoE* d, const tagEcatEoEFrame* slot, uint8_t port) {
  if (EcatEoeAddEthernetFrame(d, 0, slot->length, slot->data, port) != ECAT_S_OK)
    report(a, ECAT_TRACE_SEVERITY_ERROR, "Slave: %d: EoE: Can't add frame", index);
}

// The tunnel's device refused the frame: lost on its way to the host.
void to_tunnel(tagEcatEoETunnel* tunnel, tagEcatMailboxEoE* a, const tagEcatEoEFrame* slot) {
  if (EcatEoETunnelReceive(tunnel, slot->length, slot->data) != ECAT_S_OK) dropped(a, "the tunnel refused it");
}

void flood(tagEcatMaster* master, tagEcatMailboxEoE* a, const tagEcatEoEFrame* slot) {
  tagEcatEoETunnel* tunnel = &master->eoeTunnel;
  if (EcatEoETunnelIsReady(tunnel) != 0) to_tunnel(tunnel, a, slot);
  for_each_open(master, a, [&](uint16_t i, tagEcatMailboxEoE* d) {
    add(a, i, d, slot, 0);
    return false;
  });
}

}  // namespace
}  // namespace ravn::eoe

using ravn::eoe::cast;

extern "C" {

RAVN_EXPORT uint8_t EcatEoEFindMACAddress(void* engine, const uint8_t* mac) {
  if (engine == nullptr || mac == nullptr) return ECAT_EOE_NO_PORT;
  const tagEcatMailboxEoE* e = cast(engine);
  const int i = ravn::eoe::find(e, mac);
  return i >= 0 ? e->macs[i].port : static_cast<uint8_t>(ECAT_EOE_NO_PORT);
}

RAVN_EXPORT EcatResult EcatEoEAddMacAddress(void* engine, const uint8_t* mac, uint8_t port) {
  if (engine == nullptr || mac == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMailboxEoE* a = cast(engine);
  if (ravn::eoe::find(a, mac) < 0 && a->macCount < ECAT_EOE_MAC_TABLE_SIZE) {
    tagEcatEoEMacEntry& entry = a->macs[a->macCount++];
    std::memcpy(entry.mac, mac, ECAT_EOE_MAC_SIZE);
    entry.port = port;
  }
  // A MAC lives where it was last seen.
  ravn::eoe::for_each_open(ravn::eoe::master_of(a), a, [&](uint16_t, tagEcatMailboxEoE* other) {
    EcatEoERemoveMACAddress(other, mac);
    return false;
  });
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatEoERemoveMACAddress(void* engine, const uint8_t* mac) {
  if (engine == nullptr || mac == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMailboxEoE* e = cast(engine);
  const int i = ravn::eoe::find(e, mac);
  if (i < 0) return ECAT_E_FAIL;
  std::memmove(&e->macs[i], &e->macs[i + 1], (e->macCount - static_cast<uint32_t>(i) - 1) * sizeof(e->macs[0]));
  --e->macCount;
  return ECAT_S_OK;
}

RAVN_EXPORT uint16_t EcatEoEGetFrameDestination(tagEcatMaster* master, void* engine, const uint8_t* telegram,
                                                const uint8_t* mac) {
  if (engine == nullptr || telegram == nullptr) return ECAT_EOE_DEST_NONE;
  tagEcatMailboxEoE* a = cast(engine);
  const tagEcatEoEForward& entry = a->forward[ravn::eoe::frame_no(telegram)];
  if (mac == nullptr) return entry.destination;
  if (ravn::eoe::is_broadcast(mac)) return ECAT_EOE_DEST_SWITCH;
  if (entry.destination != ECAT_EOE_DEST_NONE) return entry.destination;
  if (master == nullptr || master->slaves == nullptr) return ECAT_EOE_DEST_SWITCH;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    tagEcatMailboxEoE* d = ravn::eoe::engine_of(master->slaves[i]);
    if (d == nullptr || d == a || EcatEoEFindMACAddress(d, mac) == ECAT_EOE_NO_PORT) continue;
    // Relayed fragments come from A's read mailbox and go out whole through
    // D's write mailbox: only a room that takes A's largest one will do.
    return ravn::eoe::write_room(d) < ravn::eoe::read_room(a) ? static_cast<uint16_t>(ECAT_EOE_DEST_SWITCH) : i;
  }
  return ECAT_EOE_DEST_SWITCH;
}

RAVN_EXPORT void EcatEoESetFrameDestination(void* engine, const uint8_t* telegram, uint16_t destination,
                                            uint16_t frameNo) {
  if (engine == nullptr || telegram == nullptr) return;
  tagEcatEoEForward& entry = cast(engine)->forward[ravn::eoe::frame_no(telegram)];
  entry.destination = destination;
  entry.frameNo = frameNo;
}

RAVN_EXPORT uint16_t EcatEoEGetFrameNo(void* engine, const uint8_t* telegram) {
  if (engine == nullptr || telegram == nullptr) return 0;
  return cast(engine)->forward[ravn::eoe::frame_no(telegram)].frameNo;
}

RAVN_EXPORT EcatResult EcatEoESwitchFrame(tagEcatMaster* master, tagEcatEoEFrame* slot, void* engine) {
  if (master == nullptr || slot == nullptr || engine == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMailboxEoE* a = cast(engine);
  if (slot->length < ECAT_EOE_MAC_SIZE) {
    ravn::eoe::dropped(a, "shorter than an address");
    return ECAT_E_FAIL;
  }
  const uint8_t* destination = slot->data;
  if (ravn::eoe::is_broadcast(destination)) {
    ravn::eoe::flood(master, a, slot);
    return ECAT_S_OK;
  }
  tagEcatEoETunnel* tunnel = &master->eoeTunnel;
  if (EcatEoETunnelIsReady(tunnel) != 0 && std::memcmp(destination, tunnel->mac, ECAT_EOE_MAC_SIZE) == 0) {
    ravn::eoe::to_tunnel(tunnel, a, slot);
    return ECAT_S_OK;
  }
  bool known = false;
  ravn::eoe::for_each_open(master, a, [&](uint16_t i, tagEcatMailboxEoE* d) {
    const uint8_t port = EcatEoEFindMACAddress(d, destination);
    if (port == ECAT_EOE_NO_PORT) return false;
    ravn::eoe::add(a, i, d, slot, port);
    known = true;
    return true;
  });
  if (!known) ravn::eoe::flood(master, a, slot);
  return ECAT_S_OK;
}

}  // extern "C"
