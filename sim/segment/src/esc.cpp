// A simulated ESC: register memory, AL state machine, SII interface, FMMUs
// and sync managers, as ETG.1000 parts 4 and 6 describe them.
#include "esc.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ravnsim/segment/mailbox.h"
#include "ravnsim/segment/registers.h"
#include "ravnsim/segment/sii.h"

namespace ravnsim::segment::detail {

using namespace reg;
using slaves::AL_BOOT;
using slaves::AL_INIT;
using slaves::AL_OP;
using slaves::AL_PREOP;
using slaves::AL_SAFEOP;

namespace {

// Bits of the event request register. A change of the status register sets its bit, and a master's
// read of that register clears it in after_read().
constexpr uint16_t kEventDlStatus = 0x0004;
constexpr uint16_t kEventAlStatus = 0x0008;

bool known_state(uint8_t s) {
  return s == AL_INIT || s == AL_PREOP || s == AL_BOOT || s == AL_SAFEOP || s == AL_OP;
}

// IP, PI, IB, BI, PS, SP, SI, SO, OS, OP, OI.
bool allowed(uint8_t from, uint8_t to) {
  // Going up takes one step at a time, while going down may skip states; BOOT leads back to INIT
  // alone. A request for the current state is not listed because apply_request() deals with it
  // before asking here.
  switch (from) {
    case AL_INIT: return to == AL_PREOP || to == AL_BOOT;
    case AL_PREOP: return to == AL_INIT || to == AL_SAFEOP;
    case AL_BOOT: return to == AL_INIT;
    case AL_SAFEOP: return to == AL_PREOP || to == AL_INIT || to == AL_OP;
    case AL_OP: return to == AL_SAFEOP || to == AL_PREOP || to == AL_INIT;
    default: return false;
  }
}

// Ranges are half open, so neighbours do not overlap: 4 bytes at 0x0100 end where a range at
// 0x0104 begins.
bool overlaps(uint32_t a, uint32_t a_len, uint32_t b, uint32_t b_len) {
  return a < b + b_len && b < a + a_len;
}

}  // namespace

// Keeps the description and builds the write masks and the default application. The registers stay
// zero until power_up() fills them, and the EEPROM image made here is the master copy that each
// power-up starts from.
esc::esc(const slaves::slave &d)
    : mem_(MEMORY_SIZE, 0),
      ram_end_(RAM_START + d.controller.ram_kib * 1024u),
      config_(d.controller),
      mailbox_(d.mailbox),
      process_data_(d.process_data),
      app_config_(d.application),
      delays_(d.delays),
      eeprom_image_(sii_image(d)),
      dc_(d.dc) {
  // The end of RAM later serves as an end position within the memory vector, so it must not pass
  // the vector's size.
  ram_end_ = std::min<uint32_t>(ram_end_, MEMORY_SIZE);
  build_write_masks();
  // Loopback copies as many output bytes as fit and zeroes the rest: 3 output and 5 input bytes
  // leave the last two inputs at 0.
  if (app_config_.inputs == slaves::input_mode::loopback) {
    app_ = [](application_io &io) {
      std::fill(io.inputs.begin(), io.inputs.end(), uint8_t{0});
      std::copy_n(io.outputs.begin(), std::min(io.outputs.size(), io.inputs.size()),
                  io.inputs.begin());
    };
  } else {
    // Byte i shows the counter plus i, cut to 8 bits, and the counter moves once per run. The
    // lambda holds this, which ties it to the object's address.
    app_ = [this](application_io &io) {
      for (size_t i = 0; i < io.inputs.size(); ++i)
        io.inputs[i] = static_cast<uint8_t>(counter_ + i);
      ++counter_;
    };
  }
}

// A set bit lets a master's write through in store(); the other bits keep their value. The masks
// depend on the configured numbers of FMMUs and sync managers and on the DC width, so they must be
// built after those are known.
void esc::build_write_masks() {
  auto set = [this](uint32_t first, uint32_t count, uint8_t mask) {
    std::fill_n(write_mask_.begin() + first, count, mask);
  };
  set(STATION_ADDRESS, 2, 0xFF);
  set(DL_CONTROL, 1, 0x03);      // forwarding rule, temporary
  set(DL_CONTROL + 1, 1, 0xFF);  // loop settings
  set(DL_CONTROL + 2, 1, 0x07);  // RX FIFO size
  set(DL_CONTROL + 3, 1, 0x01);  // alias enable
  set(0x0108, 2, 0xFF);          // physical read/write offset
  set(AL_CONTROL, 1, 0x3F);
  set(ECAT_EVENT_MASK, 2, 0xFF);
  set(ERROR_COUNTERS, 20, 0xFF);
  set(WD_DIVIDER, 2, 0xFF);
  set(WD_TIME_PDI, 2, 0xFF);
  set(WD_TIME_PD, 2, 0xFF);
  set(WD_COUNTER_PD, 2, 0xFF);
  set(SII_CONFIG, 1, 0x03);
  set(SII_CONTROL, 1, 0x01);
  set(SII_CONTROL + 1, 1, 0x07);
  set(SII_ADDRESS, 4, 0xFF);
  set(SII_DATA, 8, 0xFF);
  // The limit of 16 keeps a larger configured count from spilling into the registers behind the
  // block.
  for (unsigned n = 0; n < std::min<unsigned>(config_.fmmu_count, 16); ++n) {
    set(FMMU0 + 16 * n, 12, 0xFF);
    set(FMMU0 + 16 * n + 12, 1, 0x01);
  }
  // Bytes 5 and 7 of a sync manager stay read-only to the master: they hold the buffer status and
  // the slave's own control bits.
  for (unsigned n = 0; n < std::min<unsigned>(config_.sm_count, 16); ++n) {
    set(SM0 + 8 * n, 5, 0xFF);
    set(SM0 + 8 * n + 6, 1, 0xC3);  // enable, repeat request, latch events
  }
  // The DC block belongs to slaves with DC only. Receive times, system time
  // and difference are the clock's; what a master sets is stored.
  if (config_.dc_width) {
    // With 32-bit clocks the upper halves of the offset and the start time stay read-only.
    const uint32_t wide = config_.dc_width == 64 ? 8 : 4;
    set(DC_OFFSET, wide, 0xFF);
    set(DC_DELAY, 4, 0xFF);
    set(DC_SPEED_START, 2, 0xFF);
    set(DC_FILTER_DEPTH, 2, 0xFF);
    set(DC_CYCLIC_CONTROL, 2, 0xFF);
    set(DC_PULSE_LENGTH, 2, 0xFF);
    set(DC_START_TIME, wide, 0xFF);
    set(DC_SYNC0_CYCLE, 8, 0xFF);
  }
}

// Puts the device back to its state after switching on, including any EEPROM words written since.
// The clock time is taken as given, even if it lies before the old one. The sync manager cache
// needs no reset, as it is checked against the registers at each use.
void esc::power_up(uint64_t time_ns) {
  std::fill(mem_.begin(), mem_.end(), uint8_t{0});
  now_ = time_ns;
  pending_.reset();
  outputs_written_ = false;
  app_outputs_.clear();
  app_inputs_.clear();
  sii_polls_left_ = 0;
  latched_closed_ = {};
  link_ = {};  // the segment wires the ports again
  eeprom_ = eeprom_image_;
  mailbox_reset();

  mem_[TYPE] = config_.type;
  mem_[REVISION] = config_.revision;
  set16(BUILD, config_.build);
  mem_[FMMU_COUNT] = config_.fmmu_count;
  mem_[SM_COUNT] = config_.sm_count;
  mem_[RAM_SIZE] = config_.ram_kib;
  mem_[PORT_DESCRIPTOR] = config_.port_descriptor;
  // The two DC feature bits follow the configured clock width, whatever the description says:
  // width 64 sets both, 32 sets just 0x0004, and 0 clears both.
  uint16_t features = config_.features & ~0x000C;
  if (config_.dc_width) features |= 0x0004;
  if (config_.dc_width == 64) features |= 0x0008;
  set16(FEATURES, features);
  mem_[DL_CONTROL] = 0x01;
  mem_[DL_CONTROL + 2] = 0x07;
  set16(AL_CONTROL, AL_INIT);
  set16(AL_STATUS, AL_INIT);
  set16(WD_DIVIDER, 0x09C2);
  set16(WD_TIME_PDI, 0x03E8);
  set16(WD_TIME_PD, 0x03E8);
  // Reads the EEPROM and updates the DL status, so it has to follow the EEPROM copy and the
  // registers set above.
  load_configuration_area();
  dc_power_up(time_ns);
  history_.push_back({time_ns, 0, AL_INIT, 0});
}

// ---- memory access ----------------------------------------------------------------

esc::sync_manager esc::sm(unsigned n) const {
  // Enabled takes four things: the channel exists, the master switched it on in byte 6, the slave
  // did not switch it off in byte 7, and the length is not zero. The last one lets callers compute
  // start + length - 1 for an enabled channel.
  const uint32_t b = SM0 + 8 * n;
  sync_manager s{get16(b), get16(b + 2), mem_[b + 4], false};
  s.enabled = n < config_.sm_count && (mem_[b + 6] & 0x01) && !(mem_[b + 7] & 0x01) && s.length;
  return s;
}

bool esc::sm_covers(uint32_t a) const {
  const sm_table &sms = sync_managers();
  for (unsigned n = 0; n < sms.count; ++n)
    if (sms.s[n].covers(a)) return true;
  return false;
}

// Decodes the sync managers again only when their raw register bytes differ from those decoded
// last, so no writer has to invalidate anything. The result refers to the cache and changes with a
// later call; code that alters registers while using the table takes a copy.
const esc::sm_table &esc::sync_managers() const {
  const unsigned count = std::min<unsigned>(config_.sm_count, 16);
  const uint8_t *registers = &mem_[SM0];
  if (sm_cache_valid_ && std::memcmp(registers, sm_cache_registers_.data(), 8 * count) == 0) return sm_cache_;
  sm_cache_.count = count;
  for (unsigned n = 0; n < count; ++n) sm_cache_.s[n] = sm(n);
  std::memcpy(sm_cache_registers_.data(), registers, 8 * count);
  sm_cache_valid_ = true;
  return sm_cache_;
}

bool esc::on_sm_registers(uint32_t a) { return a >= SM0 && a < SM0 + 8 * 16; }

bool esc::ecat_may(uint32_t a, bool write) const { return ecat_may(sync_managers(), a, write); }

// Decides for a single byte. Where several sync managers cover the address, all of them must
// agree. The table is passed in so that a datagram's loop need not fetch it for each byte.
bool esc::ecat_may(const sm_table &table, uint32_t a, bool write) const {
  if (a >= MEMORY_SIZE) return false;
  // Every register address answers, implemented or not; RAM ends where it ends.
  if (a >= ram_end_) return false;
  // A sync manager may also lie on registers (digital outputs at 0x0F00).
  for (unsigned n = 0; n < table.count; ++n) {
    const sync_manager &s = table.s[n];
    if (!s.covers(a)) continue;
    // Either area only goes the sync manager's way; a mailbox takes a write
    // while empty and gives a read while full.
    if ((s.buffered() || s.mailbox()) && s.master_writes() != write) return false;
    // A write needs the mailbox empty and a read needs it full, so the full flag must equal
    // !write; anything else is refused.
    if (s.mailbox() && sm_full(n) != !write) return false;
  }
  return true;
}

// Bytes the master may not read come back as 0, and one readable byte is enough for the read to
// count. Side effects follow after the copying, so the master gets the values from before them.
bool esc::ecat_read(uint32_t address, uint8_t *out, size_t length) {
  if (config_.dc_width && overlaps(address, static_cast<uint32_t>(length), DC_SYSTEM_TIME, 8))
    dc_refresh_system_time();
  bool counted = false;
  const sm_table sms = sync_managers();
  for (size_t i = 0; i < length; ++i) {
    const uint32_t a = address + static_cast<uint32_t>(i);
    if (ecat_may(sms, a, false)) {
      out[i] = mem_[a];
      counted = true;
    } else {
      out[i] = 0;
    }
  }
  // The end is computed in 64 bits so that an address near the top of the range does not wrap
  // before it is limited.
  if (counted) after_read(address, static_cast<uint32_t>(std::min<uint64_t>(uint64_t{address} + length, MEMORY_SIZE)));
  return counted;
}

void esc::store(uint32_t a, uint8_t value) { store(sync_managers(), a, value); }

// A register byte takes only its writable bits, unless a sync manager lies on it.
void esc::store(const sm_table &table, uint32_t a, uint8_t value) {
  bool covered = false;
  if (a < RAM_START)
    for (unsigned n = 0; n < table.count && !covered; ++n) covered = table.s[n].covers(a);
  if (a < RAM_START && !covered) {
    // Mixes old and new bits: with mask 0x03, old value 0x40 and written 0xFD the byte becomes
    // 0x41.
    const uint8_t mask = write_mask_[a];
    mem_[a] = static_cast<uint8_t>((mem_[a] & ~mask) | (value & mask));
  } else {
    mem_[a] = value;
  }
}

bool esc::ecat_write(uint32_t address, const uint8_t *in, size_t length) {
  if (length == 0) return false;
  // Saved before the loop because storing overwrites it, and sii_command_written() needs the old
  // status to keep or restore.
  const uint16_t sii_before = get16(SII_CONTROL);
  bool counted = false;
  sm_table sms = sync_managers();
  for (size_t i = 0; i < length; ++i) {
    const uint32_t a = address + static_cast<uint32_t>(i);
    if (!ecat_may(sms, a, true)) continue;
    store(sms, a, in[i]);
    // A datagram can configure a sync manager and run on into its area, so later bytes are judged
    // by the new settings.
    if (on_sm_registers(a)) sms = sync_managers();
    counted = true;
  }
  // A write that was refused everywhere has no side effects either.
  if (!counted) return false;
  const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{address} + length, MEMORY_SIZE));
  auto touched = [&](uint32_t first, uint32_t n) { return overlaps(address, end - address, first, n); };
  // Side effects once the whole datagram is in, so a command sees its own
  // address and data whatever their order in the datagram.
  if (touched(ERROR_COUNTERS, 12)) std::fill_n(&mem_[ERROR_COUNTERS], 12, uint8_t{0});
  // Writing a counter clears it, whatever value was sent. These two clear one by one, while the
  // blocks around them clear as a whole.
  if (touched(0x030C, 1)) mem_[0x030C] = 0;
  if (touched(0x030D, 1)) mem_[0x030D] = 0;
  if (touched(LOST_LINK, 4)) std::fill_n(&mem_[LOST_LINK], 4, uint8_t{0});
  if (touched(WD_COUNTER_PD, 2)) mem_[WD_COUNTER_PD] = mem_[WD_COUNTER_PD + 1] = 0;
  if (touched(DL_CONTROL, 4)) {
    // Writing auto-close (01) to a port reopens it when it has a link.
    for (unsigned p = 0; p < kPorts; ++p)
      if (((mem_[DL_LOOP] >> (2 * p)) & 3) == 1 && link_[p]) latched_closed_[p] = false;
    // New loop settings or a reopened port change which ports count as closed.
    update_dl_status();
  }
  if (touched(SII_CONTROL, 2)) sii_command_written(sii_before);
  if (config_.dc_width) {
    if (touched(DC_RECEIVE_TIME, 1)) dc_latch_receive_times();
    // The written system time: all of it, or its low half.
    const uint32_t wide = config_.dc_width == 64 ? 8 : 4;
    // Tries the full width first, then the low 4 bytes. A datagram that covers just part of either
    // is no compare. The value is taken from the datagram because the register itself is read-only
    // in memory.
    for (const uint32_t width : {wide, 4u}) {
      if (address > DC_SYSTEM_TIME || end < DC_SYSTEM_TIME + width) continue;
      uint64_t received = 0;
      for (uint32_t i = 0; i < width; ++i)
        received |= uint64_t{in[DC_SYSTEM_TIME + i - address]} << (8 * i);
      dc_compare(received, width * 8);
      break;
    }
    if (touched(DC_SPEED_START, 2)) {
      // A new speed counter start restarts the time control loop.
      clock_.rebase(dc_instant());
      // The rates go to zero after the rebase above, so time already passed keeps the old rate.
      // With compared cleared, the next compare sets a new reference and steers nothing.
      clock_.frequency_ppb = clock_.slew_ppb = 0;
      clock_.compared = false;
    }
    if (touched(DC_ACTIVATION, 1)) dc_activation_written();
  }
  // A disabled sync manager forgets its buffer state.
  for (unsigned n = 0; n < std::min<unsigned>(config_.sm_count, 16); ++n)
    if (touched(SM0 + 8 * n, 8) && !sm(n).enabled) set_sm_full(n, false);
  // Recorded here, acted on in tick(). The buffer handling comes last and so sees the sync
  // managers as this datagram left them.
  if (touched(AL_CONTROL, 2)) al_control_written();
  after_write(address, end);
  return true;
}

