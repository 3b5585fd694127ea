// The repeat mode: a save log's line range sent again to one card channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ravn/pci_types.h"

// Replay: the records of a save log line range, sent to one channel.
struct SendDataStu {
  uint32_t channel_id = 0;
  uint32_t command = 0;
  std::vector<uint8_t> data;
};

int RepeatProcess();
void RepeateSendData(ECAT_HANDLE channel, std::atomic<bool> *stop);
void RepeateRecvData(ECAT_HANDLE channel, std::atomic<bool> *stop);

namespace linkbridge_detail {

// Reads one save log line; at most length values are taken, missing bytes
// are 0. False when the three numbers are not there.
bool parse_save_line(const std::string &line, SendDataStu *record);
// The records of lines [begin, end) of a log.
std::vector<SendDataStu> read_save_log(std::FILE *log, uint32_t begin, uint32_t end);

}  // namespace linkbridge_detail
