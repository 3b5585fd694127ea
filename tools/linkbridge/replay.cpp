// The repeat mode: a save log's line range sent again to one card channel.
#include "replay.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bridge_context.h"
#include "driver_check.h"
#include "ravn/api_ecat.h"
#include "ravn/api_status.h"
#include "ravn/api_sock.h"
#include "traffic.h"

using namespace linkbridge_detail;

namespace {

// Loads records from a save log and posts them again to one card channel while a second thread
// drains the replies. RepeatProcess fills g_records before either thread starts and the sender
// just reads it, so it needs no lock. The sender paces itself on the message count of the reply
// analyser, which the receiver feeds, and sets the stop flag at the end to release the receiver.
// The channel is closed after both have been joined, since both use its handle.
std::vector<SendDataStu> g_records;

void sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

namespace linkbridge_detail {

// Reverses save_line: "7,2,3[10, 20, 30, ]" gives channel 7, command 2 and the bytes 10, 20, 30.
// The record is written after all three numbers have parsed, so a false result leaves it
// untouched.
bool parse_save_line(const std::string &line, SendDataStu *record) {
  unsigned long id = 0, command = 0, length = 0;
  char *end = nullptr;
  const char *p = line.c_str();
  id = std::strtoul(p, &end, 10);
  if (end == p || *end != ',')
    return false;
  p = end + 1;
  command = std::strtoul(p, &end, 10);
  if (end == p || *end != ',')
    return false;
  p = end + 1;
  length = std::strtoul(p, &end, 10);
  if (end == p || length > 0xFFFFFFFFul)
    return false;
  record->channel_id = static_cast<uint32_t>(id);
  record->command = static_cast<uint32_t>(command);
  record->data.clear();
  if (length == 0)
    return true;
  // A line that gives fewer bytes than its length leaves the rest 0; one that
  // gives more is cut at its length. The length itself is bounded by what a
  // line of its size can hold, so a damaged number cannot exhaust memory.
  const size_t open = line.find('['), close = line.find(']', open == std::string::npos ? 0 : open);
  record->data.assign(std::min<size_t>(length, line.size()), 0);
  if (open == std::string::npos || close == std::string::npos)
    return true;
  const std::string values = line.substr(open + 1, close - open - 1);
  size_t k = 0;
  // Stops when the record is full or the values run out. The writer ends its list with ", ", so
  // the last piece can be a single space, which must not be read as another 0.
  for (size_t at = 0; at <= values.size() && k < record->data.size();) {
    const size_t comma = values.find(',', at);
    const std::string piece = values.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (piece == " " || piece.empty())
      break;
    // strtoul skips the space that follows each comma in the log.
    record->data[k++] = static_cast<uint8_t>(std::strtoul(piece.c_str(), nullptr, 10));
    if (comma == std::string::npos)
      break;
    at = comma + 1;
  }
  return true;
}

// Counts lines from 0, including blank and unreadable ones, so begin and end are line numbers and
// not record numbers. With begin 1 and end 3 the second and third lines are taken; a line that
// does not parse is dropped but still counted.
std::vector<SendDataStu> read_save_log(std::FILE *log, uint32_t begin, uint32_t end) {
  std::vector<SendDataStu> records;
  if (!log)
    return records;
  std::string line;
  uint32_t number = 0;
  for (int c; number < end;) {
    line.clear();
    while ((c = std::fgetc(log)) != EOF && c != '\n')
      line += static_cast<char>(c);
    // Nothing read before EOF means the last line had its newline. A last line without one still
    // goes through and ends the loop further down.
    if (line.empty() && c == EOF)
      break;
    SendDataStu r;
    if (number >= begin && parse_save_line(line, &r))
      records.push_back(std::move(r));
    ++number;
    if (c == EOF)
      break;
  }
  return records;
}

}  // namespace linkbridge_detail

void RepeateSendData(ECAT_HANDLE channel, std::atomic<bool> *stop) {
  const bridge_settings &s = bridge().settings;
  // A post the card never takes gives up after the handle's time-out, which
  // the replay leaves at the library's default.
  constexpr int64_t give_up_ms = 20000;
  for (uint32_t r = 1; r <= s.repeat_count; ++r) {
    uint32_t k = 1;
    for (const SendDataStu &rec : g_records) {
      std::printf("%u-%u.  chan:%u,cmd:%u,length:%u\n", r, k++, rec.channel_id, rec.command,
                  static_cast<unsigned>(rec.data.size()));
      std::fflush(stdout);
      // Read before the post: a fast reply could otherwise be counted already, and the wait below
      // would run its full length.
      const uint32_t before = recv_analyser().messages();
      const int64_t start = get_tick();
      int rc;
      while ((rc = EcatSockClientPostData(channel, rec.channel_id, rec.command,
                                          rec.data.empty() ? nullptr : rec.data.data(),
                                          static_cast<uint32_t>(rec.data.size()))) != 0) {
        // get_tick counts microseconds, so the division gives milliseconds: 20,000,000 ticks reach
        // the 20000 limit. The test follows a failed post, so a record gets at least one attempt.
        if ((get_tick() - start) / 1000 >= give_up_ms)
          break;
        sleep_ms(10);
      }
      if (rc != 0)
        std::fprintf(stderr, "linkbridge: record %u-%u not taken by the card (%d)\n", r, k - 1, rc);
      // Waits about a second at most for the next complete reply, whichever request it answers,
      // then moves on. Records without data or not taken by the card do not wait.
      for (int i = 0; rc == 0 && !rec.data.empty() && i < 1000 && recv_analyser().messages() == before; ++i)
        sleep_ms(1);
      if (s.repeat_delay_ms)
        sleep_ms(s.repeat_delay_ms);
    }
  }
  ConsoleOutput("send done!!\r\n");
  // Leaves the receiver two seconds for late replies before it is told to stop.
  sleep_ms(2000);
  stop->store(true);
}

void RepeateRecvData(ECAT_HANDLE channel, std::atomic<bool> *stop) {
  const bridge_settings &s = bridge().settings;
  std::vector<uint8_t> buffer(SOCK_CARD_PAYLOAD_MAX);
  while (!stop->load()) {
    // length goes in as the room in the buffer and comes back as the bytes received, so it must be
    // set again each round.
    uint32_t id = 0, length = SOCK_CARD_PAYLOAD_MAX;
    // Calls the underscore function because EcatSockClientGetData would feed the analyser itself
    // and the bytes would count twice. The repeat mode sets print, which keeps the count the
    // sender waits on moving.
    if (_EcatSockClientGetData(channel, &id, buffer.data(), &length) == 0 && s.print)
      recv_analyser().run(buffer.data(), static_cast<int>(length), data_analyse::reply, s.print_args);
    sleep_ms(1);
  }
}

int RepeatProcess() {
  const bridge_settings &s = bridge().settings;
  std::FILE *log = std::fopen(s.log_file.c_str(), "r");
  if (!log) {
    std::fprintf(stderr, "linkbridge: cannot open the log %s: %s\n", s.log_file.c_str(),
                 std::strerror(errno));
    return 1;
  }
  g_records = read_save_log(log, s.repeat_begin, s.repeat_end);
  // read_save_log sees a read error as a plain EOF, so the stream is asked here, before fclose
  // makes it unusable.
  const bool read_failed = std::ferror(log) != 0;
  std::fclose(log);
  if (read_failed) {
    std::fprintf(stderr, "linkbridge: cannot read the log %s\n", s.log_file.c_str());
    return 1;
  }

  char name[32];
  // The card is opened by its alias: alias 7 gives "AL7".
  std::snprintf(name, sizeof name, "AL%d", s.repeat_alias);
  ECAT_HANDLE channel = nullptr;
  if (tool_args::report_missing_driver())
    return 1;
  if (const int rc = EcatOpen(&channel, name, static_cast<uint32_t>(s.repeat_channel)); rc != 0) {
    std::fflush(stdout);
    if (tool_args::report_missing_driver())
      return 1;
    std::fprintf(stderr, "ERROR: EcatOpen open fail(%d)\r\n", rc);
    std::fprintf(stderr, "linkbridge: alias %d channel %d: %s\n", s.repeat_alias, s.repeat_channel,
                 EcatErrorGetErrorMessage(rc));
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread sender(RepeateSendData, channel, &stop);
  std::thread receiver(RepeateRecvData, channel, &stop);
  // The sender ends by itself and sets stop, which the receiver's loop needs in order to end.
  sender.join();
  receiver.join();
  EcatClose(channel);
  return 0;
}