// Side effects of a read of the bytes from first up to, but without, end. Shared by direct and
// logical reads.
void esc::after_read(uint32_t first, uint32_t end) {
  const sm_table sms = sync_managers();  // a copy: emptying a mailbox moves its status
  for (unsigned n = 0; n < sms.count; ++n) {
    const sync_manager s = sms.s[n];
    // For a mailbox at 0x1080 of 128 bytes the last byte is 0x10FF: a read of the first 64 bytes
    // leaves it full, a read that reaches 0x10FF empties it.
    const uint32_t last = uint32_t{s.start} + s.length - 1;
    // Reading a full read mailbox's last byte empties it.
    if (s.enabled && s.mailbox() && !s.master_writes() && sm_full(n) && first <= last && last < end) {
      const uint32_t stop = std::min(last + 1, ram_end_);
      // The message is kept because the master may ask for it again through the repeat bit;
      // mailbox_step() then puts this copy back.
      mbx_last_read_.assign(mem_.begin() + std::min<uint32_t>(s.start, stop), mem_.begin() + stop);
      set_sm_full(n, false);
      // Counts the reads still to be marked as dropped and uses up one for each mailbox emptied.
      if (mbx_drop_reads_) {
        --mbx_drop_reads_;
        mbx_read_dropped_ = true;
      }
    }
  }
  // Each read that touches the SII control register counts as a poll. The one that reaches zero
  // runs the command but has already copied the busy flag, so the result shows in the next read.
  if (overlaps(first, end - first, SII_CONTROL, 2) && sii_polls_left_ && --sii_polls_left_ == 0)
    sii_execute();
  uint16_t events = get16(ECAT_EVENT_REQUEST);
  if (overlaps(first, end - first, AL_STATUS, 2)) events &= ~kEventAlStatus;
  if (overlaps(first, end - first, DL_STATUS, 2)) events &= ~kEventDlStatus;
  set16(ECAT_EVENT_REQUEST, events);
}

