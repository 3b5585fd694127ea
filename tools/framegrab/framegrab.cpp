/*
 * Records network traffic from an EtherCAT device over its RPC link into a local pcap file.
 * wireshark_test opens the recorder pseudo-file, writes the capture parameters, and runs
 * read_stream while a second thread prints the speed; the two threads share the atomic byte total
 * and the connection flag. read_stream passes the received bytes through a pcap_follower to the
 * file, and reconnects or restarts the capture when the answers call for it. A process-wide stop
 * flag, set by request_stop or by the signal thread, ends the loops. EcatLoadEniFile separately
 * downloads the device's configuration to a file.
 */
#include "framegrab.h"

#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pcap_follow.h"
#include "ravn/rpc/ecatrpc.h"

namespace framegrab {

namespace {

constexpr uint32_t kReadSize = 16384;
constexpr long kCommandTimeoutMs = 4000;
// Used by ecat_ctrl::stop, so that releasing a connection waits less for an answer than normal
// commands do.
constexpr long kStopTimeoutMs = 1000;
constexpr EcatResult kNoCapture = 0x8052;     // none, or the card saves it itself
constexpr EcatResult kCaptureEnded = 0x8071;  // full, or this reader a whole buffer behind

// Null means the system time; wireshark_test reads it once, when it names the file.
std::atomic<clock_fn> g_clock{nullptr};
// Nothing here clears the flag, so once set it also ends later captures and reconnections.
std::atomic<bool> g_stop{false};

// Sleeps in short slices so that a requested stop is seen at once; false
// when it was.
bool sleep_unless_stopped(std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  for (;;) {
    if (stop_requested())
      return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end)
      return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now,
                                                                              std::chrono::milliseconds(50)));
  }
}

void print_failure(EcatResult code, const char *call) {
  std::printf("Failed %d on %s\r\n", static_cast<int>(code), call);
}

// Writes the lowest byte first whatever the host's byte order: 100000, which is 0x000186A0,
// becomes A0 86 01 00.
void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

EcatResult write_parameters(ecat_ctrl &ecat, uint32_t max_size, uint32_t save_remote) {
  uint8_t param[8];
  put_le32(param, max_size);
  put_le32(param + 4, save_remote);
  uint32_t wr_len = sizeof param;
  return EcatRPCFoEWrite(ecat.connect_id, ecat.hMaster, kRecorderSlave, param, &wr_len);
}

// The stop record ({0}, 4 bytes) unless the card saves the capture itself;
// its answer does not matter, the card stops either way.
void write_stop_record(ecat_ctrl &ecat, uint32_t save_remote) {
  if (save_remote != 0)
    return;
  uint8_t zero[4] = {0, 0, 0, 0};
  uint32_t length = sizeof zero;
  EcatRPCFoEWrite(ecat.connect_id, ecat.hMaster, kRecorderSlave, zero, &length);
}

// Returns the given result when the close succeeds; a failing close returns its own code instead,
// even if an earlier error was passed in.
int stop_steps(ecat_ctrl &ecat, uint32_t save_remote, int result) {
  write_stop_record(ecat, save_remote);
  const EcatResult closed = EcatRPCFoEClose(ecat.connect_id, ecat.hMaster, kRecorderSlave);
  if (closed != 0) {
    print_failure(closed, "EcatRPCFoEClose(ecat.connect_id, ecat.hMaster, 0xFFFF)");
    return static_cast<int>(closed);
  }
  std::printf("\r\n");
  return result;
}

EcatResult open_recorder(ecat_ctrl &ecat) {
  return EcatRPCFoEOpen(ecat.connect_id, ecat.hMaster, kRecorderSlave, "wireshark", 0, 3);
}

// One attempt of the reconnection: client, master reference, pseudo-file.
bool reconnect_once(ecat_ctrl &ecat) {
  // Releases what the lost connection or a half-finished attempt still holds, and resets the ids,
  // before a new client is started.
  ecat.stop();
  uint16_t id = 0xFFFF;
  if (EcatRPCStartClientEx(ecat.address.c_str(), ecat.port, &id) != 0)
    return false;
  ecat.connect_id = id;
  EcatRPCSetCommandTimeoutEx(id, kCommandTimeoutMs);
  void *master = nullptr;
  // The client has to be stopped here and the fields reset, so that a later ecat.stop() does not
  // stop the same id twice. If opening the recorder fails instead, the fields stay set and the
  // next stop() releases both.
  if (EcatRPCCreateMaster(id, &master) != 0) {
    EcatRPCStopClientEx(id);
    ecat.connect_id = 0xFFFF;
    ecat.hMaster = nullptr;
    return false;
  }
  ecat.hMaster = master;
  return open_recorder(ecat) == 0;
}

