// The threads module: per master, binds the Threads.* keys of the master's
// own INI section, derives what the INI left out, and answers the master
// start's queries for each thread class.
#include <cstring>
#include <initializer_list>

#include "ravn/master/error.h"
#include "ravn/master/ini.h"
#include "ravn/master/object.h"
#include "ravn/master/osal.h"
#include "osal/threads_internal.h"
#include "ravn/master/threads.h"

namespace {

// Marks a word the INI left unset. EcatMasterThreadsCreate writes it into every bound word, and
// derive_defaults later replaces it in the priorities and stacks; normalizer and affinity words
// may keep it.
constexpr uint32_t kNotSet = ECAT_THREADS_NOT_SET;
// Added to the base priority when a class has no normalizer: a base of 40 gives RT 52 and the
// other two classes 48.
constexpr uint32_t kRtBoost = 12;
constexpr uint32_t kOtherBoost = 8;
// Used when the INI gives no base at all. The two values match a base of 83 with the boosts above:
// 83 + 12 = 95 and 83 + 8 = 91.
constexpr uint32_t kRtWithoutBase = 95;
constexpr uint32_t kOtherWithoutBase = 91;

// Bound in this order.
struct Key {
  const char* name;
  // A pointer to member lets one table serve every master's record. The word has to be 32 bits
  // wide, as on_bind passes a size of 4.
  uint32_t tagEcatMasterThreadsParams::*word;
};

// Both the marking as unset in EcatMasterThreadsCreate and the binding in on_bind walk this table,
// so a new parameter word needs a row here to get either.
constexpr Key kKeys[] = {
    {"Threads.RT.Priority", &tagEcatMasterThreadsParams::rtPriority},
    {"Threads.RT.Stack", &tagEcatMasterThreadsParams::rtStack},
    {"Threads.RT.Normalizer", &tagEcatMasterThreadsParams::rtNormalizer},
    {"Threads.RT.Affinity", &tagEcatMasterThreadsParams::rtCpu},
    {"Threads.Normal.Priority", &tagEcatMasterThreadsParams::normalPriority},
    {"Threads.Normal.Stack", &tagEcatMasterThreadsParams::normalStack},
    {"Threads.Normal.Normalizer", &tagEcatMasterThreadsParams::normalNormalizer},
    {"Threads.Normal.Affinity", &tagEcatMasterThreadsParams::normalCpu},
    {"Threads.Low.Priority", &tagEcatMasterThreadsParams::lowPriority},
    {"Threads.Low.Stack", &tagEcatMasterThreadsParams::lowStack},
    {"Threads.Low.Normalizer", &tagEcatMasterThreadsParams::lowNormalizer},
    {"Threads.Low.Affinity", &tagEcatMasterThreadsParams::lowCpu},
    {"Threads.BasePriority", &tagEcatMasterThreadsParams::basePriority},
    {"BaseTaskPriority", &tagEcatMasterThreadsParams::baseTaskPriority},
};

// The three words of one thread class.
struct ClassWords {
  // These pointers lead into the parameter record itself: derive_defaults writes through them, and
  // they hold only while the record lives.
  uint32_t* priority;
  uint32_t* stack;
  uint32_t* normalizer;
  uint32_t* cpu;
  uint32_t boost;
};

// False for an unknown class, with *out left as it was; the queries then answer with a fallback
// instead of following null pointers.
bool class_words(tagEcatMasterThreadsParams* p, uint32_t thread_class, ClassWords* out) {
  switch (thread_class) {
    case ECAT_THREAD_CLASS_LOW:
      *out = {&p->lowPriority, &p->lowStack, &p->lowNormalizer, &p->lowCpu, kOtherBoost};
      return true;
    case ECAT_THREAD_CLASS_NORMAL:
      *out = {&p->normalPriority, &p->normalStack, &p->normalNormalizer, &p->normalCpu, kOtherBoost};
      return true;
    case ECAT_THREAD_CLASS_RT:
      *out = {&p->rtPriority, &p->rtStack, &p->rtNormalizer, &p->rtCpu, kRtBoost};
      return true;
    default:
      return false;
  }
}

// ---- queries ---------------------------------------------------------------

EcatResult query_priority(void* context, uint32_t thread_class, uint16_t* priority) {
  auto* p = static_cast<tagEcatMasterThreadsParams*>(context);
  if (priority == nullptr) return ECAT_E_INVALIDPOINTER;
  ClassWords w{};
  *priority = static_cast<uint16_t>(class_words(p, thread_class, &w) ? *w.priority : p->basePriority);
  return ECAT_S_OK;
}

EcatResult query_stack(void* context, uint32_t thread_class, uint32_t* stack) {
  auto* p = static_cast<tagEcatMasterThreadsParams*>(context);
  if (stack == nullptr) return ECAT_E_INVALIDPOINTER;
  // Until on_parsed has run, the stack word may still hold kNotSet; derive_defaults puts the
  // default there. An unknown class gets the default directly.
  ClassWords w{};
  *stack = class_words(p, thread_class, &w) ? *w.stack : ECAT_THREADS_DEFAULT_STACK;
  return ECAT_S_OK;
}

EcatResult query_cpu(void* context, uint32_t thread_class, uint32_t* cpu) {
  auto* p = static_cast<tagEcatMasterThreadsParams*>(context);
  if (cpu == nullptr) return ECAT_E_INVALIDPOINTER;
  // derive_defaults leaves affinity alone, so a known class without the key answers kNotSet, while
  // an unknown class answers 0.
  ClassWords w{};
  *cpu = class_words(p, thread_class, &w) ? *w.cpu : 0;
  return ECAT_S_OK;
}

// ---- per-master wiring -----------------------------------------------------

EcatResult on_bind(void* context) {
  auto* p = static_cast<tagEcatMasterThreadsParams*>(context);
  // Detaches itself first, so one configure leads to one bind; on_configure attaches it again for
  // the next.
  ravn::object_detach<ECAT_CB_INI_BIND>(p->master, on_bind, p);
  // What is handed over is the address of the word inside the record, so the record must stay
  // allocated while the INI is parsed.
  for (const Key& key : kKeys)
    ravn::object_call_first<ECAT_CB_INI_ATTACH>(p->master, nullptr, key.name,
                                                static_cast<uint32_t>(ECAT_INI_VAR_INTEGER), &(p->*key.word), 4u);
  return ECAT_S_OK;
}

EcatResult on_parsed(void* context) {
  auto* p = static_cast<tagEcatMasterThreadsParams*>(context);
  ravn::object_detach<ECAT_CB_INI_PARSED>(p->master, on_parsed, p);
  // Has to follow the parse: the class priorities depend on the base, and only now is it known
  // which words the INI left at kNotSet.
  ravn::threads::derive_defaults(p);
  return ECAT_S_OK;
}

EcatResult on_configure(void* context) {
  auto* p = static_cast<tagEcatMasterThreadsParams*>(context);
  // The || stops at the first failure, so the second hook may not have been attached; the clean-up
  // detaches both all the same.
  if (ravn::object_attach<ECAT_CB_INI_BIND>(p->master, on_bind, p) != ECAT_S_OK ||
      ravn::object_attach<ECAT_CB_INI_PARSED>(p->master, on_parsed, p) != ECAT_S_OK) {
    ravn::object_detach<ECAT_CB_INI_BIND>(p->master, on_bind, p);
    ravn::object_detach<ECAT_CB_INI_PARSED>(p->master, on_parsed, p);
    return ECAT_E_FAIL;
  }
  return ECAT_S_OK;
}

EcatResult on_destroy(void* context) {
  auto* p = static_cast<tagEcatMasterThreadsParams*>(context);
  tagEcatObject* master = p->master;
  // Both hooks carry p as their context, so they go before EcatMasterThreadsDestroy frees it.
  ravn::object_detach<ECAT_CB_MASTER_DESTROY>(master, on_destroy, p);
  ravn::object_detach<ECAT_CB_MASTER_CONFIGURE>(master, on_configure, p);
  EcatMasterThreadsDestroy(master);
  return ECAT_S_OK;
}

EcatResult on_master_create(void* /*creator*/, tagEcatObject* master) {
  tagEcatMasterThreadsParams* p = nullptr;
  const EcatResult r = EcatMasterThreadsCreate(master, &p);
  if (r != ECAT_S_OK) return r;
  // Without both hooks the parameters could not be bound or released with the master, so a failure
  // here undoes the whole creation.
  if (ravn::object_attach<ECAT_CB_MASTER_CONFIGURE>(master, on_configure, p) != ECAT_S_OK ||
      ravn::object_attach<ECAT_CB_MASTER_DESTROY>(master, on_destroy, p) != ECAT_S_OK) {
    ravn::object_detach<ECAT_CB_MASTER_CONFIGURE>(master, on_configure, p);
    ravn::object_detach<ECAT_CB_MASTER_DESTROY>(master, on_destroy, p);
    EcatMasterThreadsDestroy(master);
    return ECAT_E_FAIL;
  }
  return ECAT_S_OK;
}

// Detaches and unregisters the queries, the last registered first.
void withdraw_queries(tagEcatObject* master, tagEcatMasterThreadsParams* p) {
  // Also runs after offer_queries stopped half way, so a query may not have been set up; the
  // results are ignored for that reason.
  ravn::object_detach<ECAT_CB_THREAD_CPU>(master, query_cpu, p);
  EcatObjectUnregCallback(master, ECAT_CB_THREAD_CPU);
  ravn::object_detach<ECAT_CB_THREAD_STACK>(master, query_stack, p);
  EcatObjectUnregCallback(master, ECAT_CB_THREAD_STACK);
  ravn::object_detach<ECAT_CB_THREAD_PRIORITY>(master, query_priority, p);
  EcatObjectUnregCallback(master, ECAT_CB_THREAD_PRIORITY);
}

EcatResult offer_queries(tagEcatObject* master, tagEcatMasterThreadsParams* p) {
  // Each step runs only if those before it succeeded, and r keeps the first error. Nothing is
  // undone here: the caller runs withdraw_queries.
  EcatResult r = EcatObjectRegCallback(master, ECAT_CB_THREAD_PRIORITY);
  if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_THREAD_PRIORITY>(master, query_priority, p);
  if (r == ECAT_S_OK) r = EcatObjectRegCallback(master, ECAT_CB_THREAD_STACK);
  if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_THREAD_STACK>(master, query_stack, p);
  if (r == ECAT_S_OK) r = EcatObjectRegCallback(master, ECAT_CB_THREAD_CPU);
  if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_THREAD_CPU>(master, query_cpu, p);
  return r;
}

}  // namespace

