// Board side of the card stand-in: board mailbox commands, heartbeat and the
// board reset request.
#include "ravnsim/board_side.h"
#include "ravnsim/card_log.h"

#include <ravn/layout/board_io.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

namespace ravnsim::card {

namespace {

// Flash content is kept in pieces of this size, allocated when first stored to. flash_read and
// flash_store split a request at its multiples.
constexpr uint32_t kFlashPage = 4096;
using flash_page = std::array<uint8_t, kFlashPage>;

// Copies with memcpy because an argument may sit at an offset that is not aligned for T. False
// when the payload ends before offset + sizeof(T); *out is then untouched, so handlers test the
// result before using the value.
template <typename T>
bool arg_at(const request &req, size_t offset, T *out) {
  if (req.payload.size() < offset + sizeof(T))
    return false;
  std::memcpy(out, req.payload.data() + offset, sizeof(T));
  return true;
}

// The offset is in bytes and must be a multiple of four, since callers wrap the word in an
// atomic_ref. The host sees the same memory, hence the atomics.
uint32_t *bar2_word(board_files &f, uint32_t offset) {
  return reinterpret_cast<uint32_t *>(f.bar(2) + offset);
}

// Copies at most cap - 1 bytes and writes no terminator: the field must already be zero, and the
// last byte left over ends the text. With cap 32, a 40-character text is cut to 31 bytes and byte
// 32 stays zero.
void put_text(std::vector<uint8_t> &rec, size_t at, size_t cap, const char *text, size_t len) {
  const size_t n = std::min(strnlen(text, len), cap - 1);
  std::memcpy(rec.data() + at, text, n);
}

// Builds the record from the board's configuration block, so the block must be filled in before
// install runs. The configured name is used twice, once as the name and once as the model.
std::vector<uint8_t> identity_of(board_files &f) {
  std::vector<uint8_t> rec(SIM_IDENTITY_SIZE, 0);
  const bar2_config *cfg = f.config();
  put_text(rec, 0, 32, cfg->name, sizeof cfg->name);
  put_text(rec, 32, 32, cfg->serial, sizeof cfg->serial);
  put_text(rec, 64, 16, cfg->version, sizeof cfg->version);
  put_text(rec, SIM_IDENTITY_MODEL, SIM_IDENTITY_VARIANT - SIM_IDENTITY_MODEL, cfg->name,
           sizeof cfg->name);
  // Two configured channels give the variant "2CH".
  const std::string variant = std::to_string(cfg->channel_count) + "CH";
  put_text(rec, SIM_IDENTITY_VARIANT, SIM_IDENTITY_SIZE - SIM_IDENTITY_VARIANT, variant.c_str(),
           variant.size());
  return rec;
}

// The sum is taken in 64 bits, so address 0xFFFFFFFF with length 2 is refused instead of wrapping
// round to 1. A range that ends exactly at SIM_FLASH_SIZE is accepted, as is an empty one.
bool flash_range_ok(uint32_t address, uint64_t length) {
  return uint64_t{address} + length <= SIM_FLASH_SIZE;
}

// Registry of installed board sides, so that tests find the one card::start made.
std::mutex registry_mutex;
// Keyed by the address of the card's dispatcher. The pointers are weak because the handlers in
// that dispatcher own the board side; a strong one here would keep it alive after the card is
// gone.
std::map<const dispatcher *, std::weak_ptr<board_side>> registry;

}  // namespace

// State shared by the mailbox handlers, the heartbeat thread and the public methods. Each board's
// mutex guards its rec and flash; beating and present are atomics, so the heartbeat can test them
// without the lock.
struct board_side::impl {
  struct board {
    std::unique_ptr<board_files> files;  // a mapping of its own: outlives the card's
    mutable std::mutex mutex;
    board_record rec;
    std::atomic<bool> beating{true};  // off: the counters stand still
    std::atomic<bool> present{true};  // off: unplugged, its BARs are not touched
    std::map<uint32_t, flash_page> flash;  // pages ever written; others read erased

