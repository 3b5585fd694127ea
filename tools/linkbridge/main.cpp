// The linkbridge program: the bridge until a key (Enter is enough), the end
// of its input, SIGINT or SIGTERM.
//   exit status: 0 done, 1 a failure (driver, second instance, save log,
//   replay log or channel), 2 a refused command line
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "bridge_context.h"
#include "linkbridge.h"
#include "wait_input.h"

int main(int argc, char **argv) {
  try {
    linkbridge running(argc, argv);
    if (linkbridge_detail::bridge().settings.mode == WORK_REPEAT) {
      // The replay is over; its key wait is for a person at a terminal.
      if (::isatty(STDIN_FILENO))
        linkbridge_detail::wait_key_or_signal([](int) { return true; }, true);
      return running.status() == 0 ? 0 : 1;
    }
    // An input that has ended can bring no key: a bridge nobody can stop
    // from its terminal must not outlive it.
    linkbridge_detail::wait_key_or_signal([](int) { return true; }, true);
  } catch (const std::exception &e) {
    // The driver cannot be reached; its message is out already.
    std::fprintf(stderr, "linkbridge: %s\n", e.what());
    return 1;
  }
  return 0;
}