void esc::after_write(uint32_t first, uint32_t end) {
  const sm_table sms = sync_managers();  // a copy: a handover may move the registers
  for (unsigned n = 0; n < sms.count; ++n) {
    const sync_manager s = sms.s[n];
    // A buffer changes hands when its last byte is written.
    const uint32_t last = uint32_t{s.start} + s.length - 1;
    // A write that stops before the last byte changes nothing yet, so a master can fill a buffer
    // in several datagrams and hand it over with the final one.
    if (!s.enabled || !s.master_writes() || first > last || last >= end) continue;
    if (s.buffered()) handover(n);
    else if (s.mailbox()) set_sm_full(n, true);
  }
}

// Takes new process data from the master and restarts the watchdog time. In SAFEOP the data just
// counts as written, which check_transition() may ask for before OP; the application gets its copy
// in OP alone.
void esc::handover(unsigned n) {
  const sync_manager s = sm(n);
  if (n != 2) return;  // the process-data outputs live in SM2
  const uint8_t st = state();
  if (st != AL_SAFEOP && st != AL_OP) return;
  outputs_written_ = true;
  last_output_ns_ = now_;
  mem_[WD_STATUS_PD] = 1;
  if (st == AL_OP)
    app_outputs_.assign(mem_.begin() + s.start,
                        mem_.begin() + std::min<uint32_t>(uint32_t{s.start} + s.length, ram_end_));
}

// The slave's own view of memory, free of sync manager rules and side effects. Addresses past the
// end read 0.
void esc::app_read(uint32_t address, uint8_t *out, size_t length) const {
  for (size_t i = 0; i < length; ++i) {
    const uint64_t a = uint64_t{address} + i;
    out[i] = a < MEMORY_SIZE ? mem_[a] : 0;
  }
}

// Ignores write masks and sets no buffer status, so code that fills a mailbox this way must mark
// it full itself. Bytes past the end are dropped.
void esc::app_write(uint32_t address, const uint8_t *in, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const uint64_t a = uint64_t{address} + i;
    if (a < MEMORY_SIZE) mem_[a] = in[i];
  }
}

uint16_t esc::irq() const { return get16(ECAT_EVENT_REQUEST) & get16(ECAT_EVENT_MASK); }

// ---- FMMUs ----------------------------------------------------------------------------

std::optional<esc::fmmu> esc::active_fmmu(unsigned n) const {
  // Decodes an FMMU into bit addresses, or gives nullopt when it is missing, inactive, of zero
  // length or maps no bit.
  if (n >= config_.fmmu_count) return std::nullopt;
  const uint32_t b = FMMU0 + 16 * n;
  if (!(mem_[b + 12] & 0x01)) return std::nullopt;
  const uint32_t logical = get32(b);
  const uint16_t length = get16(b + 4);
  if (length == 0) return std::nullopt;
  fmmu f;
  // Logical start 0x1000, length 2, bits 0 to 7 give first bit 0x8000 and last bit 0x800F, 16 bits
  // in all. 64 bits are needed because a 32-bit byte address times 8 does not fit in 32.
  f.logical_first_bit = uint64_t{logical} * 8 + (mem_[b + 6] & 7);
  f.logical_last_bit = (uint64_t{logical} + length - 1) * 8 + (mem_[b + 7] & 7);
  // A one-byte mapping whose end bit lies below its start bit is empty.
  if (f.logical_last_bit < f.logical_first_bit) return std::nullopt;
  f.physical_first_bit = uint64_t{get16(b + 8)} * 8 + (mem_[b + 10] & 7);
  f.type = mem_[b + 11];
  return f;
}