    // The caller holds the board's mutex and has checked the range. Reading never creates a page.
    void flash_read(uint32_t address, uint32_t length, uint8_t *out) const {
      for (uint32_t i = 0; i < length;) {
        // Each turn handles the part of the range that lies in one page. Address 8176 with length
        // 32 gives page 1 at 4080 for 16 bytes, then page 2 at 0 for the other 16.
        const uint32_t a = address + i, page = a / kFlashPage, at = a % kFlashPage;
        const uint32_t n = std::min(length - i, kFlashPage - at);
        const auto it = flash.find(page);
        if (it == flash.end())
          std::memset(out + i, SIM_FLASH_ERASED, n);
        else
          std::memcpy(out + i, it->second.data() + at, n);
        i += n;
      }
    }
    // data null: erase.
    void flash_store(uint32_t address, uint32_t length, const uint8_t *data) {
      for (uint32_t i = 0; i < length;) {
        const uint32_t a = address + i, page = a / kFlashPage, at = a % kFlashPage;
        const uint32_t n = std::min(length - i, kFlashPage - at);
        // A new page starts out erased, so the bytes around a short write still read as erased.
        auto [it, fresh] = flash.try_emplace(page);
        if (fresh)
          it->second.fill(SIM_FLASH_ERASED);
        if (data)
          std::memcpy(it->second.data() + at, data + i, n);
        else
          std::memset(it->second.data() + at, SIM_FLASH_ERASED, n);
        i += n;
      }
    }
  };

  std::vector<std::unique_ptr<board>> boards;
  const card *owner = nullptr;  // for the log lines
  std::jthread heartbeat;  // last: stops before the boards go

  // Null for an unknown board; the methods below rely on this as their only range check.
  board *at(unsigned b) const { return b < boards.size() ? boards[b].get() : nullptr; }

