// Served functions: descriptors, the registry, the call context with its per-connection
// user data, the rights rule and the running of one call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <new>
#include <typeinfo>
#include <utility>

#include "tulp/bus.h"
#include "tulp/json.h"

namespace tulp {

class reflect_context;

// A parameter list of a served function.
class argv_list_basic {
 public:
  class param_basic {
   public:
    virtual ~param_basic() = default;
    virtual const string_view_type* type() const = 0;
    virtual const string_view_type* name() const = 0;
    // Emits the parameter's fixed value, if it has one.
    virtual void value(stream_convert_floor&) const {}
  };
  struct param_desc {
    param_basic* const* params = nullptr;
    uint32_t count = 0;
  };

  virtual ~argv_list_basic() = default;
  virtual void get_descriptor(param_desc& out) const = 0;
};

class argv_list_empty : public argv_list_basic {
 public:
  void get_descriptor(param_desc& out) const override { out = {}; }
};

constexpr string_view_type make_view(const char* text) {
  return {text, static_cast<uint32_t>(std::char_traits<char>::length(text))};
}

// A positional parameter: name and declared source type as text (e.g. "uint32_t").
class param_position : public argv_list_basic::param_basic {
 public:
  constexpr param_position() = default;
  constexpr param_position(const char* name, const char* type)
      : name_(make_view(name)), type_(make_view(type)) {}
  const string_view_type* type() const override { return &type_; }
  const string_view_type* name() const override { return &name_; }

 private:
  string_view_type name_;
  string_view_type type_;
};

template <class T>
class param_key;

// A named parameter carrying a data version (emitted as "%d.%d.%d").
template <>
class param_key<data_version> : public argv_list_basic::param_basic {
 public:
  param_key(const char* name, const char* type, data_version v)
      : name_(make_view(name)), type_(make_view(type)), version(v) {}
  const string_view_type* type() const override { return &type_; }
  const string_view_type* name() const override { return &name_; }
  void value(stream_convert_floor& fl) const override;

 private:
  string_view_type name_;
  string_view_type type_;

 public:
  data_version version;
};

// N positional parameters (N = 1 to 5), kept inside the list in declaration order.
template <std::size_t N>
class argv_list : public argv_list_basic {
  static_assert(N >= 1 && N <= 5);

 public:
  argv_list(std::initializer_list<param_position> params) {
    if (params.size() != N) std::abort();  // a programming error
    std::size_t i = 0;
    for (const auto& p : params) params_[i++] = p;
    for (i = 0; i < N; ++i) ptrs_[i] = &params_[i];
  }
  argv_list(const argv_list&) = delete;
  argv_list& operator=(const argv_list&) = delete;
  void get_descriptor(param_desc& out) const override { out = {ptrs_.data(), N}; }

 private:
  std::array<param_position, N> params_;
  std::array<argv_list_basic::param_basic*, N> ptrs_;
};

// One served function; a static object made by its factory.
class reflect_function {
 public:
  struct descriptor {
    string_view_type name;         // "__" + wire name for card functions, else the wire name
    string_view_type second_name;  // empty
    const argv_list_basic* inputs;
    const argv_list_basic* outputs;
    string_view_type doc;
    const char* version;  // "1.0.0"
    uint16_t mode;        // owner/group/other rights bits, 0x1ff
  };

  class basic {
   public:
    virtual ~basic() = default;
    virtual void destroy() { delete this; }
    virtual const descriptor* get_descriptor() const = 0;
    virtual int run(reflect_context& ctx) = 0;
  };

  // The body of every served function: a static object around a plain function.
  class body_gfunc : public basic {
   public:
    using function_type = int (*)(reflect_context& ctx);
    body_gfunc(const descriptor* d, function_type f) : desc_(d), function_(f) {}
    void destroy() override {}
    const descriptor* get_descriptor() const override { return desc_; }
    int run(reflect_context& ctx) override { return function_(ctx); }

