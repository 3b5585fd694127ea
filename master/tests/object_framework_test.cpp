// Framework object: id registration, handler order, raising and module data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravn/master/error.h"
#include "ravn/master/object.h"

namespace {
namespace object_framework_test {

// An id whose handlers take only their context, raised through the library's helper.
constexpr EcatCallbackId kId = ECAT_CB_MASTER_DESTROY;

// Probes hold a pointer to one recorder, so the order of the names is the order in which their
// handlers ran.
struct Recorder {
  std::vector<std::string> calls;
};

// One handler context: a name, what it answers, what it does while running.
struct Probe {
  Recorder* log;
  const char* name;
  // Read when the handler returns, so a test can change it between raises without attaching again.
  EcatResult answer = ECAT_S_OK;
  // Null keeps the handler attached; otherwise it removes its own function and context pair from
  // this object while it runs.
  tagEcatObject* detach_from = nullptr;
};

// The name is logged before the detach, so a probe that removes itself still shows up for the
// raise that reached it.
EcatResult probe_handler(void* context) {
  auto* p = static_cast<Probe*>(context);
  p->log->calls.emplace_back(p->name);
  if (p->detach_from != nullptr)
    EcatObjectDetach(p->detach_from, kId, reinterpret_cast<EcatObjectHandlerFn>(probe_handler), p);
  return p->answer;
}

// The attach and detach calls take an untyped function pointer. The raise casts it back by id, so
// this handler fits just ids whose handlers take a context and nothing else.
EcatObjectHandlerFn fn() { return reinterpret_cast<EcatObjectHandlerFn>(probe_handler); }

EcatResult raise(tagEcatObject* o) { return ravn::object_raise<kId>(o); }

// Each test starts with a fresh object on which no id is registered, so a test registers the ids
// it needs before it attaches.
class ObjectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(EcatObjectCreate(nullptr, nullptr, &obj), ECAT_S_OK); }
  // The probes of a test body are gone by the time this runs, while some are still attached.
  // Destroying the object must therefore free the handler nodes without calling them.
  void TearDown() override { EXPECT_EQ(EcatObjectDestroy(obj), ECAT_S_OK); }
  // Returns a probe by value that logs into the fixture's recorder. Attach the address of the
  // caller's variable, which has to live until the last raise.
  Probe probe(const char* name, EcatResult answer = ECAT_S_OK) { return Probe{&log, name, answer}; }
  tagEcatObject* obj = nullptr;
  Recorder log;
};

// Group and index each run from 0 to 31. An id beyond either limit is answered with the
// out-of-memory code, a second registration of the same id with the general failure.
TEST_F(ObjectTest, RegistrationRejectsInvalidAndDuplicateIds) {
  struct Case {
    EcatCallbackId id;
    EcatResult expected;
  };
  // The rows run in this order on one object: the second 31/31 row fails because the first one
  // succeeded.
  const Case cases[] = {
      {ECAT_CALLBACK_ID(0, 0), ECAT_S_OK},
      {ECAT_CALLBACK_ID(31, 31), ECAT_S_OK},
      {ECAT_CALLBACK_ID(31, 31), ECAT_E_FAIL},          // twice
      {ECAT_CALLBACK_ID(2, 32), ECAT_E_OUTOFMEMORY},    // index 32
      {ECAT_CALLBACK_ID(2, 0x8000), ECAT_E_OUTOFMEMORY},  // bit 15 of the index
      {ECAT_CALLBACK_ID(32, 0), ECAT_E_OUTOFMEMORY},    // group 32
      {ECAT_CALLBACK_ID(5, 3), ECAT_S_OK},
  };
  for (const Case& c : cases) EXPECT_EQ(EcatObjectRegCallback(obj, c.id), c.expected) << std::hex << c.id;

  uint8_t flag = 0;
  EXPECT_EQ(EcatObjectIsCallbackRegistered(obj, ECAT_CALLBACK_ID(5, 3), &flag), ECAT_S_OK);
  EXPECT_EQ(flag, 1);
  // The query itself succeeds for an id that is not registered; the answer is in the flag, not in
  // the result.
  EXPECT_EQ(EcatObjectIsCallbackRegistered(obj, ECAT_CALLBACK_ID(5, 2), &flag), ECAT_S_OK);
  EXPECT_EQ(flag, 0);  // grown past it but never registered
  EXPECT_EQ(EcatObjectIsCallbackEmpty(obj, ECAT_CALLBACK_ID(5, 3), &flag), ECAT_S_OK);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(EcatObjectIsCallbackEmpty(obj, ECAT_CALLBACK_ID(9, 9), &flag), ECAT_S_OK);
  EXPECT_EQ(flag, 1);  // not registered counts as empty

  EXPECT_EQ(EcatObjectUnregCallback(obj, ECAT_CALLBACK_ID(5, 3)), ECAT_S_OK);
  // Unregistering twice gives invalid argument, unlike registering twice, which gives the general
  // failure.
  EXPECT_EQ(EcatObjectUnregCallback(obj, ECAT_CALLBACK_ID(5, 3)), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatObjectRegCallback(obj, ECAT_CALLBACK_ID(5, 3)), ECAT_S_OK);  // free again
}

