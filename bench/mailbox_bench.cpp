// One small mailbox query through the rings, against the physical limit of a
// cross-process request: a bare futex ping-pong between two processes. The
// card runs in a process of its own and polls its rings without sleeping, so
// the figure is the host library's own cost plus the wake-up.
// bench-libs: pci_ravn cardsim ravn_test_isolation
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "ratio.h"
#include "ravn/pci_if.h"
#include "ravn/pci_mailbox.h"
#include "ravnsim/card.h"

namespace {

// ---- the limit: two processes waking each other through shared futexes -----------

void futex_wait(uint32_t *word, uint32_t expected) {
  syscall(SYS_futex, word, FUTEX_WAIT, expected, nullptr, nullptr, 0);
}
void futex_wake(uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }
uint32_t load(uint32_t *w) { return std::atomic_ref<uint32_t>(*w).load(std::memory_order_acquire); }
void bump(uint32_t *w) {
  std::atomic_ref<uint32_t>(*w).fetch_add(1, std::memory_order_release);
  futex_wake(w);
}

// words[0]: pings, words[1]: pongs, words[2]: stop.
template <bool ResponderSpins>
void futex_ping_pong(benchmark::State &state) {
  auto *words = static_cast<uint32_t *>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  words[0] = words[1] = words[2] = 0;
  const pid_t child = fork();
  if (child == 0) {
    uint32_t seen = 0;
    for (;;) {
      uint32_t now;
      while ((now = load(&words[0])) == seen && !load(&words[2])) {
        if (!ResponderSpins)
          futex_wait(&words[0], seen);
      }
      if (load(&words[2]))
        _exit(0);
      seen = now;
      bump(&words[1]);
    }
  }
  uint32_t pongs = 0;
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    bump(&words[0]);
    while (load(&words[1]) == pongs)
      futex_wait(&words[1], pongs);
    ++pongs;
  }
  bench_ratio::record(ResponderSpins ? "futex ping-pong, responder spins" : "futex ping-pong", state, lap);
  std::atomic_ref<uint32_t>(words[2]).store(1, std::memory_order_release);
  bump(&words[0]);
  waitpid(child, nullptr, 0);
  munmap(words, 4096);
}

// The card polls without sleeping: the ping-pong whose responder spins is the
// like-for-like limit, the one that sleeps the usual one.
const bool kPairs = [] {
  bench_ratio::compare("mailbox round trip against a futex ping-pong", "mailbox", "futex ping-pong",
                       bench_ratio::kNoGoal);
  bench_ratio::compare("mailbox round trip against a ping-pong, responder spins", "mailbox",
                       "futex ping-pong, responder spins", bench_ratio::kNoGoal);
  return true;
}();

void BM_FutexPingPong(benchmark::State &state) { futex_ping_pong<false>(state); }
void BM_FutexPingPongResponderSpins(benchmark::State &state) { futex_ping_pong<true>(state); }

// ---- the mailbox: one query against the simulated card in another process ---------

struct card_process {
  std::string dir;
  pid_t pid = -1;
  int stop_fd = -1;

  bool start() {
    char pattern[] = "/tmp/ravn-bench-XXXXXX";
    if (!mkdtemp(pattern))
      return false;
    dir = pattern;
    int ready[2], stop[2];
    if (pipe(ready) != 0 || pipe(stop) != 0)
      return false;
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(stop[1]);
      ravnsim::card::card_options opt;
      opt.dir = dir;
      opt.busy_poll = true;
      auto card = ravnsim::card::card::start(opt);
      const char ok = card ? 1 : 0;
      (void)!write(ready[1], &ok, 1);
      char c;
      (void)!read(stop[0], &c, 1);  // until the parent closes its end
      card.reset();
      _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    stop_fd = stop[1];
    char ok = 0;
    const bool started = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    setenv("RAVN_SIM_DIR", dir.c_str(), 1);
    return started;
  }

  ~card_process() {
    if (stop_fd >= 0)
      close(stop_fd);
    if (pid > 0)
      waitpid(pid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The board list of a process is built once, so the card is started once and
// serves every run of the benchmark.
struct card_and_channel {
  card_process card;
  board_node node{};
  std::unique_ptr<mail_channel> mail = std::make_unique<mail_channel>();
  bool ok = card.start() && getBoardHandle("ID0", &node) == 0 &&
            mail_channel_open(mail.get(), &node, 0) == 0;
};

void BM_MailboxRoundTrip(benchmark::State &state) {
  static card_and_channel c;
  if (!c.ok) {
    state.SkipWithError("simulated card did not start");
    return;
  }
  mail_channel *mail = c.mail.get();
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    uint32_t running = 1, len = sizeof running;
    const int st = mailbox_query_ex(&mail->high, MAIL_CMD_BUS_IS_RUNNING, nullptr, 0, &running,
                                    &len, 1000, nullptr, nullptr);
    if (st != 0) {
      state.SkipWithError("query failed");
      break;
    }
    benchmark::DoNotOptimize(running);
  }
  bench_ratio::record("mailbox", state, lap);
}

}  // namespace

BENCHMARK(BM_FutexPingPong)->UseRealTime();
BENCHMARK(BM_FutexPingPongResponderSpins)->UseRealTime();
BENCHMARK(BM_MailboxRoundTrip)->UseRealTime();
