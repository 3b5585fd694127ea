/*
 * Waits in poll on standard input and on a pipe that the signal handler writes to, so a key and
 * SIGINT or SIGTERM wake the same loop. The previous signal actions are put back once the loop has
 * ended, whatever ended it.
 */
#include "wait_input.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace linkbridge_detail {

namespace {

int g_signalPipe[2] = {-1, -1};

void on_signal(int) {
  // write may change errno, which the interrupted code could be about to test.
  const int saved = errno;
  const char c = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
  errno = saved;
}

}  // namespace

int wait_key_or_signal(bool (*accept)(int c), bool end_at_eof) {
  // Made once and kept for later calls. Non-blocking ends let the drain loop stop on an empty pipe
  // and keep the handler from hanging on a full one.
  if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return -1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_int {}, old_term {};
  ::sigaction(SIGINT, &sa, &old_int);
  ::sigaction(SIGTERM, &sa, &old_term);

  bool input_open = true;
  int result = -1;
  for (;;) {
    // poll ignores a negative descriptor, so ended input can't wake the loop over and over.
    pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      char drain[16];
      // A byte left here would end the next call at once.
      while (::read(g_signalPipe[0], drain, sizeof drain) > 0) {
      }
      break;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      unsigned char c = 0;
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n == 1 && accept(c)) {
        result = c;
        break;
      }
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        if (end_at_eof)
          break;
        input_open = false;  // no more keys: only a signal ends the wait
      }
    }
  }
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  return result;
}

}  // namespace linkbridge_detail
