// The run-state analyser: redraws once a second the raw state of one
// channel's host-to-card communication (ring indices, process-data queues,
// PDO module words, cross-process locks). It only reads: no lock is taken,
// nothing is written to the card or the shared segments.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "ravn/api_ecat.h"
#include "ravn/pci_if.h"

class busscope {
 public:
  // args: word or program, alias, channel. Returns only when the arguments
  // are refused or the channel cannot be opened; version is the banner's.
  busscope(int argc, char **argv, const char *version = "1.0.1");
  ~busscope();
  busscope(const busscope &) = delete;
  busscope &operator=(const busscope &) = delete;

  void PrintRunState();
  void PrintfPDOStatus();

  // One screen of pass number pass, without the cursor movements.
  std::string render(uint32_t pass);
  // 0 after a run on the channel or a help request, 1 when it could not be read.
  int status() const { return status_; }

  struct ring {
    const uint32_t *index = nullptr;  // {read, write}; null: bad descriptor
    const uint8_t *entries = nullptr;
    uint32_t mask = 0;
    uint32_t unit = 0;
    uint32_t index_offset = 0;  // from the block start
    uint32_t entry_offset = 0;
  };

 private:
  int GetStructPtr(int alias, int channel);
  std::string pdo_status();

  uint16_t alias_ = 0, channel_ = 0;
  uint32_t block_card_addr_ = 0;
  const uint8_t *config_ = nullptr;
  const uint8_t *block_ = nullptr;
  const uint8_t *pdo_ = nullptr;  // null: versions do not match
  ECAT_HANDLE handle_ = nullptr;
  int status_ = 1;
  const uint8_t *piinfo_ = nullptr;
  int board_ = 0;  // the opened board's number, which keys its locks
  ring rings_[8];
  const char *names_[8] = {};
  std::map<int, std::function<ravn_lock_t *(int board, int channel)>> locks_;
};

namespace cardtool::scope {

inline constexpr uint32_t SCOPE_MAILBOX_VERSION = 3;
inline constexpr uint32_t SCOPE_PDO_VERSION = 0x06000000;

// The PDO compatible version of a PDO version word, decoded as the host
// library does at open.
uint32_t pdo_compatible_version(uint32_t pdo_word);
bool versions_match(uint32_t mailbox_word, uint32_t pdo_word);

// A mailbox ring from its descriptor at desc_offset; false (index null)
// when its index pair does not lie inside the block.
bool ring_from_descriptor(const uint8_t *block, uint32_t desc_offset, busscope::ring *out);

// "|name|0x r|0x w|unit|0x mask|fill|0x last|\r\n" for the given indices.
std::string ring_line(const char *name, uint32_t read, uint32_t write, uint32_t unit,
                      uint32_t mask, uint32_t entry_offset, uint32_t block_card_addr);

// The PDO status table for the PDO module record at pdo, the configuration
// block, the channel and its PI information record.
std::string pdo_status_table(const uint8_t *pdo, const uint8_t *config, uint32_t channel,
                             const uint8_t *piinfo, uint32_t block_card_addr);

}  // namespace cardtool::scope
