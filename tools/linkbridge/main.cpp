// The linkbridge program: the bridge until a key (Enter is enough).
#include <cstdio>
#include <exception>

#include "linkbridge.h"
#include "wait_input.h"

int main(int argc, char **argv) {
  try {
    linkbridge bridge(argc, argv);
    linkbridge_detail::wait_key_or_signal([](int) { return true; });
  } catch (const std::exception &e) {
    // The driver cannot be reached; its message is out already.
    std::fprintf(stderr, "linkbridge: %s\n", e.what());
    return 1;
  }
  return 0;
}
