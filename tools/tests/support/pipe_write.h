// Writes to a child's standard input. A child that ended without reading it
// closes the pipe, and the write's SIGPIPE would end the whole test program:
// the signal is held for this thread during the write and taken back when it
// came, so the caller sees EPIPE instead.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>

namespace tooltest {

// Writes all of `size` bytes; false (errno set) when the pipe closed or failed.
inline bool write_to_child(int fd, const void *data, size_t size) {
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  const char *p = static_cast<const char *>(data);
  bool ok = true;
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      ok = false;
      break;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  const int saved = errno;
  if (!ok && saved == EPIPE && !sigismember(&before, SIGPIPE)) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = saved;
  return ok;
}

}  // namespace tooltest