namespace ravn::threads {

void derive_defaults(tagEcatMasterThreadsParams* p) {
  uint32_t base = kNotSet;
  // Threads.BasePriority wins over BaseTaskPriority when the INI gives both.
  if (p->basePriority != kNotSet)
    base = p->basePriority;
  else if (p->baseTaskPriority != kNotSet)
    base = p->baseTaskPriority;
  for (uint32_t c : {ECAT_THREAD_CLASS_LOW, ECAT_THREAD_CLASS_NORMAL, ECAT_THREAD_CLASS_RT}) {
    ClassWords w{};
    // The result can be ignored: class_words knows all three classes of the loop, so the pointers
    // are set.
    class_words(p, c, &w);
    // A priority from the INI stays as it is. Otherwise, with a base of 30, an RT normalizer of 20
    // gives 50 and no normalizer gives 42. A normalizer of 0 counts as set and yields the base;
    // without a base the normalizer is not used.
    if (*w.priority == kNotSet) {
      if (base == kNotSet)
        *w.priority = c == ECAT_THREAD_CLASS_RT ? kRtWithoutBase : kOtherWithoutBase;
      else
        *w.priority = base + (*w.normalizer != kNotSet ? *w.normalizer : w.boost);
    }
    if (*w.stack == kNotSet) *w.stack = ECAT_THREADS_DEFAULT_STACK;
  }
}

}  // namespace ravn::threads

