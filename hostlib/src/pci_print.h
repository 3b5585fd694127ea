// Coloured console lines of the host library: errors red, notices yellow, each framed
// so that the colour does not leak into the caller's output.
#pragma once

#include <cstdio>

#define RAVN_RED "\033[31m"
#define RAVN_YELLOW "\033[33m"
#define RAVN_RESET "\033[0m"

#define ravn_print_red(fmt, ...) std::printf(RAVN_RED fmt RAVN_RESET, __VA_ARGS__)
#define ravn_print_yellow(fmt, ...) std::printf(RAVN_YELLOW fmt RAVN_RESET, __VA_ARGS__)