  // One pass over the boards, then a sleep of SIM_HEARTBEAT_MS. A stop request is noticed only
  // between passes, so joining the thread can take about one such period.
  void beat(std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (auto &b : boards) {
        if (!b->present.load(std::memory_order_acquire))
          continue;
        // beating is read again before each counter, so a stopped heartbeat ends even in the
        // middle of a pass.
        for (unsigned i = 0; i < BOARD_HEARTBEATS && b->beating.load(std::memory_order_relaxed); ++i)
          std::atomic_ref<uint32_t>(*bar2_word(*b->files, BAR2_HEARTBEAT + 4 * i))
              .fetch_add(1, std::memory_order_acq_rel);
        // The card takes a reset request and clears it once done.
        if (std::atomic_ref<uint32_t>(*bar2_word(*b->files, BAR2_BOARD_RESET))
                .exchange(0, std::memory_order_acq_rel) != 0) {
          // The exchange has read and cleared the request in one step, so one the host writes
          // afterwards is kept for the next pass. Several requests written before one pass count
          // as a single reset.
          std::lock_guard lock(b->mutex);
          ++b->rec.resets;
          card_log_board(*owner, static_cast<unsigned>(&b - boards.data()), "board reset\n");
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(SIM_HEARTBEAT_MS));
    }
  }
};

board_side::board_side(std::unique_ptr<impl> p) : impl_(std::move(p)) {}
board_side::~board_side() = default;

// Returns a copy taken under the lock, or a default record for an unknown board.
board_record board_side::record(unsigned b) const {
  const impl::board *bd = impl_->at(b);
  if (!bd)
    return {};
  std::lock_guard lock(bd->mutex);
  return bd->rec;
}

// An empty result means an unknown board or a range outside the flash, and also a length of zero.
std::vector<uint8_t> board_side::flash(unsigned b, uint32_t address, uint32_t length) const {
  const impl::board *bd = impl_->at(b);
  if (!bd || !flash_range_ok(address, length))
    return {};
  std::vector<uint8_t> out(length);
  std::lock_guard lock(bd->mutex);
  bd->flash_read(address, length, out.data());
  return out;
}

// Writes the flag into BAR2 itself, where the host reads it; no state is kept in the board record.
void board_side::set_dead(unsigned b, bool dead) {
  if (impl::board *bd = impl_->at(b))
    std::atomic_ref<uint32_t>(*bar2_word(*bd->files, BAR2_BOARD_DEAD))
        .store(dead ? 1 : 0, std::memory_order_release);
}

void board_side::set_heartbeat(unsigned b, bool run) {
  if (impl::board *bd = impl_->at(b))
    bd->beating.store(run, std::memory_order_relaxed);
}

// One-way: nothing here sets present again. card::unplug calls this before it fills the BARs with
// ones, because a heartbeat still adding to the counters would change them from all ones.
void board_side::unplug(unsigned b) {
  if (impl::board *bd = impl_->at(b)) {
    bd->beating.store(false, std::memory_order_relaxed);
    bd->present.store(false, std::memory_order_release);
  }
}

// Replaces the model and variant and leaves the name, serial and version before them as they were.
// The old text is zeroed first, since put_text writes no terminator and a shorter model would
// otherwise keep the tail of the longer one.
bool board_side::set_identity(unsigned b, const std::string &model, const std::string &variant) {
  impl::board *bd = impl_->at(b);
  if (!bd)
    return false;
  std::lock_guard lock(bd->mutex);
  std::vector<uint8_t> &rec = bd->rec.identity;
  std::fill(rec.begin() + SIM_IDENTITY_MODEL, rec.end(), 0);
  put_text(rec, SIM_IDENTITY_MODEL, SIM_IDENTITY_VARIANT - SIM_IDENTITY_MODEL, model.c_str(),
           model.size());
  put_text(rec, SIM_IDENTITY_VARIANT, SIM_IDENTITY_SIZE - SIM_IDENTITY_VARIANT, variant.c_str(),
           variant.size());
  return true;
}

// Null when no board side was installed for this card or when its handlers have gone, so callers
// must test the result.
std::shared_ptr<board_side> board_side::of(card &c) {
  std::lock_guard lock(registry_mutex);
  const auto it = registry.find(&c.commands());
  return it == registry.end() ? nullptr : it->second.lock();
}

// Opens and describes every board before it registers a handler. If a board cannot be opened it
// returns null with the dispatcher and the registry unchanged.
std::shared_ptr<board_side> board_side::install(card &c) {
  auto p = std::make_unique<impl>();
  for (unsigned b = 0; b < c.board_count(); ++b) {
    auto bd = std::make_unique<impl::board>();
    bd->files = board_files::open(c.options().dir, b);
    if (!bd->files)
      return nullptr;
    // The board index goes into the low bits so that boards differ: board 1 gets
    // 0x0123456789AB0001.
    bd->rec.dna = 0x0123456789AB0000ull | b;
    bd->rec.identity = identity_of(*bd->files);
    p->boards.push_back(std::move(bd));
  }
  std::shared_ptr<board_side> side(new board_side(std::move(p)));
  impl &s = *side->impl_;
  // Handlers hold the board side, so it lives exactly as long as they are installed.
  auto on = [&](uint16_t cmd, auto fn) {
    c.commands().on(cmd, [side, fn](channel &ch, const request &req) -> reply {
      impl::board *bd = side->impl_->at(ch.board_no());
      if (!bd)
        return status(CARD_GENERAL_ERROR);
      // The wrapper has already turned the channel into its board, so the handlers below never see
      // a null board. They take its mutex themselves.
      return fn(ch, req, *bd);
    });
  };

  on(MAIL_CMD_BOARD_UPDATE, [](channel &ch, const request &, impl::board &bd) {
    const auto path = ch.files().resolve(BOARD_UPDATE_FILE);
    std::ifstream in(path ? *path : std::filesystem::path(), std::ios::binary | std::ios::ate);
    if (!path || !in)
      return status(CARD_CANNOT_OPEN_FILE);
    // Read in one piece: an image is up to 9 MiB, byte-wise reading took
    // seconds and a loaded machine let the host's wait for this answer run out.
    const std::streamoff size = in.tellg();
    // tellg gives -1 on failure; the vector is then empty and the size test below refuses the
    // file. An empty file passes and is stored as an empty update.
    std::vector<uint8_t> image(size > 0 ? static_cast<size_t>(size) : 0);
    in.seekg(0);
    if (size < 0 || !in.read(reinterpret_cast<char *>(image.data()), size))
      return status(CARD_CANNOT_OPEN_FILE);
    // Taken only after the file has been read, so the heartbeat and record() do not wait for the
    // disk.
    std::lock_guard lock(bd.mutex);
    ++bd.rec.updates;
    bd.rec.last_update = std::move(image);
    return status(CARD_OK);
  });
  on(MAIL_CMD_DNA_ID, [](channel &, const request &, impl::board &bd) {
    reply r;
    std::lock_guard lock(bd.mutex);
    r.data.resize(sizeof bd.rec.dna);
    std::memcpy(r.data.data(), &bd.rec.dna, sizeof bd.rec.dna);
    return r;
  });
  on(MAIL_CMD_BOARD_INFO_RECORD, [](channel &, const request &req, impl::board &bd) {
    uint32_t capacity = 0;
    if (!arg_at(req, 0, &capacity))
      return status(CARD_INVALID_ARGUMENT);
    reply r;
    std::lock_guard lock(bd.mutex);
    // The host's capacity cuts the record short without an error: 64 returns just the name and
    // serial fields, 0 an empty answer.
    r.data.assign(bd.rec.identity.begin(),
                  bd.rec.identity.begin() + std::min<size_t>(capacity, bd.rec.identity.size()));
    return r;
  });
  on(MAIL_CMD_LED, [](channel &, const request &req, impl::board &bd) {
    uint16_t a = 0, b = 0;
    if (!arg_at(req, 0, &a) || !arg_at(req, 2, &b))
      return status(CARD_INVALID_ARGUMENT);
    std::lock_guard lock(bd.mutex);
    bd.rec.led[0] = a;
    bd.rec.led[1] = b;
    ++bd.rec.led_requests;
    return status(CARD_OK);
  });
  on(MAIL_CMD_FLASH_READ, [](channel &, const request &req, impl::board &bd) {
    uint32_t address = 0, length = 0;
    if (!arg_at(req, 0, &address) || !arg_at(req, 4, &length) || !flash_range_ok(address, length))
      return status(CARD_INVALID_ARGUMENT);
    // Checked before the answer is resized, so a long but valid range does not allocate more than
    // the host has room for.
    if (length > req.answer_room)
      return status(CARD_BUFFER_LIMIT);
    reply r;
    r.data.resize(length);
    std::lock_guard lock(bd.mutex);
    bd.flash_read(address, length, r.data.data());
    return r;
  });
  on(MAIL_CMD_FLASH_WRITE, [](channel &, const request &req, impl::board &bd) {
    uint32_t address = 0;
    if (!arg_at(req, 0, &address))
      return status(CARD_INVALID_ARGUMENT);
    // Cannot go below zero, because arg_at has just shown that the payload holds the four address
    // bytes. The length is not sent separately: a payload of 20 bytes writes 16.
    const uint32_t n = static_cast<uint32_t>(req.payload.size() - sizeof address);
    if (!flash_range_ok(address, n))
      return status(CARD_INVALID_ARGUMENT);
    std::lock_guard lock(bd.mutex);
    bd.flash_store(address, n, req.payload.data() + sizeof address);
    return status(CARD_OK);
  });
  on(MAIL_CMD_FLASH_ERASE, [](channel &, const request &req, impl::board &bd) {
    uint32_t address = 0, length = 0;
    if (!arg_at(req, 0, &address) || !arg_at(req, 4, &length) || !flash_range_ok(address, length))
      return status(CARD_INVALID_ARGUMENT);
    std::lock_guard lock(bd.mutex);
    // Any byte range may be erased; neither address nor length has to fall on a page boundary.
    bd.flash_store(address, length, nullptr);
    return status(CARD_OK);
  });

  // Must be set before the thread starts, since beat dereferences owner when it logs a reset.
  s.owner = &c;
  s.heartbeat = std::jthread([&s](std::stop_token stop) { s.beat(stop); });
  {
    std::lock_guard lock(registry_mutex);
    // Entered last, so of() finds only a board side whose handlers and heartbeat are in place.
    registry[&c.commands()] = side;
  }
  return side;
}

void install_board_side(card &c) { board_side::install(c); }

}  // namespace ravnsim::card
