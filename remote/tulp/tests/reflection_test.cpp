/*
 * Checks how served functions are registered, described and called, and how data is kept for each
 * connection. A request is decoded, its name looked up, the caller's rights tested and the
 * arguments decoded before the function writes its binjson reply. Call counters and the function
 * list are shared by all tests in the program, so the tests compare counts before and after
 * instead of expecting fixed totals.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "call_helpers.h"
#include "served_test_functions.h"
#include "tulp/reflection.h"

namespace {
namespace reflection_test {

using tulp::reflect_context;
using tulp::reflect_function;
using tulp_test::call;
using tulp_test::hex;
using wrap_stack = reflect_context::item_of_user_data;

// Throws for an unknown name, so a test stops with that name in the message instead of using a
// null pointer.
reflect_function& fn(const char* name) {
  auto* f = tulp_test::registry_lookup(nullptr, tulp::make_view(name));
  if (f == nullptr) throw std::runtime_error(std::string("not registered: ") + name);
  return *f;
}

std::string binjson_request(const char* name, uint32_t number, const char* text) {
  std::ostringstream out;
  tulp::json_encode enc(out, tulp::json_encode::binjson);
  tulp::stream_convert_floor fl{nullptr, &enc};
  fl << name;
  tulp::string_view_type view = tulp::make_view(text);
  // The references point at the locals above, so the arguments have to be encoded before this
  // function returns.
  tulp::_any_reference args[] = {tulp::_any_reference::of(number), tulp::_any_reference::of(view)};
  fl << tulp::array_view_type<tulp::_any_reference>{args, 2};
  return out.str();
}

TEST(Registry, FactoriesBuildOnceAndLink) {
  int linked = 0;
  for (auto factory : served_test::factories) {
    reflect_function& f = factory();
    EXPECT_EQ(&f, &factory());
    int seen = 0;
    // The whole list is walked and matches are counted, so an entry linked twice would give 2
    // instead of passing unnoticed.
    for (auto* p = tulp::gdata_of_reflect_function<0>::func_list; p; p = p->next) seen += p == &f;
    EXPECT_EQ(seen, 1);
    linked += seen;
  }
  EXPECT_EQ(linked, 3);
  EXPECT_EQ(tulp::gdata_of_reflect_function<0>::dec_gc, nullptr);
}

// Turns each parameter into "name:type", so a whole signature can be compared in one step.
std::vector<std::string> params(const tulp::argv_list_basic* list) {
  tulp::argv_list_basic::param_desc d;
  list->get_descriptor(d);
  std::vector<std::string> out;
  for (uint32_t i = 0; i < d.count; ++i)
    out.push_back(std::string(d.params[i]->name()->view()) + ":" +
                  std::string(d.params[i]->type()->view()));
  return out;
}

TEST(Registry, Descriptors) {
  for (const char* name : {"_ping", "_echo", "_count"}) {
    const auto* d = fn(name).desc;
    EXPECT_STREQ(d->version, "1.0.0");
    EXPECT_EQ(d->mode, 0x1ff);
    EXPECT_EQ(d->second_name.size, 0u);
    // The return value is listed as the first output, under a fixed name.
    EXPECT_EQ(params(d->outputs).at(0), "__functionRult:int32_t");
    EXPECT_EQ(fn(name).body->get_descriptor(), d);
  }
  EXPECT_TRUE(params(fn("_ping").desc->inputs).empty());
  EXPECT_EQ(params(fn("_echo").desc->inputs),
            (std::vector<std::string>{"number:uint32_t", "text:tulp::string_view_type"}));

  // A version given as three numbers is encoded as one quoted, dotted string.
  tulp::param_key<tulp::data_version> version("version", "data_version", {1, 0, 0});
  EXPECT_EQ(version.name()->view(), "version");
  std::ostringstream out;
  tulp::json_encode enc(out, tulp::json_encode::compact);
  tulp::stream_convert_floor fl{nullptr, &enc};
  version.value(fl);
  EXPECT_EQ(out.str(), "\"1.0.0\"");
}

TEST(RunCall, ThreeSyntaxesOneBinjsonReply) {
  tulp_connect_user_data_item_array conn;
  reflect_context& ctx = conn.context();
  // The four spellings must produce the same reply bytes, and each must count as one call.
  const uint32_t before = fn("_echo").calls;
  const std::string want = "06030c0508" + hex("ab:5") + "07";  // [6, "ab:5"]
  for (const std::string& request :
       {binjson_request("_echo", 5, "ab"), std::string("\"_echo\" [5, 'ab']"),
        std::string("_echo 5 ab"), std::string("_echo 5 'ab'\n")}) {
    const auto r = call(request, ctx);
    EXPECT_EQ(r.error.function, "") << r.error.text;
    EXPECT_EQ(hex(r.reply), want) << request;
  }
  EXPECT_EQ(fn("_echo").calls, before + 4);

  EXPECT_EQ(hex(call("_ping", ctx).reply), "06030e07");
  EXPECT_EQ(hex(call("\"_ping\" []", ctx).reply), "06030e07");
  EXPECT_EQ(hex(call("_ping;", ctx).reply), "06030e07");
}

// Each row fails at a different stage, and the counter shows how far it got. Unknown names,
// missing rights and a malformed name stop before the count, while argument errors come after it.
// Rights 6 and 0x30 are both refused because they lack the lowest bit, which 7 has.
TEST(RunCall, RefusedCalls) {
  tulp_connect_user_data_item_array conn;
  reflect_context& ctx = conn.context();
  // This is the type's mangled name in the Itanium C++ ABI, so the expected texts hold for
  // compilers such as GCC and Clang that follow it.
  const std::string tuple_type = "N4tulp17convert_stream_toIjEE";
  struct row {
    std::string request;
    uint16_t rights;
    const char* function;
    std::string text;
    uint32_t counted;  // the runner counts a call before its body decodes the arguments
  } rows[] = {
      {"\"_nope\" [1]", 7, "parser", "Key error: function '_nope' not find!", 0},
      {binjson_request("_echo", 5, "ab"), 6, "must_be_executable",
       "System error: person execute limit!", 0},
      {"_echo 5 ab", 0x30, "must_be_executable", "System error: person execute limit!", 0},
      {"_echo 5", 7, "list_end",
       "Index error: condition: _pos_index==sizeof...(_Args), args: 1 == 2", 1},
      {"\"_echo\" ['x', 'ab']", 7, "value",
       "Type error: input 'string' not match to '" + tuple_type + "'", 1},
      {"_echo -v ab", 7, "key_start",
       "Type error: input '{' not match to "
       "'N4tulp29convert_stream_to_tuple_nokeyIJRjRNS_16string_view_typeEEEE'",
       1},
      {"[1]", 7, "list_start",
       "Type error: input '[' not match to 'N4tulp17convert_stream_toINS_16string_view_typeEEE'",
       0},
  };
  for (const auto& r : rows) {
    const uint32_t before = fn("_echo").calls;
    // Set again for every row, because all rows share one context and an earlier row may have
    // removed the right to execute.
    ctx.rights[0] = r.rights;
    const auto got = call(r.request, ctx);
    EXPECT_EQ(got.error.function, r.function) << r.request;
    EXPECT_EQ(got.error.text, r.text) << r.request;
    EXPECT_EQ(fn("_echo").calls, before + r.counted) << r.request;
  }
}

TEST(RunCall, KeyErrorLineAsTheServerSendsIt) {
  tulp_connect_user_data_item_array conn;
  const std::string request = "\"f\" [1]";
  tulp::json_decode d(request.data(), request.size());
  std::ostringstream reply;
  tulp::json_encode enc(reply, tulp::json_encode::binjson);
  try {
    // Called directly rather than through the helper, because the test needs the exception object
    // itself to format it.
    tulp::run_call(d, conn.context(), enc, tulp_test::registry_lookup, nullptr);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    std::ostringstream line;
    line << tulp::format_exception{e};
    const std::string text = line.str();
    const std::string head = "reflect_exception: parser@reflection.cpp(";
    const std::string tail = "): Key error: function 'f' not find!";
    // The line number sits between head and tail. This check makes sure at least one character is
    // there and keeps the subtractions below from wrapping around.
    ASSERT_GT(text.size(), head.size() + tail.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Only digits are required here, so editing the library source does not break the test.
    const std::string line_number = text.substr(head.size(), text.size() - head.size() - tail.size());
    EXPECT_EQ(line_number.find_first_not_of("0123456789"), std::string::npos) << text;
  }
}

// Two calls on the first connection give different counts, while the second connection starts
// afresh. After a reset the slot is empty, and the next call builds it again from the beginning.
TEST(RunCall, UserDataSlotKeepsStatePerConnection) {
  tulp_connect_user_data_item_array a, b;
  auto count_of = [](tulp_connect_user_data_item_array& conn) {
    return hex(call("_count", conn.context()).reply);
  };
  EXPECT_EQ(count_of(a), "0603000302" "07");
  EXPECT_EQ(count_of(a), "0603000304" "07");
  EXPECT_EQ(count_of(b), "0603000302" "07");
  a.reset(nullptr);
  EXPECT_FALSE(a.user_data().constructed(served_test::counter_slot));
  EXPECT_EQ(count_of(a), "0603000302" "07");

  reflect_context bare;  // no user data
  const auto r = call("_count", bare);
  EXPECT_EQ(r.error.function, "user_data_get");
  EXPECT_EQ(r.error.text, "System error: reflect_context user_data is null!");
}

// Destructors report here only while a test has set the pointer; otherwise they do nothing.
std::vector<int>* destroyed = nullptr;
template <int N>
struct tracked {
  int value = N;
  ~tracked() {
    if (destroyed) destroyed->push_back(N);
  }
};

// Slots are filled in the order 1, 2, 4, 0 but destroyed as 4, 2, 1, 0, so the slot number decides
// and not the time of creation. Slot 3 is never asked for and stays unbuilt.
TEST(UserData, LazySlotsAndReverseReset) {
  std::vector<int> order;
  destroyed = &order;
  {
    reflect_context::user_data ud;
    auto& one = ud.get<wrap_stack::any_wrap_stack<tracked<1>>>(1);
    EXPECT_EQ(one.value, 1);
    one.value = 10;
    // A second get must return the existing object, with its changed value, instead of building
    // another.
    EXPECT_EQ(&ud.get<wrap_stack::any_wrap_stack<tracked<1>>>(1), &one);
    EXPECT_EQ(ud.get<wrap_stack::any_wrap_stack<tracked<1>>>(1).value, 10);
    ud.get<wrap_stack::any_wrap_heap<tracked<2>>>(2);
    ud.get<wrap_stack::any_wrap_stack<tracked<4>>>(4);
    ud.get<wrap_stack::any_wrap_stack<tracked<0>>>(0);
    EXPECT_FALSE(ud.constructed(3));
    ud.reset();
    EXPECT_EQ(order, (std::vector<int>{4, 2, 1, 0}));
    for (unsigned i = 0; i < 5; ++i) EXPECT_FALSE(ud.constructed(i));
    EXPECT_EQ(ud.get<wrap_stack::any_wrap_stack<tracked<1>>>(1).value, 1);  // made again
  }
  // The reset above ended the list with 0, so a final 1 can only come from the rebuilt slot being
  // destroyed at the end of the scope.
  EXPECT_EQ(order.back(), 1);  // destroying the user data resets it
  // The vector is local to this test, so the pointer must not outlive it.
  destroyed = nullptr;
}

TEST(ConnectionItems, ContextResetAndTimeout) {
  tulp_connect_user_data_item_array conn;
  reflect_context& ctx = conn.context();
  EXPECT_EQ(ctx.rights[0], 7);
  EXPECT_EQ(ctx.rights[1], 7);
  EXPECT_EQ(ctx.udata, &conn.user_data());
  const std::string nothing;
  tulp::json_decode d(nothing.data(), nothing.size());
  // Fills the context with values that reset has to clear; args points at a local decoder and must
  // not be kept.
  ctx.args = &d;
  ctx.rights[0] = 1;
  conn.timeout(nullptr);  // the default callbacks do nothing
  conn.reset(nullptr);
  EXPECT_EQ(ctx.args, nullptr);
  EXPECT_EQ(ctx.result, nullptr);
  EXPECT_EQ(ctx.udata, nullptr);
  EXPECT_EQ(ctx.rights[0], 7);
  // This call is more than a comparison: context() also attaches the user data again, which reset
  // had left null. The next check depends on it.
  EXPECT_EQ(&conn.context(), &ctx);
  EXPECT_EQ(ctx.udata, &conn.user_data());
}

}  // namespace reflection_test
}  // namespace