// Reading and writing share logical(); the pointer that is not null tells it the direction.
bool esc::logical_read(uint32_t address, uint8_t *data, size_t length) {
  return logical(address, length, nullptr, data);
}

bool esc::logical_write(uint32_t address, const uint8_t *data, size_t length) {
  return logical(address, length, data, nullptr);
}

// Byte offsets, begin and end, of the datagram part that this slave's FMMUs touch, with {0, 0} for
// none. For a datagram at 0x1000 and an FMMU on 0x1004 of length 2 it gives {4, 6}. Bytes between
// two FMMUs are included, and sync manager permissions are not looked at.
std::pair<size_t, size_t> esc::logical_span(uint32_t address, size_t length, bool write) const {
  if (length == 0) return {0, 0};
  const uint64_t first = uint64_t{address} * 8, last = (uint64_t{address} + length) * 8 - 1;
  uint64_t lo = UINT64_MAX, hi = 0;
  for (unsigned n = 0; n < config_.fmmu_count; ++n) {
    const auto f = active_fmmu(n);
    if (!f || !(f->type & (write ? 0x02 : 0x01))) continue;
    const uint64_t a = std::max(first, f->logical_first_bit), b = std::min(last, f->logical_last_bit);
    if (a > b) continue;
    lo = std::min(lo, a);
    hi = std::max(hi, b);
  }
  if (lo > hi) return {0, 0};
  return {static_cast<size_t>((lo - first) / 8), static_cast<size_t>((hi - first) / 8 + 1)};
}

// Moves each bit of the datagram's range that an active FMMU of the direction
// maps: from `in` into memory (write) or from memory into `out` (read). The
// bits go a physical byte at a time: those of one byte share its access
// check and its store, and where the mapping keeps bit positions (the usual
// byte-aligned FMMU) they move as a masked byte.
bool esc::logical(uint32_t address, size_t length, const uint8_t *in, uint8_t *out) {
  const bool write = in != nullptr;
  bool counted = false;
  const uint64_t first = uint64_t{address} * 8, last = (uint64_t{address} + length) * 8 - 1;
  for (unsigned n = 0; n < config_.fmmu_count && length; ++n) {
    const auto f = active_fmmu(n);
    if (!f || !(f->type & (write ? 0x02 : 0x01))) continue;
    const uint64_t lo = std::max(first, f->logical_first_bit), hi = std::min(last, f->logical_last_bit);
    if (lo > hi) continue;
    // Fetched again for each FMMU, since an earlier one may have written sync manager registers.
    sm_table sms = sync_managers();
    // The physical address may lie below the logical one; the unsigned wrap cancels out when a bit
    // address is added. The remainder by 8 stays right too, as 2^64 is a multiple of 8.
    const uint64_t shift = f->physical_first_bit - f->logical_first_bit;  // modulo 2^64
    const bool aligned = shift % 8 == 0;
    uint32_t phys_lo = UINT32_MAX, phys_hi = 0;
    for (uint64_t b = lo; b <= hi;) {
      const uint64_t pb = b + shift;
      const uint64_t pa = pb / 8;
      // The run of bits of [b, hi] that lands in physical byte pa.
      const uint64_t run_end = std::min(hi, b + (7 - pb % 8));
      const unsigned bits = static_cast<unsigned>(run_end - b + 1);
      // A refused byte is skipped and the rest of the mapping still goes on. The size test comes
      // first because the address is then cut to 32 bits.
      if (pa >= MEMORY_SIZE || !ecat_may(sms, static_cast<uint32_t>(pa), write)) {
        b = run_end + 1;
        continue;
      }
      const uint32_t a = static_cast<uint32_t>(pa);
      if (aligned) {
        // Datagram byte (b - first) / 8 and memory byte pa hold the run at the
        // same bit positions.
        const size_t at = (b - first) / 8;
        // Three bits from bit 5 give 0xE0, a whole byte gives 0xFF.
        const uint8_t mask = static_cast<uint8_t>(((1u << bits) - 1) << (pb % 8));
        if (write) {
          // Unmapped bits are filled from memory so that storing the whole byte leaves them as
          // they were.
          store(sms, a, static_cast<uint8_t>((mem_[a] & ~mask) | (in[at] & mask)));
        } else {
          // Bits this FMMU does not map stay as they came in the datagram, where another FMMU or
          // slave may have put them.
          out[at] = static_cast<uint8_t>((out[at] & ~mask) | (mem_[a] & mask));
        }
      } else {
        // The bits are collected here and stored once, so a byte written across two datagram bytes
        // changes in a single step.
        uint8_t value = mem_[a];
        for (uint64_t k = b; k <= run_end; ++k) {
          const size_t at = (k - first) / 8;
          const unsigned db = (k - first) % 8, pbit = (k + shift) % 8;
          if (write) {
            const uint8_t bit = (in[at] >> db) & 1;
            value = static_cast<uint8_t>((value & ~(1u << pbit)) | (bit << pbit));
          } else {
            const uint8_t bit = (mem_[a] >> pbit) & 1;
            out[at] = static_cast<uint8_t>((out[at] & ~(1u << db)) | (bit << db));
          }
        }
        if (write) store(sms, a, value);
      }
      if (write && on_sm_registers(a)) sms = sync_managers();
      // Collects the span of bytes moved, so that side effects run once per FMMU and a buffer
      // changes hands after all its bytes are in.
      phys_lo = std::min(phys_lo, a);
      phys_hi = std::max(phys_hi, a);
      counted = true;
      b = run_end + 1;
    }
    if (phys_lo > phys_hi) continue;
    if (write) after_write(phys_lo, phys_hi + 1);
    else after_read(phys_lo, phys_hi + 1);
  }
  return counted;
}

// ---- AL state machine -------------------------------------------------------------

void esc::al_control_written() {
  // The application sees the request when it next runs (after its delay).
  pending_ = pending_request{get16(AL_CONTROL), now_, seq_};
}

// One turn of the slave's own side. The state change comes first, so watchdog, mailbox and
// application already work in the new state. Time never runs backwards here, even if an older time
// is passed.
void esc::tick(uint64_t time_ns, uint64_t seq, const mailbox_dispatch &dispatch) {
  now_ = std::max(now_, time_ns);
  seq_ = seq;
  // A request keeps the sequence number of the tick before it: one written after tick 7 is served
  // at tick 8 at the earliest, and not before its delay is over. A newer request replaces it and
  // starts the delay again.
  if (pending_ && seq > pending_->seq &&
      now_ >= pending_->time_ns + app_config_.transition_delay_ns) {
    const uint16_t control = pending_->value;
    pending_.reset();
    apply_request(control);
  }
  watchdog();
  mailbox_step(dispatch);
  run_application();
}

