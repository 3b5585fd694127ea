// The EoE switch between two real Linux network stacks: the tunnel's device
// is a TAP in the test process's own network namespace ("the card"), and S2's
// endpoint is a TAP in a second namespace that a thread of the test unshares
// and stays in. Echoes go both ways through ICMP datagram sockets: ARP is
// flooded from the tunnel to all three slaves, the answers come back to the
// tunnel by its MAC, and 1442-byte frames are cut into fragments by the
// master towards S2 and by S2 towards the master. tshark then reads the
// segment's capture.
//
// Both namespaces and TAPs belong to this process alone and go with it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sim/eoe_on_wire.h"
#include "support/tap_device.h"
#include "support/tshark.h"
#include "tests/master_record_support.h"

namespace ravn::test {
namespace {
namespace eoe_tap_itest {

using ravnsim::segment::tap_port;

const char* const kNeeds = "needs root, network namespaces and /dev/net/tun: ";
const Mac kCardMac{0x02, 0x00, 0x00, 0x00, 0x0E, 0x01};
const Mac kFarMac{0x02, 0x00, 0x00, 0x00, 0x0E, 0x02};
constexpr size_t kEchoData = 1400;  // a 1442-byte Ethernet frame
constexpr size_t kEchoFrame = 14 + 20 + 8 + kEchoData;

// Settings of the calling thread's namespace, as `sysctl -w` would write them.
bool set_sysctl(const std::string& key, const std::string& value) {
  std::string path = key;
  for (char& c : path)
    if (c == '.') c = '/';
  std::ofstream file("/proc/sys/" + path);
  file << value << "\n";
  file.flush();
  return static_cast<bool>(file);
}

// `ip` and the settings for one side, from the thread in its namespace
// (a child inherits the namespace of the thread that forks it). IPv6 off
// keeps router solicitations out of the capture; the ping range lets root's
// ICMP datagram sockets work.
std::string configure_side(const std::string& tap, const Mac& mac, const std::string& address) {
  char m[18];
  std::snprintf(m, sizeof m, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  if (!set_sysctl("net.ipv6.conf." + tap + ".disable_ipv6", "1")) return "IPv6 stays on for " + tap;
  if (!set_sysctl("net.ipv4.ping_group_range", "0 0")) return "no ping_group_range";
  const std::string command =
      "ip link set dev " + tap + " address " + m + " && ip addr add " + address + " dev " + tap +
      " && ip link set " + tap + " up";
  if (std::system(command.c_str()) != 0) return "failed: " + command;
  return {};
}

// A TAP in the calling thread's namespace, made after new interfaces were
// told to keep IPv6 off.
std::unique_ptr<tap_port> open_tap(const std::string& name, std::string* error) {
  set_sysctl("net.ipv6.conf.default.disable_ipv6", "1");
  return tap_port::open(name, error);
}

struct Echoes {
  int replies = 0;  // echoes answered whole
  int retries = 0;  // echoes sent again after a reply did not come
  std::string why;  // why an echo could not be sent
};

// Echoes of kEchoData bytes to `to` through an ICMP datagram socket of the
// calling thread's namespace, one at a time, each sent up to 8 times (a
// frame the wire lost takes the echo with it; a loaded machine loses a few).
Echoes echo(const std::string& to, int count) {
  Echoes out;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    out.why = std::string("no ICMP datagram socket: ") + std::strerror(errno);
    return out;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, to.c_str(), &address.sin_addr);
  uint16_t seq = 0;
  for (int i = 0; i < count && out.why.empty(); ++i) {
    const uint16_t first = static_cast<uint16_t>(seq + 1);
    bool answered = false;
    for (int attempt = 0; attempt < 8 && !answered; ++attempt) {
      if (attempt > 0) ++out.retries;
      std::vector<uint8_t> request(sizeof(icmphdr) + kEchoData);
      icmphdr header{};
      header.type = ICMP_ECHO;
      header.un.echo.sequence = htons(++seq);
      std::memcpy(request.data(), &header, sizeof header);
      for (size_t k = 0; k < kEchoData; ++k) request[sizeof header + k] = static_cast<uint8_t>(k * 7 + i);
      if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          static_cast<ssize_t>(request.size())) {
        out.why = std::string("echo not sent: ") + std::strerror(errno);
        break;
      }
      // The first wait is long (ARP goes through the switch first, and a
      // slow reply is no lost one); a late reply to an earlier try counts.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(attempt == 0 ? 10 : 3);
      while (!answered && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        std::vector<uint8_t> reply(request.size() + 64);
        const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
        icmphdr got{};
        if (n != static_cast<ssize_t>(request.size())) continue;
        std::memcpy(&got, reply.data(), sizeof got);
        const uint16_t s = ntohs(got.un.echo.sequence);
        answered = got.type == ICMP_ECHOREPLY && s >= first && s <= seq &&
                   std::equal(request.begin() + sizeof got, request.end(), reply.begin() + sizeof got);
      }
    }
    if (answered) ++out.replies;
  }
  ::close(fd);
  return out;
}

// A thread that leaves the process's namespace for one of its own and runs
// what it is given there, one job at a time.
class NamespaceThread {
 public:
  NamespaceThread() : thread_([this] { loop(); }) {}
  ~NamespaceThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  // Runs `job` in the namespace and waits for it; false when the namespace
  // could not be made (`why()` says why).
  bool run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
    if (!why_.empty()) return false;
    jobs_.push_back(std::move(job));
    changed_.notify_all();
    changed_.wait(lock, [&] { return jobs_.empty() && !busy_; });
    return true;
  }
  std::string why() {
    std::lock_guard<std::mutex> lock(mutex_);
    return why_;
  }

