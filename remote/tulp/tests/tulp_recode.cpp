// Reads one buffer (binjson, JSON text or shell text) on standard input and writes every
// top-level item back as binjson on standard output.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <vector>

#include "tulp/exception.h"
#include "tulp/json.h"

int main() {
  std::vector<char> input;
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;)
    input.insert(input.end(), chunk, chunk + n);
  try {
    std::ostringstream out;
    tulp::json_encode encoder(out, tulp::json_encode::binjson);
    tulp::json_decode decoder(input.data(), input.size());
    decoder.print(encoder);
    const std::string bytes = out.str();
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << tulp::format_exception{e} << "\n";
    return 1;
  }
}