// Until it works or a stop is requested (false).
bool reconnect(ecat_ctrl &ecat) {
  // The first attempt is made at once; later ones follow a pause of one second, with a dot printed
  // for each.
  for (;;) {
    if (stop_requested())
      return false;
    std::printf(".");
    std::fflush(stdout);
    if (reconnect_once(ecat))
      break;
    if (!sleep_unless_stopped(std::chrono::seconds(1)))
      return false;
  }
  std::printf("\nEtherCAT reconnect success.\n");
  std::fflush(stdout);
  return true;
}

// A new capture on the card: the stop record, then the parameters.
bool restart_capture(ecat_ctrl &ecat, uint32_t max_size, uint32_t save_remote, pcap_follower &follow) {
  std::printf("\r\nThe card's capture starts again.\r\n");
  std::fflush(stdout);
  write_stop_record(ecat, save_remote);
  // The follower is reset before the parameters start a new capture, because the next bytes belong
  // to a new stream. A false result sends read_stream into its reconnection.
  follow.restart();
  return write_parameters(ecat, max_size, save_remote) == 0;
}

enum class loop_end { stopped, ended, saved_on_card, link_lost };

// Reads until the capture ends, a stop is requested or the link is lost (the
// connection flag clear then, the stop steps cannot run).
loop_end read_stream(ecat_ctrl &ecat, FILE *file, uint32_t max_size, uint32_t save_remote,
                     std::atomic<bool> &connected, std::atomic<uint32_t> &total) {
  std::vector<uint8_t> buffer(kReadSize);
  std::vector<uint8_t> whole;
  pcap_follower follow;
  bool first_read = true;  // right after the parameters or a reconnect
  while (!stop_requested()) {
    uint32_t length = kReadSize;
    const EcatResult r = EcatRPCFoERead(ecat.connect_id, ecat.hMaster, kRecorderSlave, buffer.data(), &length);
    // A successful but empty answer means no data yet; the short sleep keeps the loop from
    // spinning.
    if (r == 0 && length == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (r == 0) {
      length = std::min(length, kReadSize);
      // Counts the bytes received, which can differ from the bytes written to the file.
      total.fetch_add(length);
      first_read = false;
      whole.clear();
      // Whatever take handed back is written even when it reports a misfit; the capture is
      // restarted after that.
      const bool fits = follow.take(buffer.data(), length, whole);
      if (!whole.empty()) {
        std::fwrite(whole.data(), 1, whole.size(), file);
        std::fflush(file);
      }
      if (fits || restart_capture(ecat, max_size, save_remote, follow))
        continue;
    } else if (r == kCaptureEnded) {
      std::printf("\r\nThe card's capture has ended (%d).\r\n", static_cast<int>(r));
      return loop_end::ended;
    } else if (r == kNoCapture && first_read && save_remote != 0) {
      std::printf("\r\nThe card saves the capture itself (test.pcap) and streams nothing.\r\n");
      return loop_end::saved_on_card;
    } else if (r == kNoCapture && first_read) {
      // A restarted master has no capture; once per connection.
      first_read = false;
      if (restart_capture(ecat, max_size, save_remote, follow))
        continue;
    } else {
      std::printf("\nEcatRPCFoERead return failed:%d\r\n", static_cast<int>(r));
    }
    // Pauses the statistics line, which would otherwise overwrite the reconnect messages.
    connected = false;
    std::printf("EtherCAT try reconnect");
    std::fflush(stdout);
    // What the lost answer carried is gone from the card's stream.
    follow.cut_back();
    if (!reconnect(ecat))
      return loop_end::link_lost;
    // The reconnection opens the recorder but writes no parameters. A capture still running is
    // simply read on; if the next answer is kNoCapture, this flag lets the branch above start a
    // new one.
    first_read = true;
    connected = true;
  }
  return loop_end::stopped;
}

}  // namespace

