/*
 * Cuts a pcap byte stream, arriving in pieces of whatever size, into its file header and whole
 * records. take() collects bytes in part_ until need_ of them are there, then acts on state_: the
 * file header gives way to a record header, whose length field sets the size of the record, and
 * the complete record goes out before the next begins. The magic number outlives restart(), since
 * one file can hold only one time unit, while the last time stamp does not.
 */
#include "pcap_follow.h"

#include <algorithm>

namespace framegrab {

namespace {

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void pcap_follower::restart() {
  part_.clear();
  state_ = state::file_header;
  need_ = kPcapFileHeaderBytes;
  have_last_ = false;
}

// Before the file header is complete state_ stays as it is, so all 24 bytes must come again.
void pcap_follower::cut_back() {
  part_.clear();
  if (state_ == state::record_body) {
    state_ = state::record_header;
    need_ = kPcapRecordHeaderBytes;
  }
}

// Equal times pass, earlier ones do not: after 10 s + 500 a record at 10 s + 499 is refused, until
// restart() clears have_last_.
bool pcap_follower::record_header_plausible() const {
  const uint8_t *h = part_.data();
  const uint32_t sec = le32(h), sub = le32(h + 4), included = le32(h + 8), original = le32(h + 12);
  const uint32_t second = magic_ == kPcapMagicNanos ? 1000000000u : 1000000u;
  if (included != original || included > kPcapMaxRecordBytes || sub >= second)
    return false;
  return !have_last_ || sec > last_sec_ || (sec == last_sec_ && sub >= last_sub_);
}

// The 24 bytes of a stream's header are in part_.
bool pcap_follower::header_done(std::vector<uint8_t> &whole) {
  const uint32_t magic = le32(part_.data());
  if (magic_ == 0) {
    if (magic != kPcapMagicNanos && magic != kPcapMagicMicros)
      return false;
    magic_ = magic;
    whole.insert(whole.end(), part_.begin(), part_.end());
  } else if (magic != magic_) {
    return false;  // its times would be read in the wrong unit
  }
  part_.clear();
  state_ = state::record_header;
  need_ = kPcapRecordHeaderBytes;
  return true;
}

bool pcap_follower::take(const uint8_t *data, size_t n, std::vector<uint8_t> &whole) {
  for (;;) {
    if (part_.size() < need_) {
      const size_t step = std::min(n, need_ - part_.size());
      part_.insert(part_.end(), data, data + step);
      data += step;
      n -= step;
      if (part_.size() < need_)
        return true;
    }
    bool ok = true;
    switch (state_) {
    case state::file_header:
      ok = header_done(whole);
      break;
    case state::record_header:
      ok = record_header_plausible();
      if (ok) {
        // The record header stays in part_, so need_ includes it: 60 captured bytes make 76. With
        // a length of 0 the record is already complete, and the next round finishes it without
        // taking a byte.
        need_ = kPcapRecordHeaderBytes + le32(part_.data() + 8);
        state_ = state::record_body;
      }
      break;
    case state::record_body:
      have_last_ = true;
      last_sec_ = le32(part_.data());
      last_sub_ = le32(part_.data() + 4);
      whole.insert(whole.end(), part_.begin(), part_.end());
      part_.clear();
      state_ = state::record_header;
      need_ = kPcapRecordHeaderBytes;
      break;
    }
    if (!ok) {
      part_.clear();
      return false;
    }
  }
}

}  // namespace framegrab