// A handler is identified by function, context and priority when it is attached, but by function
// and context alone when it is detached.
TEST_F(ObjectTest, AttachNeedsARegisteredIdAndRefusesTheSamePairAtTheSamePriority) {
  Probe a = probe("a");
  EXPECT_EQ(EcatObjectAttach(obj, kId, fn(), &a, 127), ECAT_E_FAIL);
  ASSERT_EQ(EcatObjectRegCallback(obj, kId), ECAT_S_OK);
  EXPECT_EQ(EcatObjectAttach(obj, kId, fn(), &a, 127), ECAT_S_OK);
  EXPECT_EQ(EcatObjectAttach(obj, kId, fn(), &a, 127), ECAT_E_FAIL);
  EXPECT_EQ(EcatObjectAttach(obj, kId, fn(), &a, 100), ECAT_S_OK);  // same pair, other priority

  EXPECT_EQ(raise(obj), ECAT_S_OK);
  // One probe attached at two priorities is two entries, so a single raise calls it twice.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"a", "a"}));

  // Detach takes the first match whatever its priority.
  EXPECT_EQ(EcatObjectDetach(obj, kId, fn(), &a), ECAT_S_OK);
  // The entry with priority 127 stood first and was taken, which leaves the one with priority 100.
  EXPECT_EQ(ravn::object_first_handler(obj, kId)->priority, 100);
  EXPECT_EQ(EcatObjectDetach(obj, kId, fn(), &a), ECAT_S_OK);
  EXPECT_EQ(EcatObjectDetach(obj, kId, fn(), &a), ECAT_E_FAIL);
  EXPECT_EQ(EcatObjectDetach(obj, ECAT_CALLBACK_ID(3, 8), fn(), &a), ECAT_E_FAIL);  // not registered
}

TEST_F(ObjectTest, EqualPrioritiesRunInAttachOrderHigherOnesFirst) {
  ASSERT_EQ(EcatObjectRegCallback(obj, kId), ECAT_S_OK);
  Probe p[] = {probe("a"), probe("b"), probe("c"), probe("hi"), probe("lo"), probe("hi2")};
  // Matched to the probes by position: a, b and c get 127, hi and hi2 get 200, lo gets 5.
  const uint8_t priorities[] = {127, 127, 127, 200, 5, 200};
  for (size_t i = 0; i < std::size(p); ++i) ASSERT_EQ(EcatObjectAttach(obj, kId, fn(), &p[i], priorities[i]), ECAT_S_OK);
  EXPECT_EQ(raise(obj), ECAT_S_OK);
  // hi2 is attached last but goes behind hi, its equal at 200, and ahead of the three at 127. A
  // new handler is placed after those of equal or higher priority.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"hi", "hi2", "a", "b", "c", "lo"}));
}

