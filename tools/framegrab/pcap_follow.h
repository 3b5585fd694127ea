// Follows the records of the pcap stream read from the card, so that the
// local file only ever receives whole records: a record torn by a lost read,
// or the bytes of a stream that went on without us, never reach it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace framegrab {

inline constexpr uint32_t kPcapMagicNanos = 0xA1B23C4Du;
inline constexpr uint32_t kPcapMagicMicros = 0xA1B2C3D4u;
inline constexpr size_t kPcapFileHeaderBytes = 24;
inline constexpr size_t kPcapRecordHeaderBytes = 16;
// The card's snapshot length: no frame record is longer.
inline constexpr uint32_t kPcapMaxRecordBytes = 262144;

class pcap_follower {
 public:
  // Takes the next bytes of the card's stream and appends to whole the bytes
  // of every record they complete (the first stream's 24-byte header too).
  // false: the bytes cannot continue the file (an unknown or changed header,
  // a record header that is not plausible); the rest of them is dropped and
  // the caller restarts the card's capture.
  bool take(const uint8_t *data, size_t n, std::vector<uint8_t> &whole);
  // The link dropped: the record begun is gone, the next byte must start one.
  void cut_back();
  // The card's capture starts afresh: the file goes on with the new stream's
  // records, without its header; their times start again.
  void restart();
  // Bytes of an unfinished header or record, held back from the file.
  size_t pending() const { return part_.size(); }

 private:
  bool header_done(std::vector<uint8_t> &whole);
  bool record_header_plausible() const;

  enum class state { file_header, record_header, record_body };
  state state_ = state::file_header;
  std::vector<uint8_t> part_;
  size_t need_ = kPcapFileHeaderBytes;
  uint32_t magic_ = 0;  // of the file; 0 before its header
  bool have_last_ = false;
  uint32_t last_sec_ = 0, last_sub_ = 0;
};

}  // namespace framegrab