// Writes status and code and does what goes with a state change. On an error, st is the state the
// slave stays in or falls back to, and requested serves the history alone.
void esc::set_state(uint8_t st, uint16_t code, bool error, uint8_t requested) {
  const uint8_t from = state();
  uint16_t status = st;
  if (error) status |= AL_ERROR;
  const uint16_t before = get16(AL_STATUS);
  set16(AL_STATUS, status);
  set16(AL_STATUS_CODE, code);
  // The event is raised for a changed status word, not for a repeated request that alters nothing.
  if (status != before) set16(ECAT_EVENT_REQUEST, get16(ECAT_EVENT_REQUEST) | kEventAlStatus);
  if (error) {
    history_.push_back({now_, from, requested, code});
  } else if (st != from) {
    history_.push_back({now_, from, st, 0});
  }
  // Outside OP the outputs read as zero; the buffer keeps its size.
  if (st != AL_OP) app_outputs_.assign(app_outputs_.size(), 0);
  // Queued replies and counters do not outlive a return to INIT.
  if (st == AL_INIT && from != AL_INIT) mailbox_reset();
  // After a drop below SAFEOP the master must write outputs afresh before they count again.
  if (st != AL_SAFEOP && st != AL_OP) outputs_written_ = false;
}

void esc::apply_request(uint16_t control) {
  const uint8_t current = state();
  const uint8_t requested = control & 0x0F;
  const bool ack = control & AL_ERROR;
  const uint16_t status = get16(AL_STATUS);
  // With the error indicated, only an acknowledged request counts.
  if ((status & AL_ERROR) && !ack) return;
  // Asking for the current state is how an error is acknowledged without moving: status and code
  // are written anew without it.
  if (requested == current) {
    set_state(current, 0, false, requested);
  } else if (const uint16_t code = check_transition(current, requested)) {
    set_state(current, code, true, requested);
    return;
  } else {
    set_state(requested, 0, false, requested);
  }
  // The identification is returned in the status code register, which set_state() has just
  // cleared. A refused request has returned above, so its error code is not overwritten.
  if (control & AL_ID) {
    set16(AL_STATUS_CODE, app_config_.identification);
    set16(AL_STATUS, get16(AL_STATUS) | AL_ID);
  }
}

// Returns 0 when the change may happen, else the AL status code. The order of the tests decides
// which code the master sees when several conditions fail.
uint16_t esc::check_transition(uint8_t from, uint8_t to) const {
  if (!known_state(to)) return AL_CODE_UNKNOWN_STATE;
  // The second word of the mailbox block is the receive size; zero means the device has no
  // bootstrap mailbox.
  const bool bootstrap = sii_word(eeprom_, sii::BOOT_MAILBOX + 1) != 0;
  if (to == AL_BOOT && from == AL_INIT && !bootstrap) return AL_CODE_NO_BOOTSTRAP;
  if (!allowed(from, to)) return AL_CODE_INVALID_STATE_CHANGE;
  // The configured refusal comes after the state rules but before the setup checks, so it shows
  // even if the sync managers are wrong as well.
  if (app_config_.refuse_code && app_config_.refuse_from == from && app_config_.refuse_to == to)
    return app_config_.refuse_code;
  if (from == AL_INIT && to == AL_PREOP)
    if (const uint16_t c = check_mailbox(0, sii::STD_MAILBOX)) return c;
  // Whatever is wrong with the mailbox setup, BOOT reports its own code.
  if (from == AL_INIT && to == AL_BOOT)
    if (check_mailbox(0, sii::BOOT_MAILBOX)) return AL_CODE_INVALID_BOOT_MAILBOX;
  if (from == AL_PREOP && to == AL_SAFEOP) {
    if (const uint16_t c = check_dc_sync()) return c;
    if (const uint16_t c = check_process_sm(2, process_data_.outputs, AL_CODE_INVALID_OUTPUTS))
      return c;
    if (const uint16_t c = check_process_sm(3, process_data_.inputs, AL_CODE_INVALID_INPUTS))
      return c;
  }
  if (from == AL_SAFEOP && to == AL_OP && app_config_.op_needs_outputs &&
      process_data_.outputs.size && !outputs_written_)
    return AL_CODE_NO_VALID_OUTPUTS;
  return 0;
}

// SM0 receives (master writes, mailbox mode), SM1 sends; both as the SII says.
uint16_t esc::check_mailbox(unsigned first, uint16_t word) const {
  // Four words in a row: receive start and size, send start and size. They come from the current
  // EEPROM contents, so a word the master has rewritten counts at the next check.
  const uint16_t recv_start = sii_word(eeprom_, word), recv_size = sii_word(eeprom_, word + 1);
  const uint16_t send_start = sii_word(eeprom_, word + 2), send_size = sii_word(eeprom_, word + 3);
  if (recv_size == 0 || recv_size == 0xFFFF) return 0;  // no mailbox
  const sync_manager out = sm(first), in = sm(first + 1);
  // The low four control bits must be 0x06 for a mailbox the master writes and 0x02 for one it
  // reads; the higher bits are free.
  const bool ok = out.enabled && out.start == recv_start && out.length == recv_size &&
                  (out.control & 0x0F) == 0x06 && in.enabled && in.start == send_start &&
                  in.length == send_size && (in.control & 0x0F) == 0x02;
  return ok ? 0 : AL_CODE_INVALID_MAILBOX;
}

uint16_t esc::check_process_sm(unsigned n, const slaves::sm_expectation &want,
                               uint16_t code) const {
  // A size of zero means the slave has no data in this direction and asks for no setup.
  if (want.size == 0) return 0;
  const sync_manager s = sm(n);
  if (!s.buffered()) return AL_CODE_INVALID_SM;
  const bool outputs = n == 2;
  if (!s.enabled || s.start != want.start || s.length != want.size || s.master_writes() != outputs)
    return code;
  // An active FMMU of the right direction must map the area.
  for (unsigned f = 0; f < config_.fmmu_count; ++f) {
    const auto m = active_fmmu(f);
    if (!m || !(m->type & (outputs ? 0x02 : 0x01))) continue;
    const uint64_t bits = m->logical_last_bit - m->logical_first_bit + 1;
    const uint64_t phys_first = m->physical_first_bit / 8;
    // Rounds up to whole bytes: 12 bits from 0x1800 end at 0x1802. One FMMU that overlaps the area
    // is enough; it need not cover all of it.
    const uint64_t phys_end = (m->physical_first_bit + bits + 7) / 8;
    if (phys_first < uint64_t{s.start} + s.length && s.start < phys_end) return 0;
  }
  return code;
}

void esc::watchdog() {
  // The flag is used up here even when the slave is not in OP, so a forced expiry does not wait
  // for a later OP. It replaces just the time test; the conditions below still apply.
  const bool forced = std::exchange(watchdog_expiry_, false);
  if (state() != AL_OP) return;
  const sync_manager s = sm(2);
  if (!s.enabled || !(s.control & 0x40)) return;
  const uint64_t units = get16(WD_TIME_PD);
  if (units == 0) return;
  // In nanoseconds. The power-up values give (2498 + 2) * 40 = 100000 ns per unit, and 1000 units
  // make 100 ms.
  const uint64_t limit = (uint64_t{get16(WD_DIVIDER)} + 2) * 40 * units;
  if (!forced && now_ - last_output_ns_ <= limit) return;
  mem_[WD_STATUS_PD] = 0;
  // The counter stops at 0xFF instead of wrapping to 0.
  if (mem_[WD_COUNTER_PD] < 0xFF) ++mem_[WD_COUNTER_PD];
  set_state(AL_SAFEOP, AL_CODE_SM_WATCHDOG, true, AL_SAFEOP);
}

