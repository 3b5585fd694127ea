#include "eoe_tap.h"

namespace ravnsim::segment::eoe {
namespace {

// How soon the reader notices a stop.
constexpr int kPollMs = 50;

}  // namespace

tap_link::tap_link(std::unique_ptr<tap_port> tap, handler from_tap)
    : tap_(std::move(tap)), from_tap_(std::move(from_tap)), reader_([this] { run(); }) {}

tap_link::~tap_link() {
  stop_.store(true, std::memory_order_release);
  reader_.join();
}

void tap_link::run() {
  std::vector<uint8_t> frame;
  while (!stop_.load(std::memory_order_acquire)) {
    const tap_port::status s = tap_->receive(frame, kPollMs);
    if (s == tap_port::status::frame) from_tap_(frame);
    // A descriptor that fails once fails for good: nothing more to read.
    if (s == tap_port::status::error) return;
  }
}

}  // namespace ravnsim::segment::eoe
