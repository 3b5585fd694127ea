// The bridge's traffic entry points, save log, printouts, message analyser and
// the replay of a save log.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "ravn/pci_types.h"
#include "ravn/rpc/EcatPipe.h"
#include "ravn/rpc/rpc_types.h"

// Host to card: the save log line, the printout, then the host library's post.
int EcatSockClientPostData(ECAT_HANDLE channel, uint32_t channel_id, uint32_t command,
                           const void *data, uint32_t length);
// Card to host: the host library's get, then the printout. data holds 2048 bytes.
int EcatSockClientGetData(ECAT_HANDLE channel, uint32_t *channel_id, void *data, uint32_t *length);

// printf to standard output, at most 2047 characters, under the output lock.
void ConsoleOutput(const char *format, ...) __attribute__((format(printf, 1, 2)));
// System clock in microseconds; printed times are get_tick() minus tick zero.
int64_t get_tick();
// Keeps the low 8 bits of each 16-bit unit up to the terminator. A null
// source gives "", a null destination null.
char *_wchar2char(char *destination, const char16_t *source);

// Reassembles the RPC messages of one direction of the socket traffic and
// prints a line per call or reply.
class data_analyse {
 public:
  enum show_mode { call = 0, reply = 1 };
  static constexpr uint32_t kPayloadMax = 1u << 20;

  data_analyse();
  // Feeds a piece of the stream; safe from any thread.
  void run(const void *data, int length, show_mode mode, bool print_args);
  uint32_t messages() const { return m_messages.load(); }

 private:
  void run_locked(const uint8_t *data, uint32_t length, show_mode mode, bool print_args);
  void decode(show_mode mode, int32_t *result, std::string *name);
  void print_args();
  void print_blob(const uint8_t *data, uint32_t size);
  void report_item(const _BLOBITEMHDR &item, uint32_t offset);

  std::mutex m_lock;
  std::atomic<uint32_t> m_messages{0};
  uint32_t m_headerHeld = 0;
  CEcatPipe::tagHeader m_header{};
  std::vector<uint8_t> m_payload;
  uint32_t m_counted = 0;
  uint32_t m_kept = 0;
  std::vector<_ECAT_VALUE_EX> m_values;
  std::vector<uint32_t> m_valueBytes;  // data bytes behind each value, for bounded texts
};

namespace linkbridge_detail {

// One save log line: "id,command,length[b, b, ]".
std::string save_line(uint32_t channel_id, uint32_t command, const void *data, uint32_t length);
// Card-to-host get that also reports the entry's command.
int EcatSockClientGetDataEx(ECAT_HANDLE channel, uint32_t *channel_id, void *data,
                            uint32_t *length, uint32_t *command);

// The save log: opened empty in save mode, closed by the first board thread
// to end; every write checks under the lock that it is open.
bool open_save_log(const std::string &path);
void close_save_log();

// The console's text as written: on a terminal as it stands, elsewhere (a
// pipe, a file) without its colour escapes.
std::string console_text(std::string text, bool terminal);

data_analyse &send_analyser();
data_analyse &recv_analyser();

}  // namespace linkbridge_detail