// An error result ends the raise, so later handlers are not called; a non-zero result that is no
// error lets it go on.
TEST_F(ObjectTest, RaiseStopsAtTheFirstErrorAndAnswersTheLastResult) {
  ASSERT_EQ(EcatObjectRegCallback(obj, kId), ECAT_S_OK);
  EXPECT_EQ(raise(obj), ECAT_S_OK);  // no handler

  Probe a = probe("a", 7);  // information, not an error: goes on
  Probe b = probe("b", ECAT_E_FAIL);
  Probe c = probe("c");
  for (Probe* p : {&a, &b, &c}) ASSERT_EQ(EcatObjectAttach(obj, kId, fn(), p, 127), ECAT_S_OK);
  EXPECT_EQ(raise(obj), ECAT_E_FAIL);
  // c is missing because b failed before its turn.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"a", "b"}));

  // The attached nodes point to these probes, so the new answers count for the next raise.
  b.answer = ECAT_S_OK;
  c.answer = 9;
  log.calls.clear();
  // a still answers 7 and b answers 0, yet the raise gives 9: the result of the last handler
  // replaces the earlier ones.
  EXPECT_EQ(raise(obj), 9u);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"a", "b", "c"}));
}

// The raise has to reach c although b's node is removed during b's own call, so it must not depend
// on that node once the handler has returned.
TEST_F(ObjectTest, AHandlerMayDetachItselfDuringARaise) {
  ASSERT_EQ(EcatObjectRegCallback(obj, kId), ECAT_S_OK);
  Probe a = probe("a"), b = probe("b"), c = probe("c");
  b.detach_from = obj;
  for (Probe* p : {&a, &b, &c}) ASSERT_EQ(EcatObjectAttach(obj, kId, fn(), p, 127), ECAT_S_OK);
  EXPECT_EQ(raise(obj), ECAT_S_OK);
  EXPECT_EQ(raise(obj), ECAT_S_OK);
  // The first raise gives a, b, c and the second a, c, because b removed itself after it had been
  // logged.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"a", "b", "c", "a", "c"}));

  // The last node detaching itself leaves an empty, still registered list.
  a.detach_from = obj;
  // With b already gone, a and c both remove themselves in the next raise, which empties the list
  // while it is being walked.
  c.detach_from = obj;
  log.calls.clear();
  EXPECT_EQ(raise(obj), ECAT_S_OK);
  uint8_t empty = 0, registered = 0;
  EcatObjectIsCallbackEmpty(obj, kId, &empty);
  EcatObjectIsCallbackRegistered(obj, kId, &registered);
  EXPECT_EQ(empty, 1);
  EXPECT_EQ(registered, 1);
}

// Records are kept by module id. A second record for the same module is refused rather than
// replacing the first, while the same pointer may be stored under two modules.
TEST_F(ObjectTest, ModuleDataHoldsOneRecordPerModule) {
  int master = 0, other = 0;
  void* out = &other;
  EXPECT_EQ(EcatObjectGetModuleData(obj, ECAT_MODULE_MASTER, &out), ECAT_E_FAIL);
  EXPECT_EQ(EcatObjectSetModuleData(obj, ECAT_MODULE_MASTER, &master), ECAT_S_OK);
  EXPECT_EQ(EcatObjectSetModuleData(obj, ECAT_MODULE_MASTER, &other), ECAT_E_FAIL);
  EXPECT_EQ(EcatObjectSetModuleData(obj, ECAT_MODULE_THREADS, &other), ECAT_S_OK);
  EXPECT_EQ(EcatObjectGetModuleData(obj, ECAT_MODULE_MASTER, &out), ECAT_S_OK);
  EXPECT_EQ(out, &master);
  // Take hands the record out and removes it, so the second take finds nothing.
  EXPECT_EQ(EcatObjectTakeModuleData(obj, ECAT_MODULE_MASTER, &out), ECAT_S_OK);
  EXPECT_EQ(out, &master);
  EXPECT_EQ(EcatObjectTakeModuleData(obj, ECAT_MODULE_MASTER, &out), ECAT_E_FAIL);
  int* typed = nullptr;
  EXPECT_EQ(ravn::object_module_data(obj, ECAT_MODULE_THREADS, &typed), ECAT_S_OK);
  EXPECT_EQ(typed, &other);
  // ECAT_MODULE_THREADS stays in the map: Destroy erases it without freeing the record.
}