extern "C" {

RAVN_EXPORT EcatResult EcatMasterThreadsModuleAttach(void* /*argument*/, tagEcatObject* creator) {
  ravn::object_attach<ECAT_CB_CREATOR_MASTER_CREATE>(creator, on_master_create, creator);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterThreadsCreate(tagEcatObject* master, tagEcatMasterThreadsParams** params) {
  if (params == nullptr) return ECAT_E_INVALIDPOINTER;
  *params = nullptr;
  auto* p = static_cast<tagEcatMasterThreadsParams*>(EcatMallocEx(sizeof(tagEcatMasterThreadsParams)));
  if (p == nullptr) return ECAT_E_OUTOFMEMORY;
  p->master = master;
  // Done before the record is published, so that no query or parse meets a word that is neither
  // set nor marked unset.
  for (const Key& key : kKeys) p->*key.word = kNotSet;
  EcatResult r = EcatObjectSetModuleData(master, ECAT_MODULE_THREADS, p);
  if (r != ECAT_S_OK) {
    EcatFreeEx(p);
    return r;
  }
  r = offer_queries(master, p);
  if (r != ECAT_S_OK) {
    // The queries go while p is still allocated, then the master's module slot is emptied, and the
    // memory is freed last. *params stays null.
    withdraw_queries(master, p);
    void* taken = nullptr;
    EcatObjectTakeModuleData(master, ECAT_MODULE_THREADS, &taken);
    EcatFreeEx(p);
    return r;
  }
  *params = p;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterThreadsDestroy(tagEcatObject* master) {
  void* data = nullptr;
  const EcatResult r = EcatObjectTakeModuleData(master, ECAT_MODULE_THREADS, &data);
  if (r != ECAT_S_OK) return r;
  auto* p = static_cast<tagEcatMasterThreadsParams*>(data);
  // The queries hold p as their context, so they are withdrawn before the record is freed.
  withdraw_queries(master, p);
  EcatFreeEx(p);
  return ECAT_S_OK;
}

}  // extern "C"