   private:
    const descriptor* desc_;
    function_type function_;
  };

  // Bodies that wrap other bodies; declared for completeness, no function uses one.
  class decorator_basic : public basic {
   protected:
    basic* inner_ = nullptr;
  };

  explicit reflect_function(basic* body) : desc(body->get_descriptor()), body(body) {}
  reflect_function(const reflect_function&) = delete;
  reflect_function& operator=(const reflect_function&) = delete;
  ~reflect_function() { body->destroy(); }

  // Raises "System error: person execute limit!" unless caller and function share an
  // execute bit.
  void must_be_executable(const reflect_context& ctx) const;

  const descriptor* desc;
  // Raised by every worker before each run: relaxed atomic, not a plain word.
  std::atomic<uint32_t> calls{0};
  reflect_function* next = nullptr;
  basic* body;
};

template <int I>
struct gdata_of_reflect_function {
  static inline reflect_function* func_list = nullptr;
  static inline reflect_function::decorator_basic* dec_gc = nullptr;  // stays empty
};

// Links a function at the head of the registry list.
void link_reflect_function(reflect_function& f);

// Per-connection state of served functions and the call context handed to each run.
class reflect_context {
 public:
  struct item_of_user_data {
    class basic {
     public:
      virtual ~basic() = default;
      virtual void* get(const std::type_info& type) = 0;
    };
    // Keeps a T inside the slot.
    template <class T>
    class any_wrap_stack : public basic {
     public:
      using value_type = T;
      void* get(const std::type_info& type) override { return type == typeid(T) ? &value : nullptr; }
      T value{};
    };
    // Keeps a pointer to a T it owns.
    template <class T>
    class any_wrap_heap : public basic {
     public:
      using value_type = T;
      any_wrap_heap() : value(new T()) {}
      any_wrap_heap(const any_wrap_heap&) = delete;
      any_wrap_heap& operator=(const any_wrap_heap&) = delete;
      ~any_wrap_heap() override { delete value; }
      void* get(const std::type_info& type) override { return type == typeid(T) ? value : nullptr; }
      T* value;
    };
  };

  // Five lazily constructed item slots, destroyed from 4 down to 0.
  class user_data {
   public:
    static constexpr unsigned slot_count = 5;
    static constexpr std::size_t slot_room = 96;

    user_data() = default;
    user_data(const user_data&) = delete;
    user_data& operator=(const user_data&) = delete;
    ~user_data() { reset(); }

    // The T of the item `Item` (any_wrap_stack<T> or any_wrap_heap<T>) in `slot`, made with a
    // default T on first use.
    template <class Item>
    typename Item::value_type& get(unsigned slot) {
      using T = typename Item::value_type;
      static_assert(sizeof(Item) <= slot_room && alignof(Item) <= alignof(std::max_align_t),
                    "keep large values in any_wrap_heap");
      if (slot >= slot_count) std::abort();  // a programming error
      slot_& s = slots_[slot];
      if (!s.constructed) {
        new (s.room) Item();
        s.constructed = 1;
      }
      void* p = item(slot)->get(typeid(T));
      if (p == nullptr) std::abort();  // the slot holds another type: a programming error
      return *static_cast<T*>(p);
    }
    bool constructed(unsigned slot) const { return slot < slot_count && slots_[slot].constructed; }
    void reset();

   private:
    struct slot_ {
      alignas(std::max_align_t) unsigned char room[slot_room];
      uint8_t constructed = 0;
    };
    item_of_user_data::basic* item(unsigned slot) {
      return std::launder(reinterpret_cast<item_of_user_data::basic*>(slots_[slot].room));
    }
    slot_ slots_[slot_count];
  };

  static constexpr uint16_t default_rights = 7;

  user_data& user_data_get() const;