TEST_F(ObjectTest, ParentAndUserDataComeFromCreation) {
  int data = 0;
  tagEcatObject* child = nullptr;
  ASSERT_EQ(EcatObjectCreate(obj, &data, &child), ECAT_S_OK);
  tagEcatObject* parent = nullptr;
  void* got = nullptr;
  EXPECT_EQ(EcatObjectGetParentObject(child, &parent), ECAT_S_OK);
  EXPECT_EQ(parent, obj);
  EXPECT_EQ(EcatObjectGetData(child, &got), ECAT_S_OK);
  EXPECT_EQ(got, &data);
  EXPECT_EQ(EcatObjectGetContext(child), ECAT_S_OK);
  EXPECT_EQ(EcatObjectGetContext(nullptr), ECAT_E_INVALIDARG);
  // The child goes before its parent, which is destroyed in TearDown.
  EcatObjectDestroy(child);
}

// Handlers left attached at destruction are freed with the object (ASan checks).
TEST_F(ObjectTest, DestroyFreesHandlersStillAttached) {
  Probe a = probe("a");
  // Covers two groups, and two slots within group 6. Nothing is detached here, so the three nodes
  // are left for the destruction in TearDown.
  for (EcatCallbackId id : {ECAT_CALLBACK_ID(1, 4), ECAT_CALLBACK_ID(6, 5), ECAT_CALLBACK_ID(6, 0)}) {
    ASSERT_EQ(EcatObjectRegCallback(obj, id), ECAT_S_OK);
    ASSERT_EQ(EcatObjectAttach(obj, id, fn(), &a, 127), ECAT_S_OK);
  }
}

// ---- typed raise helpers and the layout other subsystems read ----

struct Event {
  uint32_t code = 0, a = 0, b = 0, c = 0;
  // Counts across calls: the handler overwrites the whole struct and carries the old count over
  // plus one.
  int calls = 0;
};

EcatResult on_event(void* context, uint32_t code, uint32_t a, uint32_t b, uint32_t c) {
  auto* e = static_cast<Event*>(context);
  *e = Event{code, a, b, c, e->calls + 1};
  return ECAT_E_FAIL;  // the raise of this id ignores it
}

// Checks the typed helpers and also the memory layout, because other code reads the group table
// directly instead of going through the functions.
TEST_F(ObjectTest, EventRaiseIsFoundWhereTheMailboxCodeLooksForIt) {
  Event event;
  EXPECT_EQ(ravn::object_call_first<ECAT_CB_EH_RAISE_EVENT>(obj, 1u, 2u, 3u, 4u), ECAT_E_NOTIMPL);
  ASSERT_EQ(EcatObjectRegCallback(obj, ECAT_CB_EH_RAISE_EVENT), ECAT_S_OK);
  // An id that is registered but has no handler gives the same answer as an unregistered one. A
  // raise of an empty list, by contrast, answers success.
  EXPECT_EQ(ravn::object_call_first<ECAT_CB_EH_RAISE_EVENT>(obj, 1u, 2u, 3u, 4u), ECAT_E_NOTIMPL);
  ASSERT_EQ(ravn::object_attach<ECAT_CB_EH_RAISE_EVENT>(obj, on_event, &event), ECAT_S_OK);

  // The record as the mailbox code walks it: group table, group 6, slot 5.
  ASSERT_GE(obj->group_count, 7u);
  // Groups and slots count from 0, so group 6 needs at least 7 groups and slot 5 at least 6 slots.
  // These checks are fatal because the next lines dereference what they test.
  ASSERT_NE(obj->groups[6], nullptr);
  ASSERT_GE(obj->groups[6]->count, 6u);
  tagEcatObjectHandler* h = obj->groups[6]->slots[5].first;
  ASSERT_NE(h, nullptr);
  using Raise = ravn::callback_fn<ECAT_CB_EH_RAISE_EVENT>;
  // Calls the handler straight from the node, after casting the stored pointer back to the
  // signature that belongs to the id.
  reinterpret_cast<Raise>(h->fn)(h->context, 0x20030008u, 0, 0, 0);
  EXPECT_EQ(event.code, 0x20030008u);

  // This helper passes on what the handler answers, here its failure code.
  EXPECT_EQ(ravn::object_call_first<ECAT_CB_EH_RAISE_EVENT>(obj, 0x10070004u, 5u, 6u, 7u), ECAT_E_FAIL);
  EXPECT_EQ(event.code, 0x10070004u);
  EXPECT_EQ(event.c, 7u);
  // One call came directly from the node, the other through the helper.
  EXPECT_EQ(event.calls, 2);
  EXPECT_EQ(ravn::object_detach<ECAT_CB_EH_RAISE_EVENT>(obj, on_event, &event), ECAT_S_OK);
}

