// One channel's five process-image areas on plain memory: a pdo_module, a PI
// info block, the six host regions and five process-local locks. Shared by
// the host library's buffer-scheme tests and the tests that run the card's
// engine against them.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ravn/pci_pdo.h"

namespace pdo_test {

struct channel {
  explicit channel(uint32_t version = PDO_COMPATIBLE_VERSION_6)
      : card(std::make_unique<pdo_module>()),
        info(std::make_unique<PI_INFO>()),
        buffs(std::make_unique<pi_channel_buffs>()) {
    pi_channel_setup s{};
    s.card = card.get();
    s.piinfo = info.get();
    s.pishadowinput = shadow_input.data();
    s.pifast = fast.data();
    s.piNormalBuffOutput = normal_buff_out.data();
    s.piNormalBuffInput = normal_buff_in.data();
    s.piNormalCacheOutput = normal_cache_out.data();
    s.piNormalCacheInput = normal_cache_in.data();
    for (uint32_t a = 0; a < PI_AREA_COUNT; ++a) {
      pthread_mutex_init(&mutex[a], nullptr);
      s.mutex[a] = &mutex[a];
    }
    s.pdo_version = version;
    s.timeout_ms = &timeout_ms;
    s.dma_fd = -1;
    init_status = pi_channel_buffs_init(buffs.get(), &s);
  }
  ~channel() {
    pi_channel_buffs_destroy(buffs.get());
    for (auto &m : mutex) pthread_mutex_destroy(&m);
  }
  channel(const channel &) = delete;
  channel &operator=(const channel &) = delete;

  // Physical sizes without a map; every slave gets one contiguous range.
  void sizes(uint32_t out_bytes, uint32_t in_bytes) {
    info->output.byte_size = out_bytes;
    info->output.laddr.byte_size = out_bytes;
    info->input.byte_size = in_bytes;
    info->input.laddr.byte_size = in_bytes;
  }
  // Slave i of a direction at physical bit offset/size and, with a map, at
  // logical bit address (the list is kept sorted by address).
  static void slave(PI_DIRECTION &d, uint16_t i, uint16_t bit_offset, uint16_t bits,
                    int logical = -1) {
    d.slave[i] = {bit_offset, bits};
    if (bits) d.has_data[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    if (logical < 0) return;
    PI_LADDR &l = d.laddr;
    l.slave_addr[i] = static_cast<uint16_t>(logical);
    uint32_t at = 0;
    while (at < l.count && l.list[at].addr < logical) ++at;
    std::memmove(&l.list[at + 1], &l.list[at], (l.count - at) * sizeof l.list[0]);
    l.list[at] = {static_cast<uint16_t>(logical), i};
    ++l.count;
  }
  int load() { return __EcatPIBuffResetCompleteInfo(buffs.get(), info.get()); }

  pi_buff &area(uint32_t a) { return buffs->area[a]; }
  int write(uint32_t a, uint32_t offset, const std::vector<uint8_t> &data,
            const uint8_t *mask = nullptr) {
    pi_buff &b = area(a);
    pthread_mutex_lock(b.mutex);
    const int st = b.ops->write(b.context, offset, static_cast<uint32_t>(data.size()), data.data(),
                                mask, &b.info);
    pthread_mutex_unlock(b.mutex);
    return st;
  }
  int read(uint32_t a, uint32_t offset, std::vector<uint8_t> &out) {
    pi_buff &b = area(a);
    pthread_mutex_lock(b.mutex);
    const int st = b.ops->read(b.context, offset, static_cast<uint32_t>(out.size()), out.data(), &b.info);
    pthread_mutex_unlock(b.mutex);
    return st;
  }
  int clear(uint32_t a, uint32_t offset, uint32_t length) {
    pi_buff &b = area(a);
    pthread_mutex_lock(b.mutex);
    const int st = b.ops->clear(b.context, offset, length, &b.info);
    pthread_mutex_unlock(b.mutex);
    return st;
  }
  int transition(uint32_t a) { return _pi_buff_call_transition(&area(a)); }
  // Switches FAST_OUTPUT and SHADOW_INPUT to the cycle (or plain) tables.
  void cycle_access(bool on, uint32_t version) {
    for (uint32_t a : {PI_AREA_FAST_OUTPUT, PI_AREA_SHADOW_INPUT})
      _pi_buff_update_ops(&area(a), pi_buff_ops_select(a, version, on));
  }

  std::unique_ptr<pdo_module> card;
  std::unique_ptr<PI_INFO> info;
  std::vector<uint8_t> shadow_input = std::vector<uint8_t>(PI_HOST_IMAGE_SIZE);
  std::vector<uint8_t> fast = std::vector<uint8_t>(PI_HOST_IMAGE_SIZE);
  std::vector<uint8_t> normal_buff_out = std::vector<uint8_t>(PDO_SLOT_SIZE);
  std::vector<uint8_t> normal_buff_in = std::vector<uint8_t>(PDO_SLOT_SIZE);
  std::vector<uint8_t> normal_cache_out = std::vector<uint8_t>(PI_HOST_IMAGE_SIZE);
  std::vector<uint8_t> normal_cache_in = std::vector<uint8_t>(PI_HOST_IMAGE_SIZE);
  pthread_mutex_t mutex[PI_AREA_COUNT];
  uint32_t timeout_ms = 20000;
  std::unique_ptr<pi_channel_buffs> buffs;
  int init_status = -1;
};

}  // namespace pdo_test