void esc::run_application() {
  const uint8_t st = state();
  if (st != AL_SAFEOP && st != AL_OP) return;
  const sync_manager out = sm(2), in = sm(3);
  // Keeps the outputs already there and adds zeros if the area has grown. Without an enabled SM2
  // the application sees none.
  app_outputs_.resize(out.enabled ? out.length : 0);
  // Without a usable input area the application does not run at all.
  if (!in.enabled || !in.buffered() || in.master_writes()) return;
  app_inputs_.resize(in.length);
  application_io io{st, now_, app_outputs_, app_inputs_};
  if (app_) app_(io);
  // The application's own buffer may have been resized; keep to the area.
  const size_t n = std::min<size_t>(app_inputs_.size(), in.length);
  // Cut to the RAM that exists; an area starting beyond it gets no bytes.
  app_write(in.start, app_inputs_.data(), std::min<size_t>(n, ram_end_ > in.start ? ram_end_ - in.start : 0));
}

// ---- mailbox ------------------------------------------------------------------------

void esc::set_sm_full(unsigned n, bool full) {
  mem_[SM_STATUS(n)] = static_cast<uint8_t>((mem_[SM_STATUS(n)] & ~0x08) | (full ? 0x08 : 0));
}

void esc::mailbox_reset() {
  // With the last counter at 0 the next request is accepted whatever its counter, and the first
  // reply goes out with counter 1.
  mbx_replies_.clear();
  mbx_last_read_.clear();
  mbx_last_counter_ = 0;
  mbx_counter_ = 0;
  mbx_read_dropped_ = false;
}

// The application's turn at the mailbox: it takes a full SM0, answers a
// repeat request, and moves the next reply into an empty SM1.
void esc::mailbox_step(const mailbox_dispatch &dispatch) {
  // The incoming message is handled before SM1 is served, so a reply that is ready at once can go
  // out in the same step.
  const uint8_t st = state();
  if (st == AL_INIT) return;
  const sync_manager out = sm(0), in = sm(1);
  const bool have_out = out.enabled && out.mailbox() && out.master_writes();
  const bool have_in = in.enabled && in.mailbox() && !in.master_writes();
  if (have_out && sm_full(0) && !mbx_keep_full_) {
    const uint32_t end = std::min<uint32_t>(uint32_t{out.start} + out.length, ram_end_);
    std::vector<uint8_t> message(mem_.begin() + std::min<uint32_t>(out.start, end), mem_.begin() + end);
    // SM0 is freed before the request is handled, as the message is already copied, so the master
    // can write the next one.
    set_sm_full(0, false);
    mailbox_request(std::move(message), dispatch);
  }
  if (!have_in) return;
  const uint32_t activate = SM0 + 8 + 6, pdi = SM0 + 8 + 7;
  // The master flips its repeat bit in byte 6 and the slave answers by making the bit in byte 7
  // equal. As long as the two differ, a repeat is due.
  if ((mem_[activate] ^ mem_[pdi]) & 0x02) {
    // The master lost the last reply: it goes back in, ahead of a newer one.
    if (!mbx_last_read_.empty()) {
      // SM1 already holds a newer reply that the master has not read. It goes back to the front of
      // the queue, else the repeated one would overwrite it.
      if (sm_full(1)) {
        const uint32_t end = std::min<uint32_t>(uint32_t{in.start} + in.length, ram_end_);
        mbx_replies_.push_front(std::vector<uint8_t>(mem_.begin() + std::min<uint32_t>(in.start, end), mem_.begin() + end));
      }
      put_into_sm1(mbx_last_read_);
    }
    // Acknowledged even if there was nothing to repeat, else the request would stay open at each
    // step.
    mem_[pdi] = static_cast<uint8_t>((mem_[pdi] & ~0x02) | (mem_[activate] & 0x02));
  }
  // A repeat has just filled SM1, so the queue waits until the master reads it. The hold flag
  // stops queued replies but not repeats.
  if (!sm_full(1) && !mbx_hold_ && !mbx_replies_.empty()) {
    put_into_sm1(mbx_replies_.front());
    mbx_replies_.pop_front();
  }
}

void esc::put_into_sm1(const std::vector<uint8_t> &message) {
  const sync_manager in = sm(1);
  const uint32_t end = std::min<uint32_t>(uint32_t{in.start} + in.length, ram_end_);
  // The area behind a short message is zeroed so that no bytes of an older one remain, and a
  // message longer than the area is cut. The full flag comes after the data.
  for (uint32_t a = in.start, i = 0; a < end; ++a, ++i) mem_[a] = i < message.size() ? message[i] : 0;
  set_sm_full(1, true);
}

void esc::mailbox_request(std::vector<uint8_t> message, const mailbox_dispatch &dispatch) {
  if (message.size() < mailbox::HEADER) {
    queue_reply(mailbox::error_reply(mailbox::ERR_SIZE_TOO_SHORT));
    return;
  }
  // The length field counts the bytes behind the header, low byte first. The message is then cut
  // to it, since it was copied with the unused rest of SM0.
  const size_t length = message[0] | message[1] << 8;
  if (mailbox::HEADER + length > message.size()) {
    queue_reply(mailbox::error_reply(mailbox::ERR_INVALID_SIZE));
    return;
  }
  message.resize(mailbox::HEADER + length);
  // A counter equal to the last one is the master repeating a write it could
  // not see acknowledged; 0 asks for no such check.
  const uint8_t counter = mailbox::counter_of(message);
  // Dropped without a reply, because the first copy has been handled already.
  if (counter != 0 && counter == mbx_last_counter_) return;
  mbx_last_counter_ = counter;
  const uint8_t type = mailbox::type_of(message);
  if (type == mailbox::TYPE_ERROR) {
    queue_reply(mailbox::error_reply(mailbox::ERR_INVALID_HEADER));
    return;
  }
  std::vector<std::vector<uint8_t>> replies;
  // An empty dispatcher and one that returns false both mean that the protocol is not served. One
  // that returns true without replies leaves the master without an answer.
  if (!dispatch || !dispatch(message, replies)) {
    queue_reply(mailbox::error_reply(mailbox::ERR_UNSUPPORTED_PROTOCOL));
    return;
  }
  for (auto &r : replies) queue_fitting_reply(std::move(r));
}

// Measured against SM1 as it is set now. A reply too short or too long is replaced by an error
// reply, so the master still gets an answer.
void esc::queue_fitting_reply(std::vector<uint8_t> reply) {
  const bool fits = reply.size() >= mailbox::HEADER && reply.size() <= sm(1).length;
  queue_reply(fits ? std::move(reply) : mailbox::error_reply(mailbox::ERR_NO_MORE_MEMORY));
}

bool esc::redeliver_mailbox_reply() {
  if (state() == AL_INIT || mbx_last_read_.empty()) return false;
  // Goes ahead of waiting replies and past queue_reply(), which would give it a new counter.
  mbx_replies_.push_front(mbx_last_read_);  // as read: its counter stays
  return true;
}

bool esc::push_mailbox_reply(std::vector<uint8_t> reply) {
  // The length is tested first because a message without a full header cannot take a counter.
  if (state() == AL_INIT || reply.size() < mailbox::HEADER) return false;
  queue_fitting_reply(std::move(reply));
  return true;
}

void esc::queue_reply(std::vector<uint8_t> reply) {
  mbx_counter_ = static_cast<uint8_t>(mbx_counter_ % 7 + 1);  // 1 to 7; 0 is reserved
  // The counter sits in bits 4 to 6 of byte 5: type 2 with counter 3 gives 0x32. After 7 the count
  // goes back to 1.
  reply[5] = static_cast<uint8_t>((reply[5] & 0x8F) | mbx_counter_ << 4);
  mbx_replies_.push_back(std::move(reply));
}

