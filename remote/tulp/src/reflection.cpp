/*
 * Looks up and runs one requested function, and keeps the per-connection state a call uses.
 * run_call decodes the name from the request, gets the function from the caller's lookup, points
 * the context at request and result, checks the execute right and runs the body. The item array
 * holds a context in slot 0 and its user data in slot 1, makes each on first use and passes resets
 * and time-outs to those that exist. Functions are also chained into one global list under a lock.
 */
#include "tulp/reflection.h"

#include <cstdio>

namespace tulp {

void param_key<data_version>::value(stream_convert_floor& fl) const {
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%d.%d.%d", version.major, version.minor,
                              version.patch);
  fl.current->value(fl, text, static_cast<uint32_t>(n));
}

// One execute bit set in both mode and rights[0] is enough. Mode 0644 has none of the three, so it
// raises whatever the rights.
void reflect_function::must_be_executable(const reflect_context& ctx) const {
  // Execute bits of owner, group and other.
  if ((desc->mode & ctx.rights[0] & 0x49) == 0)
    TULP_RAISE("must_be_executable", "System error: person execute limit!");
}

void link_reflect_function(reflect_function& f) {
  static std::mutex lock;
  std::lock_guard<std::mutex> g(lock);
  // Pushes at the head without taking ownership, so f must outlive the list; linking the head
  // again would make it its own next.
  f.next = gdata_of_reflect_function<0>::func_list;
  gdata_of_reflect_function<0>::func_list = &f;
}

reflect_context::user_data& reflect_context::user_data_get() const {
  if (udata == nullptr)
    TULP_RAISE("user_data_get", "System error: reflect_context user_data is null!");
  return *udata;
}

void reflect_context::user_data::reset() {
  // The test comes before the decrement, so the unsigned index ends at slot 0 instead of wrapping.
  for (unsigned i = slot_count; i-- > 0;) {
    if (slots_[i].constructed) {
      item(i)->~basic();
      slots_[i].constructed = 0;
    }
  }
}

}  // namespace tulp

namespace {

using tulp::reflect_context;

class context_item : public tulp_connect_user_data_item::basic {
 public:
  void* get(const std::type_info& type) override {
    return type == typeid(reflect_context) ? &ctx : nullptr;
  }
  void reset() override {
    ctx.args = nullptr;
    ctx.result = nullptr;
    ctx.udata = nullptr;
    ctx.rights[0] = ctx.rights[1] = reflect_context::default_rights;
  }
  void timeout(tulp_connect_user_data_item::timeout_callback cb) override { cb(&ctx); }
  reflect_context ctx;
};

class user_data_item : public tulp_connect_user_data_item::basic {
 public:
  void* get(const std::type_info& type) override {
    return type == typeid(reflect_context::user_data) ? &data : nullptr;
  }
  void reset() override { data.reset(); }
  void timeout(tulp_connect_user_data_item::timeout_callback cb) override { cb(&data); }
  reflect_context::user_data data;
};

}  // namespace

tulp_connect_user_data_item_array::~tulp_connect_user_data_item_array() {
  for (int i = 1; i >= 0; --i) delete items_[i].object;
}

reflect_context::user_data& tulp_connect_user_data_item_array::user_data() {
  if (items_[1].object == nullptr) {
    items_[1].object = new user_data_item();
    items_[1].timeout = _def_timeout;
  }
  return static_cast<user_data_item*>(items_[1].object)->data;
}

reflect_context& tulp_connect_user_data_item_array::context() {
  if (items_[0].object == nullptr) {
    items_[0].object = new context_item();
    items_[0].timeout = _def_timeout;
  }
  reflect_context& ctx = static_cast<context_item*>(items_[0].object)->ctx;
  // A reset nulls this pointer but keeps both items, so it is set again on the next use.
  if (ctx.udata == nullptr) ctx.udata = &user_data();
  return ctx;
}

void tulp_connect_user_data_item_array::reset(tulp_connect*) {
  for (auto& it : items_)
    if (it.object != nullptr) it.object->reset();
}

void tulp_connect_user_data_item_array::timeout(tulp_connect*) {
  for (auto& it : items_)
    if (it.object != nullptr) it.object->timeout(it.timeout);
}

namespace tulp {

int run_call(decode_basic& request, reflect_context& ctx, stream_convert_basic& result,
             reflect_lookup lookup, void* user) {
  string_view_type name;
  convert_stream_to<string_view_type> name_decoder(&name);
  stream_convert_floor fl{&request, &name_decoder};
  request.on_to(fl);

  reflect_function* f = lookup(user, name);
  if (f == nullptr)
    TULP_RAISE("parser", "Key error: function '%s' not find!", std::string(name.view()));

  ctx.args = &request;
  ctx.result = &result;
  // Checked before the counter, so a refused call is not counted.
  f->must_be_executable(ctx);
  f->calls.fetch_add(1, std::memory_order_relaxed);
  return f->body->run(ctx);
}

}  // namespace tulp
