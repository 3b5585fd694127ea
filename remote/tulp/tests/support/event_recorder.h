// A visitor that takes every event and writes it down as text, key arguments included.
#pragma once

#include <sstream>
#include <string>

#include "tulp/json.h"

namespace tulp_test {

// Tokens land in `text` in arrival order with one space between them, so a list holding the
// integer 1 reads "[ 1 ]".
class event_recorder : public tulp::stream_convert_basic {
 public:
  using floor = tulp::stream_convert_floor;
  void list_start(floor&) override { add("["); }
  void list_separate(floor&) override { add(","); }
  void list_end(floor&) override { add("]"); }
  void dict_start(floor&) override { add("{"); }
  void dict_end(floor&) override { add("}"); }
  void dict_connect(floor&) override { add(":"); }
  void dict_separate(floor&) override { add(","); }
  void key_start(floor&, tulp::string_view_type key) override {
    add("key(" + std::string(key.view()) + ")");
  }
  void key_end(floor&) override { add("/key"); }
  void value(floor&, tulp::null_type) override { add("null"); }
  void value(floor&, bool v) override { add(v ? "true" : "false"); }
  void value(floor&, int64_t v) override { add(std::to_string(v)); }
  // The "d" keeps a double apart from an integer: 1.0 gives "1d" where the integer gives "1".
  // Default stream precision rounds to six significant digits.
  void value(floor&, double v) override {
    std::ostringstream os;
    os << v << "d";
    add(os.str());
  }
  // The length bounds the copy, so embedded zero bytes survive; quotes inside are not escaped.
  void value(floor&, const char* bytes, uint32_t length) override {
    add("\"" + std::string(bytes, length) + "\"");
  }
  // Leaves no token in `text`, as does on_fl_exit.
  void* value(floor&, const std::type_info&) override { return nullptr; }
  void on_fl_exit(floor&, bool) override {}

  std::string text;

 private:
  void add(const std::string& t) { text += text.empty() ? t : " " + t; }
};

}  // namespace tulp_test
