/*
 * Answers test calls through small structs, each pairing a static descriptor with a `run` that
 * decodes its arguments, computes and replies. The descriptor's parameter lists and the
 * decode_args and reply calls are written separately, so their order and types must be changed
 * together. Registration and the `factories` table both name the same three structs. Only the
 * counter keeps state from one call to the next, in the context's user data.
 */
#include "served_test_functions.h"

#include <string>

namespace served_test {
namespace {

using tulp::argv_list;
using tulp::make_view;
using tulp::param_position;
using fn_descriptor = tulp::reflect_function::descriptor;

// A function-local static, because descriptors hold its address and must not outlive it.
const argv_list<1>& result_only() {
  static const argv_list<1> out{param_position("__functionRult", "int32_t")};
  return out;
}

struct ping {
  static const fn_descriptor& descriptor() {
    static const tulp::argv_list_empty in;
    static const fn_descriptor d{make_view("_ping"), {}, &in, &result_only(),
                                      make_view("answers 7."), "1.0.0", 0x1ff};
    return d;
  }
  static int run(tulp::reflect_context& ctx) {
    ctx.decode_args();
    int32_t result = 7;
    ctx.reply(result);
    return 0;
  }
};

struct echo {
  static const fn_descriptor& descriptor() {
    static const argv_list<2> in{param_position("number", "uint32_t"),
                                 param_position("text", "tulp::string_view_type")};
    static const argv_list<2> out{param_position("__functionRult", "int32_t"),
                                  param_position("echo", "std::string")};
    static const fn_descriptor d{make_view("_echo"), {}, &in, &out,
                                      make_view("text and number back."), "1.0.0", 0x1ff};
    return d;
  }
  static int run(tulp::reflect_context& ctx) {
    uint32_t number = 0;
    tulp::string_view_type text;
    ctx.decode_args(number, text);
    // The result differs from the input, so a reply shows that `run` computed it: number 41 with
    // text "hi" gives 42 and "hi:41".
    int32_t result = static_cast<int32_t>(number) + 1;
    std::string echoed = std::string(text.view()) + ":" + std::to_string(number);
    ctx.reply(result, echoed);
    return 0;
  }
};

struct count {
  static const fn_descriptor& descriptor() {
    static const tulp::argv_list_empty in;
    static const argv_list<2> out{param_position("__functionRult", "int32_t"),
                                  param_position("count", "uint32_t")};
    static const fn_descriptor d{make_view("_count"), {}, &in, &out,
                                      make_view("calls on this connection."), "1.0.0", 0x1ff};
    return d;
  }
  static int run(tulp::reflect_context& ctx) {
    ctx.decode_args();
    // Bound by reference so the increment below changes the stored counter and not a copy.
    auto& state = ctx.user_data_get()
                      .get<tulp::reflect_context::item_of_user_data::any_wrap_stack<counter>>(
                          counter_slot);
    int32_t result = 0;
    // Incremented before it is sent, so a fresh counter answers 1.
    uint32_t n = ++state.count;
    ctx.reply(result, n);
    return 0;
  }
};

}  // namespace

TULP_REFLECT_REGISTER(ping);
TULP_REFLECT_REGISTER(echo);
TULP_REFLECT_REGISTER(count);

// The array size is part of the type declared in the header; a fourth function needs both changed.
const std::array<tulp::reflect_factory, 3> factories = {
    &tulp::__tulp_ref_func_factory__<ping>::instance,
    &tulp::__tulp_ref_func_factory__<echo>::instance,
    &tulp::__tulp_ref_func_factory__<count>::instance,
};

}  // namespace served_test
