// Bus side of the card stand-in: bus run and stop, the queries around them,
// master states, PI enable, the PI watchdog records and the channel reset word.
#include "bus_side.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <ravn/api_status.h>
#include <ravn/layout/bar.h>
#include <ravn/layout/driver.h>
#include <ravnsim/card_log.h>

namespace ravnsim::card {

namespace {

using namespace std::chrono_literals;

// The words wrapped here are plain uint32_t fields in BAR memory that the host reads and writes
// too, so they are loaded and stored atomically. The caller picks the memory order.
std::atomic_ref<uint32_t> word(uint32_t &w) { return std::atomic_ref<uint32_t>(w); }

// ---- registry ------------------------------------------------------------------------

struct watcher {
  // Destroying a jthread requests stop and joins, so dropping the watcher is all it takes to end
  // its loop.
  std::jthread thread;
};

// Maps each channel to its bus side and each card to its reset watcher. The mutex guards the two
// maps, not the objects in them: a bus_channel is used after the lock is released and relies on
// its own locks.
struct registry {
  std::mutex mutex;
  std::map<const channel *, std::unique_ptr<bus_channel>> channels;
  std::map<const card *, std::unique_ptr<watcher>> watchers;
};

registry &reg() {
  static registry r;
  return r;
}

// The host writes 1 into a channel's reset word to stop a bus that no longer
// answers its mailbox; the card stops the bus and clears the word.
void watch_reset_words(std::stop_token stop, card *c) {
  // The stop request is only looked at between sweeps, so a join can wait for one full sweep over
  // the boards plus the 2 ms sleep.
  while (!stop.stop_requested()) {
    for (unsigned b = 0; b < c->board_count(); ++b) {
      if (c->unplugged(b)) continue;  // its words read 0xFF and must stay so
      for (unsigned n = 0; n < c->channel_count(b); ++n) {
        channel &ch = c->at(b, n);
        auto *w = reinterpret_cast<uint32_t *>(ch.block() + MAILBOX_CHANNEL_RESET_OFFSET);
        // Any non-zero value counts as a request, not just 1.
        if (word(*w).load(std::memory_order_acquire) == 0) continue;
        // The word is cleared last, so a host that sees it return to 0 knows the bus has already
        // been stopped and the reset counted. Since stop() counts as well, one reset raises both
        // the stops and the resets counter.
        bus_channel &bus = bus_of(ch);
        bus.stop();
        bus.count_reset();
        card_logf(ch, "channel reset\n");
        word(*w).store(0, std::memory_order_release);
      }
    }
    std::this_thread::sleep_for(2ms);
  }
}

// ---- handlers --------------------------------------------------------------------------

reply slave_pi_info(channel &ch, const request &req, bool outputs) {
  const auto slave = arg<uint16_t>(req);
  if (!slave) return status(CARD_INVALID_ARGUMENT);
  slave_range range;
  if (const uint32_t rc = bus_of(ch).driver().pi_range(*slave, outputs, range); rc != CARD_OK)
    return status(rc);
  // A slave can exist and still have no range in the asked direction. The back-end then answers
  // CARD_OK with present unset, and the host gets this separate code instead of a zero-sized
  // range.
  if (!range.present) return status(PCI_ECAT_SLAVE_PI_REGION_MISSING);
  return value(std::array<uint16_t, 2>{range.bit_size, range.bit_offset});
}

// ENI_INFO and the first 16 bytes of ENI_INFO_EX.
std::vector<uint8_t> eni_info(channel &ch, bool with_crc) {
  const eni_values bus = bus_of(ch).driver().eni_info();
  const uint32_t head[4] = {bus.main_cycle_us, bus.mailbox_cycle_us, bus.output_bytes,
                            bus.input_bytes};
  // The four words of head take 16 bytes and the crc field 128, which makes 144. The buffer starts
  // zeroed, so a crc of 8 characters fills bytes 16 to 23 and the rest of the field stays zero.
  std::vector<uint8_t> out(with_crc ? 144 : 16, 0);
  std::memcpy(out.data(), head, sizeof head);
  // A card may fill the whole crc field, terminator or not.
  if (with_crc) std::memcpy(out.data() + 16, bus.crc.data(), std::min<size_t>(bus.crc.size(), 128));
  return out;
}

reply watchdog_start(channel &ch, const request &req) {
  const auto timeout = arg<uint32_t>(req);
  // The payload is a 4-byte timeout followed by a terminated command line, so 5 bytes is the least
  // it can be. The size test must come before memchr, or size() - 4 could wrap. Finding a zero
  // byte inside the payload is what lets the text be read as a C string below.
  if (!timeout || req.payload.size() < 5 ||
      !std::memchr(req.payload.data() + 4, 0, req.payload.size() - 4))
    return status(PDO_WDG_ERR_CMD);
  const char *text = reinterpret_cast<const char *>(req.payload.data() + 4);
  // Starting again replaces the timeout and command line but keeps the slave configurations
  // already stored.
  bus_of(ch).with_watchdog([&](watchdog_record &w) {
    w.started = true;
    w.timeout_us = *timeout;
    w.command_line = text;
  });
  return status(CARD_OK);
}

constexpr size_t kWatchdogHead = sizeof(PI_WATCHDOG_RECORD);

// PI_WATCHDOG_RECORD + [mask] + data + 4 spare bytes.
reply watchdog_config(channel &ch, const request &req) {
  const auto head = arg<PI_WATCHDOG_RECORD>(req);
  if (!head) return status(PDO_WDG_ERR_SIZE);
  const size_t n = head->size, total = req.payload.size();
  // The total length alone tells whether a mask was sent. With n = 8 the payload is the head plus
  // 20 bytes with a mask, or the head plus 12 without. For n = 0 the two forms would have the same
  // length, which is one reason zero is refused below.
  const bool with_mask = total == kWatchdogHead + 2 * n + 4;
  if (n == 0 || n > PDO_SLOT_SIZE || (!with_mask && total != kWatchdogHead + n + 4))
    return status(PDO_WDG_ERR_SIZE);
  bus_channel &bus = bus_of(ch);
  // The slave number is checked against the slave count the back-end reports now, so the result
  // depends on the bus at the time of the request.
  if (head->slave >= bus.driver().slave_count()) return status(PDO_WDG_ERR_SLAVE_ID);
  if (head->type != 0) return status(PDO_WDG_ERR_FUNCTION);
  watchdog_slave_config c;
  c.type = head->type;
  c.timeout = head->timeout;
  const uint8_t *p = req.payload.data() + kWatchdogHead;
  // A missing mask is stored as all 0xFF, one byte per data byte. Mask and data therefore have the
  // same length in every stored configuration, and the query relies on that when it computes its
  // answer size as 2 * size.
  c.mask = with_mask ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>(n, 0xFF);
  // With a mask present the data starts n bytes later. The 4 spare bytes at the end are counted in
  // the length check but never read.
  if (with_mask) p += n;
  c.data.assign(p, p + n);
  // A second configuration for the same slave replaces the first one whole.
  bus.with_watchdog([&](watchdog_record &w) { w.slaves[head->slave] = std::move(c); });
  return status(CARD_OK);
}

// Request {slave, 0, 0, capacity, 0}; answer PI_WATCHDOG_RECORD + mask + data.
reply watchdog_query(channel &ch, const request &req) {
  const auto ask = arg<PI_WATCHDOG_RECORD>(req);
  if (!ask) return status(PDO_WDG_ERR_CMD);
  const uint32_t slave = ask->slave, capacity = ask->size;
  // This answer stands when the callback finds no configuration for the slave and returns early.
  reply r = status(PDO_WDG_ERR_SLAVE_ID);
  bus_of(ch).with_watchdog([&](watchdog_record &w) {
    const auto it = w.slaves.find(slave);
    if (it == w.slaves.end()) return;
    const watchdog_slave_config &c = it->second;
    const uint32_t size = static_cast<uint32_t>(c.data.size());
    // Two separate limits apply. The host's capacity is compared with the data bytes alone, while
    // the mailbox room must hold the head, mask and data together. For 8 data bytes that means a
    // capacity of at least 8 and room for the head plus 16.
    if (size > capacity || kWatchdogHead + 2 * size > req.answer_room) {
      r = status(PDO_WDG_ERR_SLAVE_BUFFER_SIZE);
      return;
    }
    // The answer is built inside the callback because c refers into the watchdog record. The size
    // field carries the data length, and the mask before the data has that same length.
    const PI_WATCHDOG_RECORD head{slave, c.type, c.timeout, size};
    r = reply{};
    r.data.resize(sizeof head);
    std::memcpy(r.data.data(), &head, sizeof head);
    r.data.insert(r.data.end(), c.mask.begin(), c.mask.end());
    r.data.insert(r.data.end(), c.data.begin(), c.data.end());
  });
  return r;
}

// The handlers capture nothing and look up the bus side on each request, so one table serves all
// channels of the card. For a channel without a bus side bus_of throws.
void install_handlers(dispatcher &d) {
  d.on(MAIL_CMD_RUN_COMMAND, [](channel &ch, const request &req) {
    // The channel's own console gets the line first; a line it gives no answer for goes on to the
    // general console command.
    auto answer = bus_of(ch).console().run(console_line(req));
    if (!answer) return run_console_command(ch, req);
    // One byte more than the text is needed for the terminator. The command has already run at
    // this point, so CARD_BUFFER_LIMIT does not mean that it had no effect.
    if (answer->text.size() + 1 > req.answer_room) return status(CARD_BUFFER_LIMIT);
    reply r = console_text(answer->text);
    // The command's own result is put on the reply, so the host receives the text even when the
    // command failed.
    r.result = answer->result;
    return r;
  });
  d.on(MAIL_CMD_BUS_RUN, [](channel &ch, const request &) {
    const uint32_t rc = bus_of(ch).run();
    card_logf(ch, "bus run: result 0x%X\n", rc);
    return status(rc);
  });
  d.on(MAIL_CMD_BUS_STOP, [](channel &ch, const request &) {
    bus_of(ch).stop();
    card_logf(ch, "bus stop: result 0x%X\n", CARD_OK);
    return status(CARD_OK);
  });
  d.on(MAIL_CMD_BUS_IS_RUNNING, [](channel &ch, const request &) {
    return value(uint32_t{bus_of(ch).running() ? 1u : 0u});
  });
  d.on(MAIL_CMD_BUS_STATUS,
       [](channel &ch, const request &) { return value(bus_of(ch).bus_status()); });
  d.on(MAIL_CMD_FIRST_LINK_DOWN_PORT, [](channel &ch, const request &) {
    return value(bus_of(ch).driver().first_link_down());
  });
  d.on(MAIL_CMD_MASTER_STATE,
       [](channel &ch, const request &) { return value(bus_of(ch).master_state()); });
  d.on(MAIL_CMD_REQUEST_MASTER_STATE, [](channel &ch, const request &req) {
    const auto state = arg<uint8_t>(req);
    // A request without a state never reaches the back-end. It is logged as state 0, so only the
    // result in the log line tells it from a real request for state 0.
    const uint32_t rc = state ? bus_of(ch).request_state(*state) : CARD_INVALID_ARGUMENT;
    card_logf(ch, "master state request %u: result 0x%X\n", state.value_or(0), rc);
    return status(rc);
  });
  d.on(MAIL_CMD_SLAVE_COUNT, [](channel &ch, const request &) {
    return value(static_cast<uint16_t>(bus_of(ch).driver().slave_count()));
  });
  d.on(MAIL_CMD_SLAVE_PI_OUTPUTS_INFO,
       [](channel &ch, const request &req) { return slave_pi_info(ch, req, true); });
  d.on(MAIL_CMD_SLAVE_PI_INPUTS_INFO,
       [](channel &ch, const request &req) { return slave_pi_info(ch, req, false); });
  d.on(MAIL_CMD_SLAVE_FIX_ADDR, [](channel &ch, const request &req) {
    const auto slave = arg<uint16_t>(req);
    if (!slave) return status(CARD_INVALID_ARGUMENT);
    uint16_t addr = 0;
    if (const uint32_t rc = bus_of(ch).driver().fixed_address(*slave, addr); rc != CARD_OK)
      return status(rc);
    return value(addr);
  });
  d.on(MAIL_CMD_ENI_INFO, [](channel &ch, const request &) { return reply{0, eni_info(ch, false)}; });
  d.on(MAIL_CMD_ENI_INFO_EX, [](channel &ch, const request &req) {
    reply r{0, eni_info(ch, true)};
    const uint32_t want = arg<uint32_t>(req).value_or(144);
    // The answer is cut to the smallest of the full record, the size the host asked for and the
    // mailbox room; it never grows past 144 bytes. If the host asks for 48 with room to spare, it
    // gets the 16-byte head and the first 32 crc bytes.
    r.data.resize(std::min<size_t>({r.data.size(), want, req.answer_room}));
    return r;
  });
  d.on(MAIL_CMD_PI_ENABLE, [](channel &ch, const request &) {
    // Enabling the PI changes nothing here except a counter, which the control's bus line reports.
    bus_of(ch).count_pi_enable();
    return status(CARD_OK);
  });
  d.on(MAIL_CMD_PI_WATCHDOG_START, watchdog_start);
  d.on(MAIL_CMD_PI_WATCHDOG_STOP, [](channel &ch, const request &) {
    // Only the started flag is dropped; the timeout, command line and slave configurations survive
    // a stop.
    bus_of(ch).with_watchdog([](watchdog_record &w) { w.started = false; });
    return status(CARD_OK);
  });
  d.on(MAIL_CMD_PI_WATCHDOG_CONFIG, watchdog_config);
  d.on(MAIL_CMD_PI_WATCHDOG_QUERY, watchdog_query);
  d.on(MAIL_CMD_PI_WATCHDOG_ENABLE, [](channel &ch, const request &req) {
    const auto ms = arg<uint32_t>(req);
    if (!ms) return status(PDO_WDG_ERR_CMD);
    bus_of(ch).with_watchdog([&](watchdog_record &w) {
      w.enable_timeout_ms = *ms;
      ++w.enables;
    });
    return status(CARD_OK);
  });
}

}  // namespace

// ---- bus_channel -------------------------------------------------------------------------

bus_channel::bus_channel(card &owner, channel &ch, const backend_factory &make)
    : owner_(owner), ch_(ch) {
  // Each channel has its pdo_module at a fixed offset within its own stride of BAR2. The size is
  // checked before the pointer is formed, and install_bus_side makes the same calculation so that
  // it skips boards that are too small.
  board_files &files = owner.files(ch.board_no());
  const size_t offset = size_t{ch.index()} * MAILBOX_CHANNEL_STRIDE + PDO_MODULE_OFFSET;
  if (files.bar_size(2) < offset + sizeof(pdo_module))
    throw std::invalid_argument("BAR2 has no room for the channel's pdo_module");
  pdo_ = reinterpret_cast<pdo_module *>(files.bar(2) + offset);
  pi::engine_hooks hooks;
  // The engine calls back through plain function pointers and hands this pointer to them, so the
  // object must stay at one address for as long as the engine lives. The registry holds it by
  // unique_ptr.
  hooks.user = this;
  hooks.write_outputs = on_outputs;
  hooks.read_inputs = on_inputs;
  hooks.raise_irq = on_irq;
  // The engine comes first because the context passes a reference to it. The output and input
  // hooks dereference backend_, which is still null while the factory runs, so a back-end must not
  // cycle the engine during its own construction.
  engine_ = std::make_unique<pi::engine>(pdo_, files.bar_size(2) - offset, hooks);
  const backend_context context{ch.board_no(), ch.index(), *engine_, ch.files().root(),
                                [&ch](const std::string &line) { card_logf(ch, "%s", line.c_str()); }};
  // An empty factory selects the scripted back-end. A factory that returns null is refused right
  // after, which is why the other methods use backend_ without checking it.
  backend_ = make ? make(context) : make_scripted_backend(context);
  if (!backend_) throw std::invalid_argument("no back-end for the channel");
  console_target target;
  target.bus = backend_.get();
  // Run and stop from the console go through this class and not straight to the back-end, so the
  // locks, the counters and the ready bitmap are handled as they are for mailbox commands.
  target.run = [this](const std::filesystem::path &eni) { return run_with(eni); };
  target.stop = [this] { stop(); };
  target.file = [&ch](std::string_view name) { return ch.files().resolve(name); };
  target.auto_clear = &ch.auto_clear;
  console_ = std::make_unique<card_console>(std::move(target));
}

bus_channel::~bus_channel() {
  // The console goes first because it holds a raw pointer to the back-end and callbacks into this
  // object. The back-end is stopped while the engine it drives still exists, and the engine after
  // that. No counter is raised on this path.
  console_.reset();
  backend_->stop();
  engine_->stop();
}

void bus_channel::on_outputs(void *user, const uint8_t *image, uint32_t size, uint64_t cycle) {
  static_cast<bus_channel *>(user)->backend_->write_outputs(image, size, cycle);
}

void bus_channel::on_inputs(void *user, uint8_t *image, uint32_t size, uint64_t cycle) {
  static_cast<bus_channel *>(user)->backend_->read_inputs(image, size, cycle);
}

void bus_channel::on_irq(void *user) {
  auto *self = static_cast<bus_channel *>(user);
  // The channels share the card's interrupts by stride: channel 0 raises RAVN_IRQ_PROCESS_DATA
  // itself, channel 1 that number plus one stride.
  self->owner_.raise_irq(self->ch_.board_no(),
                         RAVN_IRQ_PROCESS_DATA + RAVN_IRQ_CHANNEL_STRIDE * self->ch_.index());
}

// Null when the channel runs another back-end. The control turns that into an error text, while
// scripted_only throws.
scripted_backend *bus_channel::scripted() { return dynamic_cast<scripted_backend *>(backend_.get()); }

scripted_backend &bus_channel::scripted_only() {
  if (scripted_backend *s = scripted()) return *s;
  throw std::logic_error("the channel runs another back-end");
}

slaves::model &bus_channel::slaves() { return scripted_only().slaves(); }

void bus_channel::script(std::optional<slaves::bus_description> bus) {
  scripted_only().script(std::move(bus));
}

void bus_channel::set_loopback(bool on) { scripted_only().set_loopback(on); }

void bus_channel::refresh_ready() { scripted_only().refresh_ready(); }

bool bus_channel::set_offline(uint32_t slave, bool offline) {
  return scripted_only().set_offline(slave, offline);
}

bool bus_channel::set_pdo_version(uint32_t v) {
  // Only the top byte may be set: 0x06000000 passes, while 0x06000001 and 0 are refused.
  if ((v & 0x00FFFFFF) != 0 || v == 0) return false;
  // Holding run_mutex_ keeps a bus run from starting between the check and the change. Where both
  // locks are needed, run_mutex_ is taken before mutex_, here and in run and stop; the reverse
  // order could deadlock.
  std::lock_guard run(run_mutex_);
  if (backend_->running()) return false;
  std::lock_guard lock(mutex_);
  pdo_version_ = v;
  // Any major version is announced, so a card can offer one the host refuses;
  // the engine itself runs only 3 and 6.
  const uint32_t major = v >> 24;
  // The major version goes into bits 16 to 23 and the top byte comes from PDO_VERSION_WORD_6. For
  // v = 0x03000000 major is 3, which adds 0x00030000.
  word(pdo_->version).store((PDO_VERSION_WORD_6 & 0xFF000000) | major << 16, std::memory_order_release);
  return true;
}

uint32_t bus_channel::run() {
  // Held for the whole run, so runs, stops and version changes exclude each other. mutex_ is taken
  // only briefly around the shared fields, so counters and a forced status can still be read while
  // a run is in progress.
  std::lock_guard run(run_mutex_);
  // The ENI lives in this channel's own folder, so the other channel's bus
  // run never replaces it.
  run_request request;
  if (const auto eni = ch_.files().resolve(ENI_CARD_NAME)) request.eni = *eni;
  {
    std::lock_guard lock(mutex_);
    request.compatible_version = pdo_version_;
  }
  // Must be read before the back-end runs, because afterwards it no longer tells whether an old
  // bus was there to be stopped. Only a successful run is counted.
  const bool was_running = backend_->running();
  const uint32_t rc = backend_->run(request);
  if (rc == CARD_OK) {
    std::lock_guard lock(mutex_);
    ++counters_.runs;
  } else if (was_running) {
    clear_ready_bitmap();  // the run stopped the old bus first
  }
  return rc;
}

// A card file as the channel's ENI first, as a download would place it.
uint32_t bus_channel::run_with(const std::filesystem::path &eni) {
  const auto own = ch_.files().resolve(ENI_CARD_NAME);
  if (!own) return CARD_INVALID_ARGUMENT;
  std::error_code ec;
  // Copying a file onto itself would fail, so the channel's own ENI is run as it stands. If the
  // comparison fails, for instance because no ENI has been placed yet, it yields false and the
  // copy goes ahead.
  if (!std::filesystem::equivalent(eni, *own, ec)) {
    if (!std::filesystem::is_regular_file(eni)) return CARD_CANNOT_OPEN_FILE;
    std::filesystem::copy_file(eni, *own, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return CARD_CANNOT_WRITE_FILE;
  }
  return run();
}

void bus_channel::stop() {
  std::lock_guard run(run_mutex_);
  {
    std::lock_guard lock(mutex_);
    // Each call is counted, even when no bus was running.
    ++counters_.stops;
  }
  const bool was_running = backend_->running();
  backend_->stop();
  if (was_running) clear_ready_bitmap();
}

void bus_channel::clear_ready_bitmap() {
  for (uint32_t &w : pdo_->slave_ready) word(w).store(0, std::memory_order_release);
}

bool bus_channel::running() const { return backend_->running(); }

uint8_t bus_channel::master_state() const { return backend_->master_state(); }

uint32_t bus_channel::request_state(uint8_t state) {
  // Only requests the back-end accepts are counted.
  const uint32_t rc = backend_->request_master_state(state);
  if (rc == CARD_OK) {
    std::lock_guard lock(mutex_);
    ++counters_.state_requests;
  }
  return rc;
}

uint32_t bus_channel::bus_status() const {
  {
    // A forced word hides the back-end's status until it is set back to nullopt. The lock is
    // released before the back-end is asked.
    std::lock_guard lock(mutex_);
    if (forced_status_) return *forced_status_;
  }
  return backend_->bus_status();
}

void bus_channel::force_bus_status(std::optional<uint32_t> word) {
  std::lock_guard lock(mutex_);
  forced_status_ = word;
}

bus_counters bus_channel::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

watchdog_record bus_channel::watchdog() const {
  std::lock_guard lock(mutex_);
  return watchdog_;
}

void bus_channel::count_reset() {
  std::lock_guard lock(mutex_);
  ++counters_.resets;
}

void bus_channel::count_pi_enable() {
  std::lock_guard lock(mutex_);
  ++counters_.pi_enables;
}

// ---- installation ------------------------------------------------------------------------

void install_bus_side(card &c, const backend_factory &make) {
  install_handlers(c.commands());
  registry &r = reg();
  // The lock is held while the bus sides are constructed, so neither a back-end factory nor a
  // constructor may call bus_of or has_bus_side on this thread: the mutex is not recursive.
  std::lock_guard lock(r.mutex);
  for (unsigned b = 0; b < c.board_count(); ++b)
    for (unsigned n = 0; n < c.channel_count(b); ++n) {
      channel &ch = c.at(b, n);
      // A board made too small for a pdo_module (ring tests) has no bus side.
      const size_t end = size_t{n} * MAILBOX_CHANNEL_STRIDE + PDO_MODULE_OFFSET + sizeof(pdo_module);
      if (c.files(b).bar_size(2) >= end) r.channels[&ch] = std::make_unique<bus_channel>(c, ch, make);
    }
  auto w = std::make_unique<watcher>();
  // The watcher may start at once, but its first lookup waits until the lock held here is released
  // and the channels are registered.
  w->thread = std::jthread(watch_reset_words, &c);
  r.watchers[&c] = std::move(w);
}

void stop_bus_side(card &c) {
  registry &r = reg();
  std::unique_ptr<watcher> w;
  // Declared before the second lock so that it is destroyed after it. Stopping a bus may take
  // time, and other cards' lookups need not wait for it.
  std::vector<std::unique_ptr<bus_channel>> gone;
  {
    // The watcher is only moved out under the lock and is joined after this scope closes. Joining
    // with the mutex held could hang, as the watcher may be waiting for it in bus_of. It must also
    // be gone before the channels are removed, or its lookup would throw on its own thread.
    std::lock_guard lock(r.mutex);
    if (auto it = r.watchers.find(&c); it != r.watchers.end()) {
      w = std::move(it->second);
      r.watchers.erase(it);
    }
  }
  w.reset();  // joins the watcher, which looks channels up itself
  std::lock_guard lock(r.mutex);
  for (unsigned b = 0; b < c.board_count(); ++b)
    for (unsigned n = 0; n < c.channel_count(b); ++n)
      if (auto it = r.channels.find(&c.at(b, n)); it != r.channels.end()) {
        gone.push_back(std::move(it->second));
        r.channels.erase(it);
      }
  // Engines stop as `gone` goes out of scope, after the lock is released.
}

bool has_bus_side(const channel &ch) {
  registry &r = reg();
  std::lock_guard lock(r.mutex);
  return r.channels.count(&ch) != 0;
}

// The lock covers only the lookup. The reference stays valid until stop_bus_side removes the
// channel, so callers must be finished with it by then.
bus_channel &bus_of(channel &ch) {
  registry &r = reg();
  std::lock_guard lock(r.mutex);
  const auto it = r.channels.find(&ch);
  if (it == r.channels.end()) throw std::out_of_range("channel without a bus side");
  return *it->second;
}

}  // namespace ravnsim::card

ravnsim::slaves::model &ravnsim::slaves::model_of(card::channel &ch) {
  // Throws std::out_of_range for a channel without a bus side and std::logic_error when it runs
  // another back-end.
  return card::bus_of(ch).slaves();
}

// ---- control -------------------------------------------------------------------------------

namespace ravnsim::card {

namespace {

// Accepts decimal, or hexadecimal after 0x, and only if the whole text is used up. "0x1F" gives 31
// and "010" gives 10, while "12a", "-1", a bare "0x" and values over 32 bits give nullopt.
std::optional<uint32_t> number(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string err(std::string_view why) { return "err " + std::string(why) + "\n"; }

// The controls only the scripted back-end has.
constexpr std::string_view kScriptedControls[] = {"slaves", "loopback", "inputs",
                                                  "ready", "slave-state", "offline"};

// The words are the command, board, channel, argument and an optional second value. The caller
// must pass only names from kScriptedControls, because whatever matches no branch is treated as
// offline.
std::optional<std::string> scripted_control(scripted_backend &bus,
                                            const std::vector<std::string_view> &w) {
  const std::string_view cmd = w[0];
  const std::string_view arg = w.size() > 3 ? w[3] : std::string_view{};
  if (cmd == "slaves") {
    if (arg.empty()) return err("usage: slaves <b> <c> <json file>|none");
    if (arg == "none") {
      bus.script(std::nullopt);
      return "ok\n";
    }
    std::string error;
    auto description = slaves::load_json_file(std::string(arg), &error);
    // A file that does not load leaves the current script in place.
    if (!description) return err(error);
    bus.script(std::move(description));
    return "ok\n";
  }
  if (cmd == "loopback") {
    if (arg != "on" && arg != "off") return err("usage: loopback <b> <c> on|off");
    bus.set_loopback(arg == "on");
    return "ok\n";
  }
  if (cmd == "inputs") {
    if (arg.size() % 2) return err("inputs are hexadecimal bytes");
    std::vector<uint8_t> bytes;
    // Each pair of digits is one byte, so "0aff" becomes 0x0A, 0xFF. The inputs are set only after
    // all pairs have parsed, so a bad digit changes nothing. An empty argument passes as zero
    // bytes.
    for (size_t i = 0; i < arg.size(); i += 2) {
      const auto v = number("0x" + std::string(arg.substr(i, 2)));
      if (!v) return err("inputs are hexadecimal bytes");
      bytes.push_back(static_cast<uint8_t>(*v));
    }
    bus.slaves().set_inputs(bytes.data(), bytes.size());
    return "ok\n";
  }
  if (cmd == "ready") {
    const auto slave = number(arg);
    const auto on = w.size() > 4 ? number(w[4]) : std::nullopt;
    if (!slave || !on) return err("usage: ready <b> <c> <slave> 0|1");
    if (!bus.slaves().with_slave(*slave, [&](slaves::slave &s) { s.ready = *on != 0; }))
      return err("no such slave");
    bus.refresh_ready();
    return "ok\n";
  }
  if (cmd == "slave-state") {
    const auto slave = number(arg);
    const auto state = w.size() > 4 ? number(w[4]) : std::nullopt;
    // The limit of 0xF also ensures that the cast to uint8_t below loses nothing.
    if (!slave || !state || *state > 0xF) return err("usage: slave-state <b> <c> <slave> <AL state>");
    if (!bus.slaves().with_slave(*slave, [&](slaves::slave &s) { s.state = static_cast<uint8_t>(*state); }))
      return err("no such slave");
    bus.refresh_ready();
    return "ok\n";
  }
  // offline
  const auto slave = number(arg);
  // Reached by elimination, so a new name in kScriptedControls needs its own branch above this
  // point.
  const auto on = w.size() > 4 ? number(w[4]) : std::nullopt;
  if (!slave || !on || *on > 1) return err("usage: offline <b> <c> <slave> 0|1");
  if (!bus.set_offline(*slave, *on != 0)) return err("no such slave");
  return "ok\n";
}

}  // namespace

std::optional<std::string> bus_control(channel &ch, const std::vector<std::string_view> &w) {
  // Returning nullopt means the command is not one of these; a known command with bad arguments
  // answers with an error text instead.
  if (w.empty()) return std::nullopt;
  const std::string_view cmd = w[0];
  const std::string_view arg = w.size() > 3 ? w[3] : std::string_view{};
  if (std::find(std::begin(kScriptedControls), std::end(kScriptedControls), cmd) !=
      std::end(kScriptedControls)) {
    scripted_backend *scripted = bus_of(ch).scripted();
    if (!scripted) return err("scripted back-end only");
    return scripted_control(*scripted, w);
  }
  if (cmd == "pdo-version") {
    const auto v = number(arg);
    // The range check comes before the shift so that no bits are lost: 6 becomes 0x06000000. The
    // call also fails while the bus runs, hence the shared error text.
    if (!v || *v == 0 || *v > 0xFF || !bus_of(ch).set_pdo_version(*v << 24))
      return err("version 1-255, bus stopped");
    return "ok\n";
  }
  if (cmd == "bus-status") {
    if (arg == "auto") {
      bus_of(ch).force_bus_status(std::nullopt);
      return "ok\n";
    }
    const auto word = number(arg);
    if (!word) return err("usage: bus-status <b> <c> <word>|auto");
    bus_of(ch).force_bus_status(*word);
    return "ok\n";
  }
  if (cmd == "bus") {
    bus_channel &bus = bus_of(ch);
    const backend &driver = bus.driver();
    // Counters and watchdog are copies, each taken under the lock. The other values are read live,
    // so on a running bus the line can mix slightly different moments.
    const bus_counters k = bus.counters();
    const watchdog_record wd = bus.watchdog();
    std::ostringstream out;
    // The state is a uint8_t, which a stream would print as a character, so it is widened first.
    out << "running=" << bus.running() << " state=" << unsigned{bus.master_state()}
        << " slaves=" << driver.slave_count() << " runs=" << k.runs << " stops=" << k.stops
        << " resets=" << k.resets << " pi_enables=" << k.pi_enables
        << " watchdog=" << (wd.started ? "started" : "stopped") << " watchdog_slaves="
        << wd.slaves.size() << " backend=" << driver.kind() << " cycles=" << driver.cycles()
        << " missed=" << driver.missed_cycles() << "\nok\n";
    return out.str();
  }
  if (cmd == "outputs") {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (const uint8_t b : bus_of(ch).engine().outputs()) {
      // The high digit comes first, so 0x3C prints as "3c", the same form the inputs control
      // takes.
      s += digits[b >> 4];
      s += digits[b & 15];
    }
    // An empty image prints as "-" so that the data line is never blank.
    return (s.empty() ? "-" : s) + "\nok\n";
  }
  return std::nullopt;
}

}  // namespace ravnsim::card