const char *usage_text() {
  return "framegrab <ip> <port> [<max_size>] [save_remote]\n"
         "\n"
         "EtherCAT data capture tool, version:1.0.2\n"
         "framegrab 192.168.0.100 5000 100000\n"
         "\n"
         "ip              device LAN ip address, .s.g 192.168.0.100\n"
         "port            device LAN port, .s.g 5000\n"
         "max_size        file max byte size, default is 16MB, max is 50MB\n"
         "save_remote     when true will save on remote, default is false";
}

// Base 0 reads "100000" as decimal, "0x10" as 16 and "010" as 8; text that does not start with a
// number gives 0.
uint32_t parse_number(const char *text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }

std::string narrow_adapter_name(const uint16_t *name) {
  std::string narrow;
  for (const uint16_t *c = name; c != nullptr && *c != 0; ++c) {
    const unsigned char byte = static_cast<unsigned char>(*c);
    // The test on the full 16-bit unit is needed because byte holds its low half: 0x0141 would
    // otherwise pass as 0x41, the letter A. "eth0:1" becomes "eth0_1", and a null name gives an
    // empty string.
    const bool kept = *c < 0x80 && (std::isalnum(byte) || byte == '.' || byte == '-' || byte == '_');
    narrow.push_back(kept ? static_cast<char>(byte) : '_');
  }
  return narrow;
}

std::string capture_file_name(const std::string &adapter, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  return adapter + "_record_" + stamp + ".pcap";
}

void set_clock(clock_fn clock) { g_clock = clock; }

void request_stop() { g_stop = true; }
bool stop_requested() { return g_stop.load(); }

struct stop_on_signals::impl {
  sigset_t set;
  sigset_t before;
  std::atomic<bool> done{false};
  std::thread waiter;
};

stop_on_signals::stop_on_signals() : impl_(new impl) {
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  // Blocks both signals before the thread starts, so that it inherits the mask and they stay
  // pending for sigtimedwait. Threads created later by this thread inherit it too; one that
  // already runs with them unblocked could still take the default action, so construct this object
  // first.
  pthread_sigmask(SIG_BLOCK, &impl_->set, &impl_->before);
  impl_->waiter = std::thread([p = impl_] {
    // Waits 100 ms at a time, so the destructor's done flag is noticed without a signal.
    const timespec slice{0, 100000000};
    while (!p->done.load()) {
      const int signal = sigtimedwait(&p->set, nullptr, &slice);
      if (signal == SIGINT || signal == SIGTERM)
        request_stop();
    }
  });
}

stop_on_signals::~stop_on_signals() {
  impl_->done = true;
  // The waiter uses impl_ until it ends, so the join must come before the delete. The old mask is
  // restored for the calling thread alone, so destroy the object on the thread that built it.
  impl_->waiter.join();
  pthread_sigmask(SIG_SETMASK, &impl_->before, nullptr);
  delete impl_;
}

}  // namespace framegrab

using namespace framegrab;

// May be called repeatedly: the reset id makes a second call do nothing. The master is freed
// first, since that call still needs the client.
int ecat_ctrl::stop() {
  if (connect_id != 0xFFFF) {
    EcatRPCSetCommandTimeoutEx(connect_id, kStopTimeoutMs);
    if (hMaster != nullptr)
      EcatRPCFreeMaster(connect_id, hMaster);
    EcatRPCStopClientEx(connect_id);
  }
  connect_id = 0xFFFF;
  hMaster = nullptr;
  return 0;
}