// ---- SII ----------------------------------------------------------------------------

void esc::set_sii_ownership(bool offered, bool held) {
  // Bit 0 of these registers says that the master offers the EEPROM and that the application holds
  // it. When both are set, sii_command_written() refuses the master's commands.
  mem_[SII_CONFIG] = static_cast<uint8_t>((mem_[SII_CONFIG] & ~1) | (offered ? 1 : 0));
  mem_[SII_PDI_ACCESS] = static_cast<uint8_t>((mem_[SII_PDI_ACCESS] & ~1) | (held ? 1 : 0));
}

void esc::load_configuration_area() {
  // With a bad checksum the PDI control and the station alias keep their present values, and error
  // bits are set instead.
  const bool ok = sii_checksum_ok(eeprom_);
  uint16_t control = get16(SII_CONTROL) & ~(SII_CHECKSUM_ERROR | SII_DEVICE_INFO_ERROR | SII_READ_8);
  if (config_.sii_read_bytes == 8) control |= SII_READ_8;
  if (ok) {
    set16(PDI_CONTROL, sii_word(eeprom_, sii::PDI_CONTROL));
    set16(STATION_ALIAS, sii_word(eeprom_, sii::ALIAS));
  } else {
    control |= SII_CHECKSUM_ERROR | SII_DEVICE_INFO_ERROR;
  }
  set16(SII_CONTROL, control | (sii_injected_ & SII_DEVICE_INFO_ERROR));
  // The DL status depends on the checksum bit just written.
  update_dl_status();
}

// The master's bytes are already in the register, so the proper status is rebuilt from the
// previous value. From the written one just the command and the write enable bit are used.
void esc::sii_command_written(uint16_t previous) {
  const uint16_t written = get16(SII_CONTROL);
  const bool held = sii_offered() && sii_held();
  // A busy interface, or one the application holds, takes no command.
  if ((previous & SII_BUSY) || held) {
    set16(SII_CONTROL, previous);
    return;
  }
  const uint16_t cmd = written & SII_CMD_MASK;
  uint16_t status = (previous & ~(SII_CMD_MASK | SII_WRITE_ENABLE | SII_ACK_ERROR |
                                  SII_WRITE_ENABLE_ERROR | SII_DEVICE_INFO_ERROR)) |
                    (written & SII_WRITE_ENABLE);
  if ((previous & SII_CHECKSUM_ERROR) || (sii_injected_ & SII_DEVICE_INFO_ERROR))
    status |= SII_DEVICE_INFO_ERROR;
  // Writing no command clears the errors of the last one, as they were left out of the status
  // above.
  if (cmd == 0) {
    set16(SII_CONTROL, status);
    return;
  }
  if (cmd == SII_CMD_WRITE && !(written & SII_WRITE_ENABLE)) {
    set16(SII_CONTROL, status | SII_WRITE_ENABLE_ERROR);
    return;
  }
  // Compared as a whole, so two command bits at once are refused as well.
  if (cmd != SII_CMD_READ && cmd != SII_CMD_WRITE && cmd != SII_CMD_RELOAD) {
    set16(SII_CONTROL, status | SII_ACK_ERROR);
    return;
  }
  set16(SII_CONTROL, status | cmd | SII_BUSY);
  // With zero polls the command runs within the write, and the master never sees it busy.
  sii_polls_left_ = sii_busy_polls_;
  if (sii_polls_left_ == 0) sii_execute();
}

void esc::sii_execute() {
  uint16_t control = get16(SII_CONTROL);
  const uint16_t cmd = control & SII_CMD_MASK;
  control &= ~(SII_CMD_MASK | SII_BUSY);
  // An injected acknowledge error ends the command before any data moves.
  if (sii_injected_ & SII_ACK_ERROR) {
    set16(SII_CONTROL, control | sii_injected_);
    return;
  }
  const uint32_t word = get32(SII_ADDRESS);
  if (cmd == SII_CMD_READ) {
    const unsigned bytes = config_.sii_read_bytes == 8 ? 8 : 4;
    for (unsigned i = 0; i < bytes; ++i) {
      // The address counts words: word 0x40 is byte 0x80. Bytes past the end of the EEPROM read as
      // 0xFF.
      const uint64_t at = uint64_t{word} * 2 + i;
      mem_[SII_DATA + i] = at < eeprom_.size() ? eeprom_[at] : 0xFF;
    }
  } else if (cmd == SII_CMD_WRITE) {
    control &= ~SII_WRITE_ENABLE;  // self-clearing
    const uint64_t at = uint64_t{word} * 2;
    // One word is written per command, whatever the read width.
    if (at + 1 < eeprom_.size()) {
      eeprom_[at] = mem_[SII_DATA];
      eeprom_[at + 1] = mem_[SII_DATA + 1];
    } else {
      control |= SII_ACK_ERROR;  // no such word: the EEPROM does not acknowledge
    }
  }
  set16(SII_CONTROL, control | (sii_injected_ & SII_DEVICE_INFO_ERROR));
  // Comes after the control register is stored, because loading reads that register and changes
  // its error bits.
  if (cmd == SII_CMD_RELOAD) load_configuration_area();
}

// ---- ports and DL status ------------------------------------------------------------

bool esc::port_implemented(unsigned p) const { return ((config_.port_descriptor >> (2 * p)) & 3) >= 2; }

// Each port has two bits in the loop register: 0x04 puts port 1 on auto-close and leaves the
// others on auto. An auto-close port stays closed after its link returns until the master writes
// the register or a frame arrives there.
bool esc::port_closed(unsigned p) const {
  if (!port_implemented(p)) return true;
  switch ((mem_[DL_LOOP] >> (2 * p)) & 3) {
    case 0: return !link_[p];                        // auto
    case 1: return !link_[p] || latched_closed_[p];  // auto-close
    case 2: return false;                            // open
    default: return true;                            // closed
  }
}

void esc::set_link(unsigned p, bool up) {
  if (p >= kPorts || !port_implemented(p)) return;
  // A lost link counts when it was up before, and the counter stops at 0xFF. The latch is set in
  // any loop mode but matters to auto-close alone.
  if (link_[p] && !up && mem_[LOST_LINK + p] < 0xFF) ++mem_[LOST_LINK + p];
  if (!up) latched_closed_[p] = true;
  link_[p] = up;
  update_dl_status();
}

void esc::frame_arrived(unsigned p) {
  if (p < kPorts && latched_closed_[p] && link_[p]) {
    latched_closed_[p] = false;
    update_dl_status();
  }
}

void esc::update_dl_status() {
  uint16_t st = 0;
  if (!(get16(SII_CONTROL) & SII_CHECKSUM_ERROR)) st |= DL_PDI_OPERATIONAL | DL_PDI_WATCHDOG;
  for (unsigned p = 0; p < kPorts; ++p) {
    if (!port_implemented(p)) continue;
    if (link_[p]) st |= dl_link(p) | dl_communication(p);
    if (port_closed(p)) st |= dl_loop_closed(p);
  }
  // Compared before the new value is stored, so that just a real change raises the event.
  if (st != get16(DL_STATUS)) set16(ECAT_EVENT_REQUEST, get16(ECAT_EVENT_REQUEST) | kEventDlStatus);
  set16(DL_STATUS, st);
}

// ---- distributed clocks -------------------------------------------------------------