 private:
  void loop() {
    const std::string why = ::unshare(CLONE_NEWNET) == 0 ? "" : std::strerror(errno);
    std::unique_lock<std::mutex> lock(mutex_);
    why_ = why;
    started_ = true;
    changed_.notify_all();
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      lock.unlock();
      job();
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false, busy_ = false, stop_ = false;
  std::string why_;
  std::thread thread_;
};

bool is_arp_request_from(const Bytes& f, const Mac& from) {
  return f.size() >= 22 && std::all_of(f.begin(), f.begin() + 6, [](uint8_t b) { return b == 0xFF; }) &&
         std::equal(from.begin(), from.end(), f.begin() + 6) && f[12] == 0x08 && f[13] == 0x06 && f[21] == 1;
}
bool is_to(const Bytes& f, const Mac& to) { return f.size() >= 6 && std::equal(to.begin(), to.end(), f.begin()); }

class EoETapNamespaces : public EoEOnWire {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << kNeeds << "not root";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << kNeeds << "/dev/net/tun: " << std::strerror(errno);
    // Before any thread of the test exists: every later one is made in here.
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << kNeeds << std::strerror(errno);
    EoEOnWire::SetUp();
  }

  // The card's side here, S2's endpoint on a TAP in the second namespace.
  void prepare_segment() override {
    std::string error;
    std::unique_ptr<tap_port> card = open_tap("card0", &error);
    ASSERT_TRUE(card) << error;
    ASSERT_EQ(configure_side("card0", kCardMac, "10.77.0.1/24"), "");
    card_ = std::make_unique<TapEthernetDevice>(std::move(card));

    far_ = std::make_unique<NamespaceThread>();
    std::unique_ptr<tap_port> s2;
    std::string configured;
    ASSERT_TRUE(far_->run([&] {
      s2 = open_tap("s2eoe", &error);
      if (s2) configured = configure_side("s2eoe", kFarMac, "10.77.0.2/24");
    })) << kNeeds << far_->why();
    ASSERT_TRUE(s2) << error;
    ASSERT_EQ(configured, "");
    ASSERT_TRUE(segment_->attach_eoe_tap(kS2, std::move(s2)));
  }

  // Every frame an endpoint received so far.
  std::map<size_t, std::vector<Bytes>> endpoints() {
    std::map<size_t, std::vector<Bytes>> got;
    for (size_t s : {kS1, kS2, kS3})
      for (auto& f : segment_->take_eoe_frames(s)) got[s].push_back(std::move(f.data));
    return got;
  }

