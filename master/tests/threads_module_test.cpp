// The threads module: derivation of priorities and stack sizes, and the
// per-class queries of a master made from an INI text.
#include <gtest/gtest.h>

#include <string>

#include "ravn/master/error.h"
#include "osal/threads_internal.h"
#include "ravn/master/threads.h"
#include "support/library.h"

namespace {
namespace threads_module_test {

using ravn::test::LibraryTest;

// Checks how the priority, stack size and CPU of a master's threads come about, at three levels.
// The table test calls derive_defaults directly on a hand-filled parameter record. The fixture
// tests go the whole way, from INI text through a created master to the callbacks that answer per
// thread class. The last test creates and destroys the module on an object that is no master, with
// no library set-up. U marks a value as not set, at the input as well as in CPU words that are
// left alone.
constexpr uint32_t U = ECAT_THREADS_NOT_SET;

// One case: the parameters as read, with U for each one absent, and the three priorities expected
// after the derivation.
struct DeriveRow {
  const char* what;
  uint32_t base, base_task, rt_norm, normal_norm, low_norm;  // inputs
  uint32_t rt_prio, normal_prio, low_prio;                   // inputs (U: derive)
  uint32_t want_rt, want_normal, want_low;
};

// A set priority is kept. Otherwise it is the base plus the class's normalizer, which is 12 for RT
// and 8 for normal and low when not set: base 40 gives 52, 48 and 48. The base is basePriority, or
// baseTaskPriority if that is unset. With neither, the priorities are fixed at 95, 91 and 91 and
// the normalizers are ignored.
TEST(ThreadsDefaults, PrioritiesFollowTheBaseAndTheNormalizers) {
  const DeriveRow rows[] = {
      {"nothing set", U, U, U, U, U, U, U, U, 95, 91, 91},
      {"base 50, RT normalizer 30", 50, U, 30, U, U, U, U, U, 80, 58, 58},
      {"set priority kept", 40, U, U, U, U, U, 70, U, 52, 70, 48},
      {"base task priority as base", U, 60, U, U, U, U, U, U, 72, 68, 68},
      {"base priority wins over base task", 40, 60, U, U, U, U, U, U, 52, 48, 48},
      {"every normalizer", 10, U, 1, 2, 3, U, U, U, 11, 12, 13},
      {"all set, no base", U, U, U, U, U, 20, 30, 40, 20, 30, 40},
      {"normalizers without a base do nothing", U, U, 5, 5, 5, U, U, U, 95, 91, 91},
  };
  for (const DeriveRow& row : rows) {
    tagEcatMasterThreadsParams p{};
    // p{} leaves zeros, and zero is a value here, not the mark for unset. Without U the record
    // would not stand for one whose stack and CPU keys are absent.
    for (uint32_t* w : {&p.rtStack, &p.rtCpu, &p.normalStack, &p.normalCpu, &p.lowStack, &p.lowCpu}) *w = U;
    p.basePriority = row.base;
    p.baseTaskPriority = row.base_task;
    p.rtNormalizer = row.rt_norm;
    p.normalNormalizer = row.normal_norm;
    p.lowNormalizer = row.low_norm;
    p.rtPriority = row.rt_prio;
    p.normalPriority = row.normal_prio;
    p.lowPriority = row.low_prio;
    ravn::threads::derive_defaults(&p);
    EXPECT_EQ(p.rtPriority, row.want_rt) << row.what;
    EXPECT_EQ(p.normalPriority, row.want_normal) << row.what;
    EXPECT_EQ(p.lowPriority, row.want_low) << row.what;
    EXPECT_EQ(p.rtStack, ECAT_THREADS_DEFAULT_STACK) << row.what;
    EXPECT_EQ(p.normalStack, ECAT_THREADS_DEFAULT_STACK) << row.what;
    EXPECT_EQ(p.lowStack, ECAT_THREADS_DEFAULT_STACK) << row.what;
    EXPECT_EQ(p.rtCpu, U) << row.what;  // CPU words stay as read
  }
}

class ThreadQueries : public LibraryTest {
 protected:
  struct Answer {
    uint16_t priority = 0;
    uint32_t stack = 0;
    uint32_t cpu = 0;
  };
  // Raises the three queries for one class. A query that fails is reported but does not stop the
  // test, and its field then keeps the 0 from Answer.
  Answer ask(void* h, uint32_t thread_class) {
    auto* object = static_cast<tagEcatObject*>(h);
    Answer a;
    EXPECT_EQ(ravn::object_raise<ECAT_CB_THREAD_PRIORITY>(object, thread_class, &a.priority), ECAT_S_OK);
    EXPECT_EQ(ravn::object_raise<ECAT_CB_THREAD_STACK>(object, thread_class, &a.stack), ECAT_S_OK);
    EXPECT_EQ(ravn::object_raise<ECAT_CB_THREAD_CPU>(object, thread_class, &a.cpu), ECAT_S_OK);
    return a;
  }
};

TEST_F(ThreadQueries, AMasterWithoutThreadKeysGetsTheFixedDefaults) {
  init("[QELMaster]\nDefaultFolder=/tmp\n");
  void* h = create(nullptr);
  const Answer low = ask(h, ECAT_THREAD_CLASS_LOW);
  const Answer normal = ask(h, ECAT_THREAD_CLASS_NORMAL);
  const Answer rt = ask(h, ECAT_THREAD_CLASS_RT);
  EXPECT_EQ(rt.priority, 95);
  EXPECT_EQ(normal.priority, 91);
  EXPECT_EQ(low.priority, 91);
  for (const Answer& a : {low, normal, rt}) {
    EXPECT_EQ(a.stack, ECAT_THREADS_DEFAULT_STACK);
    EXPECT_EQ(a.cpu, ECAT_THREADS_NOT_SET);  // above 1024: no thread is bound
  }
  // 7 is none of the three classes, yet the queries succeed: they answer with the base priority,
  // the default stack and CPU 0.
  const Answer other = ask(h, 7);
  EXPECT_EQ(other.priority, 0);  // the low half of the unset base priority
  EXPECT_EQ(other.stack, ECAT_THREADS_DEFAULT_STACK);
  EXPECT_EQ(other.cpu, 0u);

  tagEcatMasterThreadsParams* p = nullptr;
  ASSERT_EQ(ravn::object_module_data(static_cast<tagEcatObject*>(h), ECAT_MODULE_THREADS, &p), ECAT_S_OK);
  EXPECT_EQ(p->master, h);
}

// M1 shows each source once: RT is 50 + 30 = 80 by its own normalizer, normal is the 70 that was
// set, and low is 50 + 8 = 58 by the default one. The unnamed master has only the base task
// priority: 60 + 12 = 72 and 60 + 8 = 68.
TEST_F(ThreadQueries, EachMasterReadsItsOwnSection) {
  init(
      "[QELMaster]\nBaseTaskPriority=60\n"
      "[M1]\nThreads.BasePriority=50\nThreads.RT.Normalizer=30\nThreads.RT.Stack=262144\n"
      "Threads.Low.Affinity=1\nThreads.Normal.Priority=70\n");
  void* m1 = create("M1");
  void* plain = create(nullptr);

  const Answer rt = ask(m1, ECAT_THREAD_CLASS_RT);
  const Answer normal = ask(m1, ECAT_THREAD_CLASS_NORMAL);
  const Answer low = ask(m1, ECAT_THREAD_CLASS_LOW);
  EXPECT_EQ(rt.priority, 80);
  EXPECT_EQ(rt.stack, 262144u);
  EXPECT_EQ(normal.priority, 70);
  EXPECT_EQ(low.priority, 58);
  EXPECT_EQ(low.cpu, 1u);
  // An unknown class gets the base priority itself, with no normalizer added.
  EXPECT_EQ(ask(m1, 9).priority, 50);

  // The default section's BaseTaskPriority is the other master's base.
  EXPECT_EQ(ask(plain, ECAT_THREAD_CLASS_RT).priority, 72);
  EXPECT_EQ(ask(plain, ECAT_THREAD_CLASS_LOW).priority, 68);
}

// The master and the class are valid, so the null output is the only reason left for a refusal.
TEST_F(ThreadQueries, NullOutputsAreRefused) {
  init("[QELMaster]\n");
  auto* object = static_cast<tagEcatObject*>(create(nullptr));
  EXPECT_EQ(ravn::object_raise<ECAT_CB_THREAD_PRIORITY>(object, 0u, static_cast<uint16_t*>(nullptr)),
            ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(ravn::object_raise<ECAT_CB_THREAD_STACK>(object, 0u, static_cast<uint32_t*>(nullptr)),
            ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(ravn::object_raise<ECAT_CB_THREAD_CPU>(object, 0u, static_cast<uint32_t*>(nullptr)),
            ECAT_E_INVALIDPOINTER);
}

// Creation only marks the parameters as unset; reading and deriving them are separate steps. A
// second create on the same object fails and leaves the first record in place, so the destroy that
// follows still succeeds.
TEST(ThreadsModule, CreateAndDestroyOnABareObject) {
  tagEcatObject* object = nullptr;
  ASSERT_EQ(EcatObjectCreate(nullptr, nullptr, &object), ECAT_S_OK);
  tagEcatMasterThreadsParams* p = nullptr;
  ASSERT_EQ(EcatMasterThreadsCreate(object, &p), ECAT_S_OK);
  EXPECT_EQ(p->rtPriority, U);
  EXPECT_EQ(p->baseTaskPriority, U);
  tagEcatMasterThreadsParams* second = nullptr;
  EXPECT_EQ(EcatMasterThreadsCreate(object, &second), ECAT_E_FAIL);  // module data 4 is taken
  EXPECT_EQ(EcatMasterThreadsDestroy(object), ECAT_S_OK);
  // Starts at 1 so that the 0 below must come from the query, showing that the destroy also took
  // the module's priority callback off the object.
  uint8_t registered = 1;
  EcatObjectIsCallbackRegistered(object, ECAT_CB_THREAD_PRIORITY, &registered);
  EXPECT_EQ(registered, 0);
  // The module data went with the first destroy, so a second one has nothing to remove and fails.
  EXPECT_EQ(EcatMasterThreadsDestroy(object), ECAT_E_FAIL);
  EcatObjectDestroy(object);
}

}  // namespace threads_module_test
}  // namespace