// Runs on its own thread; the caller joins it before the pointed-to variables go out of scope.
// Speed is the growth since the last print, about a second earlier: 204800 new bytes show as
// 200.0KB. The carriage return and trailing blanks let each line overwrite the last.
void wireshark_printf(const std::atomic<bool> *stop, const std::atomic<bool> *connected,
                      const std::atomic<uint32_t> *total, uint32_t /*ring_size*/) {
  uint32_t previous = 0;
  while (!stop->load()) {
    if (connected->load()) {
      const uint32_t now = total->load();
      std::printf("Speed: %.1fKB, Size: %.3fMB               \r", (now - previous) / 1024.0, now / 1048576.0);
      std::fflush(stdout);
      previous = now;
    }
    // A second in slices, so that the stop is seen at once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!stop->load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Once the recorder is open, the exits go through stop_steps, except after a lost link, where
// there is no connection to close it on. The early error returns leave the client and master to
// the caller; after a capture, ecat.stop() releases them here.
int wireshark_test(ecat_ctrl &ecat, const std::string &net_name, uint32_t max_size, uint32_t save_remote) {
  EcatResult hr = open_recorder(ecat);
  if (hr != 0) {
    print_failure(hr, "EcatRPCFoEOpen(ecat.connect_id, ecat.hMaster, 0xFFFF, \"wireshark\", 0, "
                      "ECAT_FOE_OPEN_READ | ECAT_FOE_OPEN_WRITE)");
    return static_cast<int>(hr);
  }
  hr = write_parameters(ecat, max_size, save_remote);
  if (hr != 0) {
    print_failure(hr, "hr = EcatRPCFoEWrite(ecat.connect_id, ecat.hMaster, 0xFFFF, (ECAT_BYTE*)param, &wr_len)");
    return stop_steps(ecat, save_remote, static_cast<int>(hr));
  }
  const clock_fn clock = g_clock.load();
  const std::string name = capture_file_name(net_name, clock != nullptr ? clock() : std::time(nullptr));
  FILE *file = std::fopen(name.c_str(), "wb");
  if (file == nullptr) {
    std::printf("open file(%s) failed!\r\n", name.c_str());
    return stop_steps(ecat, save_remote, kCannotCreateFile);
  }
  std::printf("Capture start, ring buffer size: %.3fMB\r\n", max_size / 1048576.0);
  std::printf("Save to file: %s\r\n", name.c_str());
  std::fflush(stdout);

  std::atomic<bool> stop{false}, connected{true};
  std::atomic<uint32_t> total{0};
  std::thread statistics(wireshark_printf, &stop, &connected, &total, max_size);
  const loop_end end = read_stream(ecat, file, max_size, save_remote, connected, total);
  stop = true;
  // The thread uses the local atomics and prints to the same line, so it is joined before the
  // closing messages.
  statistics.join();
  std::fclose(file);
  int result = 0;
  if (end != loop_end::link_lost)
    result = stop_steps(ecat, save_remote, 0);
  ecat.stop();
  std::printf("Total: %u bytes\r\n", total.load());
  std::fflush(stdout);
  return result;
}

int EcatLoadEniFile(uint16_t connect_id, void *hMaster) {
  char checksum[64] = {};
  uint32_t length = sizeof checksum;
  uint8_t done = 0;
  // Asks for the checksum with offset 0xFFFFFFFF; the text is not used, but a failure here ends
  // the function before any file is created.
  EcatResult hr = EcatRPCDownloadConfigAsString(connect_id, hMaster, checksum, &length, 0xFFFFFFFFu, &done);
  if (hr != 0) {
    print_failure(hr, "EcatRPCDownloadConfigAsString(connect_id, hMaster, checksum, &length, 0xFFFFFFFF, &done)");
    return static_cast<int>(hr);
  }
  FILE *file = std::fopen("device_eni.xml", "wb");
  if (file == nullptr) {
    print_failure(ECAT_E_FAIL, "file == NULL ? ECAT_E_FAIL : ECAT_S_OK");
    return static_cast<int>(ECAT_E_FAIL);
  }
  char piece[2048];
  uint32_t offset = 0;
  // The checksum call may have set the flag, which would skip the download loop.
  done = 0;
  while (done == 0) {
    length = sizeof piece;
    hr = EcatRPCDownloadConfigAsString(connect_id, hMaster, piece, &length, offset, &done);
    if (hr != 0) {
      print_failure(hr, "EcatRPCDownloadConfigAsString(connect_id, hMaster, buffer, &length, offset, &done)");
      std::fclose(file);
      return static_cast<int>(hr);
    }
    // Keeps the write inside piece whatever length came back. With full pieces, 5000 bytes arrive
    // as 2048, 2048 and 904, at offsets 0, 2048 and 4096.
    length = std::min<uint32_t>(length, sizeof piece);
    std::fwrite(piece, 1, length, file);
    offset += length;
  }
  std::fclose(file);
  std::printf("Read device eni file success\n");
  return 0;
}