  std::unique_ptr<TapEthernetDevice> card_;
  std::unique_ptr<NamespaceThread> far_;
};

TEST_F(EoETapNamespaces, EchoesCrossTheSwitchBothWaysAndTsharkReadsTheFragments) {
  RAVN_REQUIRE_TSHARK();
  master_->error.traceMode = ECAT_TRACE_MODE_ENABLED;
  master_->error.severityMask = 0xFFFF;
  master_->error.locationMask = 0xFFFF;
  start_to_op();
  if (HasFatalFailure()) return;
  EXPECT_EQ(EcatEoETunnelIsReady(&master_->eoeTunnel), 3);
  EXPECT_EQ(card_->ups.load(), 1) << "the device goes up once for all its users";
  EXPECT_EQ(std::memcmp(master_->eoeTunnel.mac, kCardMac.data(), 6), 0) << "the tunnel's MAC is the TAP's";
  // What the start traced (a frame lost while the line came up is no excuse later).
  std::string before;
  for (const std::string& line : trace_lines(master_)) before += "\n" + line;

  const Echoes near = echo("10.77.0.2", 5);
  Echoes far;
  ASSERT_TRUE(far_->run([&] { far = echo("10.77.0.1", 3); }));
  // The switch cannot recover a fragment the wire lost (the frame is
  // dropped with an error line), so an echo may be sent again only when the
  // master traced a lost EtherCAT frame; on a quiet machine none is.
  const std::vector<std::string> traced = trace_lines(master_);
  std::string lines, all = before;
  bool wireLoss = false;
  for (const std::string& line : traced)
    for (const char* text : {"EtherCAT frame receive timeout", "Unable to send ethernet frame"})
      wireLoss = wireLoss || line.find(text) != std::string::npos;
  for (const std::string& line : traced) {
    all += "\n" + line;
    if (line.find("EoE") != std::string::npos && (!wireLoss || line.find("EoE: Wrong") == std::string::npos))
      lines += "\n" + line;
  }
  EXPECT_EQ(lines, "") << "EoE lines no lost frame explains:" << all;
  EXPECT_EQ(near.why, "");
  EXPECT_EQ(near.replies, 5) << "from the card's side, sent again " << near.retries << " times:" << all;
  EXPECT_EQ(far.why, "");
  EXPECT_EQ(far.replies, 3) << "from S2's side, sent again " << far.retries << " times:" << all;
  const int retries = near.retries + far.retries;
  if (!wireLoss) {
    EXPECT_EQ(retries, 0) << all;
  }

  // ARP from the card reached every slave; the echoes, unicast to S2's
  // side, reached S2 alone, and nothing the far side sent to the card's
  // MAC was flooded.
  std::map<size_t, std::vector<Bytes>> got = endpoints();
  for (size_t s : {kS1, kS2, kS3}) {
    EXPECT_TRUE(
        std::any_of(got[s].begin(), got[s].end(), [](const Bytes& f) { return is_arp_request_from(f, kCardMac); }))
        << "no ARP request at S" << s;
    for (const Bytes& f : got[s]) EXPECT_FALSE(is_to(f, kCardMac)) << "S" << s << " got a frame for the card";
  }
  for (size_t s : {kS1, kS3})
    for (const Bytes& f : got[s]) EXPECT_FALSE(is_to(f, kFarMac)) << "S" << s << " got a frame for S2's side";
  size_t echoesAtS2 = 0;
  for (const Bytes& f : got[kS2]) echoesAtS2 += is_to(f, kFarMac) && f.size() == kEchoFrame ? 1 : 0;
  EXPECT_GE(echoesAtS2, 8u) << "5 requests and 3 replies";
  EXPECT_LE(echoesAtS2, 8u + static_cast<size_t>(retries));
  EXPECT_EQ(card_->notWritten.load(), 0u);
  for (size_t s : {kS1, kS2, kS3}) EXPECT_EQ(segment_->eoe_counts(s).frames_dropped, 0u) << s;

  segment_->stop_capture();
  const std::string capture = shell_quote(dir_.file("segment.pcap"));
  const std::string inner = " --disable-protocol ip --disable-protocol ipv6 --disable-protocol arp";
  EXPECT_EQ(run_tshark("-r " + capture + inner + " -Y " + shell_quote(kTsharkHealthFilter) +
                       " -T fields -e frame.number -e _ws.expert.message"),
            "");
  // One run of tshark (a capture of every cycle is long): per packet its
  // source MAC, then the fields of every EoE telegram in it, in order.
  const std::vector<std::string> fields = {"type", "fragno", "offset", "frame", "last", "init.ipaddr", "init.macaddr"};
  std::string arguments =
      "-r " + capture + inner + " -Y ecat_mailbox.eoe -T fields -E separator=, -E 'aggregator=|' -e eth.src";
  for (const std::string& f : fields) arguments += " -e ecat_mailbox.eoe." + f;
  std::set<std::string> types, addresses, macs;
  // Fragments of the echo frames. Fragment 0's data go to the Ethernet
  // dissector, so its source MAC follows the EtherCAT frame's: frames from
  // the card were cut by the master for S2, those from S2's side by S2.
  std::set<std::tuple<int, int, int, int>> fragments;  // fragment number, offset, frame number, last
  std::set<std::pair<std::string, int>> echoes;         // source MAC and frame number of each echo frame
  for (const std::string& line : split(run_tshark(arguments), '\n')) {
    if (line.empty()) continue;
    std::vector<std::vector<std::string>> row;
    for (const std::string& field : split(line, ',')) row.push_back(split(field, '|'));
    ASSERT_EQ(row.size(), 1 + fields.size()) << line;
    types.insert(row[1].begin(), row[1].end());
    if (!row[6][0].empty()) addresses.insert(row[6].begin(), row[6].end());
    if (!row[7][0].empty()) macs.insert(row[7].begin(), row[7].end());
    // Only fragments (type 0) have the next four fields: they stay in step.
    if (row[2][0].empty()) continue;
    for (size_t k = 3; k <= 5; ++k) ASSERT_EQ(row[k].size(), row[2].size()) << line;
    size_t inner = 1;  // eth.src: the EtherCAT frame's, then one per fragment 0
    for (size_t i = 0; i < row[2].size(); ++i) {
      const int fragno = std::stoi(row[2][i]), offset = std::stoi(row[3][i]), frame = std::stoi(row[4][i]);
      fragments.emplace(fragno, offset, frame, std::stoi(row[5][i]));
      if (fragno != 0) continue;
      ASSERT_LT(inner, row[0].size()) << line;
      const std::string& source = row[0][inner++];
      if (offset == 1472) echoes.emplace(source, frame);
    }
  }
  EXPECT_EQ(types, (std::set<std::string>{"0", "2", "3"})) << "fragments, the init commands and their answers";
  EXPECT_EQ(addresses, (std::set<std::string>{"10.77.0.11", "10.77.0.12", "10.77.0.13"}));
  EXPECT_EQ(macs, (std::set<std::string>{"02:00:00:00:01:01", "02:00:00:00:01:02", "02:00:00:00:01:03"}));
  // 1442 bytes through 122 bytes of room either way: fragment 0 gives the
  // size (46 units), 96 bytes each, fragment 14 the last with 98 bytes.
  std::set<int> echoFrames;
  for (const auto& [n, o, f, l] : fragments)
    if (n == 0 && o == 1472 && l == 0) echoFrames.insert(f);
  EXPECT_FALSE(echoFrames.empty());
  for (int f : echoFrames)
    for (int k = 1; k <= 14; ++k)
      EXPECT_TRUE(fragments.count({k, 96 * k, f, k == 14 ? 1 : 0})) << "frame " << f << " fragment " << k;
  auto cut = [&](const std::string& source) {
    return std::count_if(echoes.begin(), echoes.end(), [&](const auto& e) { return e.first == source; });
  };
  // Frame numbers have 4 bits: a few echoes more, sent again, still fit.
  EXPECT_GE(cut("02:00:00:00:0e:01"), 8) << "the master cut 5 requests and 3 replies for S2";
  EXPECT_GE(cut("02:00:00:00:0e:02"), 8) << "S2 cut 5 replies and 3 requests for the master";
  EXPECT_LE(echoes.size(), 16u + 2 * static_cast<size_t>(retries));
}

}  // namespace eoe_tap_itest
}  // namespace
}  // namespace ravn::test