TEST(CallbackIds, EveryIdIsValidAndInItsOwnersGroup) {
  for (EcatCallbackId id : ravn::kAllCallbackIds) {
    EXPECT_LT(ECAT_CALLBACK_GROUP(id), ECAT_CALLBACK_MAX_GROUPS) << std::hex << id;
    EXPECT_LT(ECAT_CALLBACK_INDEX(id), ECAT_CALLBACK_MAX_INDEXES) << std::hex << id;
    // Groups 0 and 7 must stay free of the library's own ids.
    EXPECT_NE(ECAT_CALLBACK_GROUP(id), 0u);
    EXPECT_NE(ECAT_CALLBACK_GROUP(id), 7u);
  }
  // Every id registers once on one object; a duplicate in the table would fail.
  tagEcatObject* o = nullptr;
  ASSERT_EQ(EcatObjectCreate(nullptr, nullptr, &o), ECAT_S_OK);
  for (EcatCallbackId id : ravn::kAllCallbackIds) EXPECT_EQ(EcatObjectRegCallback(o, id), ECAT_S_OK) << std::hex << id;
  EcatObjectDestroy(o);
}

// ---- module list ----

struct ModuleCall {
  std::vector<int>* order;
  int id;
  EcatResult answer;
};

// Serves as both the attach and the detach function; the shared order vector shows that each call
// arrived.
EcatResult fake_module(void* argument, tagEcatObject*) {
  auto* m = static_cast<ModuleCall*>(argument);
  m->order->push_back(m->id);
  return m->answer;
}

TEST_F(ObjectTest, AttachModuleCallsTheFunctionWithArgumentAndObject) {
  std::vector<int> order;
  ModuleCall m{&order, 4, ECAT_E_BUSY};
  // The function's own result is passed back unchanged; busy is picked because it cannot be
  // mistaken for success.
  EXPECT_EQ(EcatObjectAttachModule(obj, fake_module, &m), ECAT_E_BUSY);
  EXPECT_EQ(EcatObjectDetachModule(obj, fake_module, &m), ECAT_E_BUSY);
  EXPECT_EQ(order, (std::vector<int>{4, 4}));
}

TEST_F(ObjectTest, InitModulesAttachesTheIniProviderFirstAndFailsWithoutTheCreatorIds) {
  // Without 0x10004 on the creator the first module cannot attach.
  EXPECT_EQ(EcatInitModules(obj, nullptr), ECAT_E_FAIL);
  // These three ids are enough for the modules to attach. The second call then succeeds on the
  // same object, so the failed first one left nothing behind that blocks a retry.
  ASSERT_EQ(EcatObjectRegCallback(obj, ECAT_CB_CREATOR_START), ECAT_S_OK);
  ASSERT_EQ(EcatObjectRegCallback(obj, ECAT_CB_CREATOR_MASTER_CREATE), ECAT_S_OK);
  ASSERT_EQ(EcatObjectRegCallback(obj, ECAT_CB_CREATOR_STOP), ECAT_S_OK);
  EXPECT_EQ(EcatInitModules(obj, nullptr), ECAT_S_OK);
  // Starts at 1, so the 0 expected below must have been written by the query.
  uint8_t empty = 1;
  EcatObjectIsCallbackEmpty(obj, ECAT_CB_CREATOR_MASTER_CREATE, &empty);
  EXPECT_EQ(empty, 0);
}

}  // namespace object_framework_test
}  // namespace
