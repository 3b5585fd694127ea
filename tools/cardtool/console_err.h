// The console's failure lines: "ERR: <function><line>: <call> failed: err(code):text".
#pragma once

#include <cstdio>

#include "ravn/api_status.h"

#define CONSOLE_ERR(fn, call, code)                                                            \
  std::fprintf(stderr, "ERR: %s<%d>: " call " failed: err(%d):%s\n", fn, __LINE__, static_cast<int>(code), \
              EcatErrorGetErrorMessage(static_cast<int>(code)))