namespace {

constexpr int64_t kBillion = 1000000000;
// Bounds of the time control loop: the learned rate and the whole correction.
constexpr int64_t kMaxFrequencyPpb = 500000;
// In parts per billion: the learned rate stays within 0.05 percent and the whole correction within
// 0.1 percent.
constexpr int64_t kMaxCorrectionPpb = 1000000;

// Rounds towards minus infinity for a positive divisor and leaves a remainder from 0 to d - 1: -7
// by 3 gives -3 and remainder 2. A clock running slow thus keeps a fraction that is not negative.
int64_t floor_div(__int128 n, int64_t d, int64_t *remainder) {
  __int128 q = n / d, r = n % d;
  if (r < 0) {
    q -= 1;
    r += d;
  }
  *remainder = static_cast<int64_t>(r);
  return static_cast<int64_t>(q);
}

uint64_t get_le(const std::vector<uint8_t> &mem, uint32_t at, unsigned bytes) {
  uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= uint64_t{mem[at + i]} << (8 * i);
  return v;
}

void put_le(std::vector<uint8_t> &mem, uint32_t at, uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) mem[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Local time is the base, the time passed since, and the gain from the rate: 1 s at 50 ppb adds 50
// ns. The product needs 128 bits, as a long time multiplied by the rate exceeds 64.
uint64_t esc::dc_clock::local_at(uint64_t t) const {
  const int64_t dt = static_cast<int64_t>(t - base);
  int64_t rest;
  const int64_t extra = floor_div(static_cast<__int128>(dt) * rate_ppb() + fraction, kBillion, &rest);
  return local_base + static_cast<uint64_t>(dt) + static_cast<uint64_t>(extra);
}

// Moves the base to t without a jump in local time. It must run before a rate changes, or the new
// rate would also apply to the time already passed. The kept fraction stops repeated calls from
// losing parts of a nanosecond.
void esc::dc_clock::rebase(uint64_t t) {
  const int64_t dt = static_cast<int64_t>(t - base);
  int64_t rest;
  const int64_t extra = floor_div(static_cast<__int128>(dt) * rate_ppb() + fraction, kBillion, &rest);
  local_base += static_cast<uint64_t>(dt) + static_cast<uint64_t>(extra);
  fraction = rest;
  base = t;
}

// The registers must be zero already, which power_up() sees to before calling this.
void esc::dc_power_up(uint64_t time_ns) {
  clock_ = dc_clock{};
  clock_.base = time_ns;
  clock_.local_base = dc_.start_ns;
  clock_.drift_ppb = dc_.drift_ppb;
  sync_armed_ = false;
  if (!config_.dc_width) return;
  set16(DC_SPEED_START, 0x1000);
  mem_[DC_FILTER_DEPTH] = 0x04;
  mem_[DC_FILTER_DEPTH + 1] = 0x0C;
}

uint64_t esc::system_time(uint64_t t) const {
  const unsigned bytes = config_.dc_width == 64 ? 8 : 4;
  const uint64_t sum = clock_.local_at(t) + get_le(mem_, DC_OFFSET, bytes);
  // A 32-bit clock wraps, so the sum is cut to its low half.
  return bytes == 8 ? sum : static_cast<uint32_t>(sum);
}

void esc::dc_refresh_system_time() {
  put_le(mem_, DC_SYSTEM_TIME, system_time(dc_instant()), 8);
}

void esc::dc_latch_receive_times() {
  frame_instants at;
  // Without known frame times, port 0 and the processing unit get the present time. Ports without
  // a time keep the value latched before.
  if (frame_) at = *frame_;
  else at.port[0] = at.processing = now_;
  for (unsigned p = 0; p < kPorts; ++p)
    if (at.port[p]) put_le(mem_, DC_RECEIVE_TIME + 4 * p, clock_.local_at(*at.port[p]), 4);
  put_le(mem_, DC_PROCESSING_TIME, clock_.local_at(at.processing), config_.dc_width == 64 ? 8 : 4);
}

// The received time plus this slave's delay against its own system time; the
// difference goes to 0x092C and steers the clock's rate (a bounded PI loop
// whose gains follow the time between compares).
void esc::dc_compare(uint64_t received, unsigned width) {
  const uint64_t t = dc_instant();
  const uint64_t target = received + get32(DC_DELAY), own = system_time(t);
  // The difference is taken as signed in the clock's width, so a wrap between the two does no
  // harm: target 0x00000010 against 0xFFFFFFF0 gives 32.
  const int64_t diff = width == 64 ? static_cast<int64_t>(target - own)
                                   : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(target - own)));
  const uint64_t magnitude = static_cast<uint64_t>(diff < 0 ? -diff : diff);
  uint32_t shown = static_cast<uint32_t>(std::min<uint64_t>(magnitude, 0x7FFFFFFF));
  // The register holds a magnitude with a sign in bit 31, not two's complement. The bit is set
  // when this slave's clock is behind.
  if (diff > 0) shown |= 0x80000000u;
  put_le(mem_, DC_DIFFERENCE, shown, 4);

  const uint64_t local = clock_.local_at(t);
  const bool first = !clock_.compared;
  const uint64_t since = local - clock_.last_compare;
  clock_.compared = true;
  clock_.last_compare = local;
  // The first compare has no earlier one to measure a time span from, and a span of zero cannot be
  // divided by.
  if (first || since == 0) return;
  const int64_t error = std::clamp<int64_t>(diff, -kBillion, kBillion);
  const int64_t span = static_cast<int64_t>(std::min<uint64_t>(since, uint64_t{kBillion}));
  // An error of 100 ns over 1 ms is 100000 ppb: 6250 of it go to the learned rate and 25000 to the
  // passing correction. Spans above one second count as one second.
  const int64_t per_ns = static_cast<int64_t>(static_cast<__int128>(error) * kBillion / span);
  clock_.rebase(t);
  clock_.frequency_ppb = std::clamp<int64_t>(clock_.frequency_ppb + per_ns / 16, -kMaxFrequencyPpb, kMaxFrequencyPpb);
  // Bounded so that both rates together stay within the limit: with a learned rate of 500000 the
  // correction may run from -1500000 to 500000.
  clock_.slew_ppb = std::clamp<int64_t>(per_ns / 4, -kMaxCorrectionPpb - clock_.frequency_ppb,
                                        kMaxCorrectionPpb - clock_.frequency_ppb);
}

// Cyclic operation with SYNC0 counts as activated only when the start time
// lies ahead of the system time: a past start time never comes.
void esc::dc_activation_written() {
  const uint8_t act = mem_[DC_ACTIVATION];
  if ((act & 0x03) != 0x03) {
    sync_armed_ = false;
    return;
  }
  const unsigned bytes = config_.dc_width == 64 ? 8 : 4;
  // The signed difference below keeps the order right across a wrap of the clock. A start time
  // equal to now is too late.
  const uint64_t start = get_le(mem_, DC_START_TIME, bytes), now = system_time(dc_instant());
  sync_armed_ = bytes == 8 ? static_cast<int64_t>(start - now) > 0
                           : static_cast<int32_t>(static_cast<uint32_t>(start - now)) > 0;
}

uint16_t esc::check_dc_sync() const {
  if (!config_.dc_width || !dc_.needs_sync) return 0;
  // Arming was decided when the activation was written, while the activation bits and the cycle
  // time are read now, so a cycle set after activation counts too.
  const bool ok = sync_armed_ && (mem_[DC_ACTIVATION] & 0x03) == 0x03 && get32(DC_SYNC0_CYCLE) != 0;
  return ok ? 0 : AL_CODE_INVALID_DC_SYNC;
}

}  // namespace ravnsim::segment::detail