  // Decodes the argument list (the next item of `args`) into the variables.
  template <class... A>
  void decode_args(A&... a) {
    if constexpr (sizeof...(A) == 0) {
      convert_stream_to_tuple_empty t;
      stream_convert_floor fl{args, &t};
      args->on_to(fl);
    } else {
      convert_stream_to_tuple_nokey<A&...> t(a...);
      stream_convert_floor fl{args, &t};
      args->on_to(fl);
    }
  }

  // Encodes the outputs as one list on `result`.
  template <class... T>
  void reply(T&... v) {
    _any_reference refs[sizeof...(T) > 0 ? sizeof...(T) : 1] = {_any_reference::of(v)...};
    result->parent = nullptr;
    stream_convert_floor fl{nullptr, result};
    fl << array_view_type<_any_reference>{refs, sizeof...(T)};
  }

  decode_basic* args = nullptr;
  stream_convert_basic* result = nullptr;
  uint16_t rights[2] = {default_rights, default_rights};  // [0] is the tested word
  user_data* udata = nullptr;
};

}  // namespace tulp

// What the bus keeps per connection for the server: the call context and its user data.
struct tulp_connect_user_data_item {
  using timeout_callback = void (*)(void* object);
  class basic {
   public:
    virtual ~basic() = default;
    virtual void* get(const std::type_info& type) = 0;
    virtual void reset() = 0;
    virtual void timeout(timeout_callback cb) = 0;
  };
};

class tulp_connect_user_data_item_array : public tulp_connect_user_data_basic {
 public:
  tulp_connect_user_data_item_array() = default;
  tulp_connect_user_data_item_array(const tulp_connect_user_data_item_array&) = delete;
  tulp_connect_user_data_item_array& operator=(const tulp_connect_user_data_item_array&) = delete;
  ~tulp_connect_user_data_item_array() override;

  // The connection's call context (rights 0x70007), made on first use and pointing to the
  // connection's user data.
  tulp::reflect_context& context();
  tulp::reflect_context::user_data& user_data();

  void reset(tulp_connect* connection) override;
  void timeout(tulp_connect* connection) override;

  static void _def_timeout(void*) {}

 private:
  struct item {
    tulp_connect_user_data_item::timeout_callback timeout = nullptr;  // null: no item
    tulp_connect_user_data_item::basic* object = nullptr;
  };
  item items_[2];
};

namespace tulp {

// The registry lookup a call runner uses: the function for a wire name, or null.
using reflect_lookup = reflect_function* (*)(void* user, string_view_type name);

// Runs one call: decodes the name from `request`, looks it up, binds the request and `result`
// to the context, applies the rights rule, counts the call and runs it. Raises
// reflect_exception on every failure (the caller turns it into an error reply).
int run_call(decode_basic& request, reflect_context& ctx, stream_convert_basic& result,
             reflect_lookup lookup, void* user);

// Builds a served function once, links it into the registry and returns it. `Tag` gives
// `descriptor()` (a static descriptor) and `run` (the body's plain function).
template <class Tag>
struct __tulp_ref_func_factory__ {
  static reflect_function& instance() {
    static reflect_function::body_gfunc body(&Tag::descriptor(), &Tag::run);
    static reflect_function& f = make(body);
    return f;
  }

 private:
  static reflect_function& make(reflect_function::body_gfunc& body) {
    static reflect_function f(&body);
    link_reflect_function(f);
    return f;
  }
};

using reflect_factory = reflect_function& (*)();

}  // namespace tulp

// Makes the served function before main. A static library drops an object file whose only
// use is this constructor, so each family also lists its factories for its server to use.
#define TULP_REFLECT_REGISTER(Tag)                                                \
  [[maybe_unused]] static ::tulp::reflect_function& TULP_REGISTER_NAME(__LINE__) = \
      ::tulp::__tulp_ref_func_factory__<Tag>::instance()
#define TULP_REGISTER_NAME2(line) tulp_registered_##line
#define TULP_REGISTER_NAME(line) TULP_REGISTER_NAME2(line)
