// Event handlers and providers through the library, as an application uses
// them: events raised on a master arrive through the application's sync queue.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/library.h"
#include "ravn/master/events.h"
#include "ravn/master/syncq.h"

namespace {
namespace events_handler_test {

// Checks the event interface of a master by raising events and reading back what reaches a sync
// queue, all on one thread with waits that do not block. The fixture builds handlers in a fixed
// order: queue, handler, capacity, filters, attach. A raise then posts an item to the queue of
// each matching handler, and a completed wait returns the handler's address, after which its
// status and last event can be read. The tests depend on draining that queue, because an event
// still out keeps a later detach pending. They cover filter matching, overflow, detach, attach
// failure, provider ids, bad handles and the release of a master.
constexpr char kIni[] = "[QELMaster]\nDefaultFolder=/tmp/ravn-events\n";
// Covers bits 16 to 27. The class bits 28 to 31 and the number in the low 16 bits stay outside, so
// 0x40030009 and 0x4003000C both reduce to 0x00030000.
constexpr uint32_t kSource3 = 0x0FFF0000;  // mask of the source bits

class Events : public ravn::test::LibraryTest {
 protected:
  // The library must be initialised before a master can be created from it. A fatal failure here
  // makes gtest skip the test body, so no test runs with a null master.
  void SetUp() override {
    init(kIni);
    master_ = create("QELMaster");
    ASSERT_NE(master_, nullptr);
  }

  // A sync queue and a handler on it, not yet attached.
  void* make_handler(uint32_t queue_capacity, void** queue) {
    // EXPECT and not ASSERT, since gtest's fatal assertions only compile in functions that return
    // void. A failure is recorded and the helper carries on.
    EXPECT_EQ(EcatSyncQueueCreate(master_, queue_capacity, queue), ECAT_S_OK);
    void* h = nullptr;
    EXPECT_EQ(EcatMasterEventHandlerCreate(master_, *queue, &h), ECAT_S_OK);
    return h;
  }

  // A handler of `capacity` slots with one filter, attached to a queue of as
  // many items.
  void* attached_handler(uint32_t capacity, uint32_t code, uint32_t mask, void** queue) {
    // Capacity and filter have to be set before the attach, which locks both. Capacity must not
    // exceed the items in the queue, or the attach fails; using one number for both keeps them
    // equal.
    void* h = make_handler(capacity, queue);
    EXPECT_EQ(EcatMasterEventHandlerSetCapacity(h, capacity), ECAT_S_OK);
    EXPECT_EQ(EcatMasterEventHandlerAddFilter(h, code, mask), ECAT_S_OK);
    EXPECT_EQ(EcatMasterEventHandlerAttach(h), ECAT_S_OK);
    return h;
  }

  // Success is expected even when no filter matches or the event is dropped for want of a slot, so
  // a raiser cannot tell from the result whether anything was delivered.
  void raise(uint32_t code, uint32_t p1 = 0, uint32_t p2 = 0, uint32_t p3 = 0) {
    EXPECT_EQ(ravn::object_call_first<ECAT_CB_EH_RAISE_EVENT>(static_cast<tagEcatObject*>(master_), code, p1, p2, p3),
              ECAT_S_OK);
  }

  // One wait that does not block: the event it completes, or code 0 when
  // nothing was posted.
  tagEcatMasterEvent take(void* queue, void* handler) {
    // Code 0 is unambiguous as "nothing posted": an event needs a class bit to match a filter, so
    // no delivered event can have code 0.
    uint64_t result = 0;
    if (EcatSyncQueueWait(queue, 0, &result) != ECAT_S_OK) return {};
    // The wait reports the handler's address as its result, which is how an application with
    // several handlers on one queue would tell them apart.
    EXPECT_EQ(result, reinterpret_cast<uintptr_t>(handler));
    // The wait comes first because completing it is what moves the event into the handler's state.
    // Status and last event describe that completed wait, not events still in the queue.
    uint32_t flags = 0, status = 0;
    EXPECT_EQ(EcatMasterEventHandlerGetStatus(handler, &flags, &status), ECAT_S_OK);
    EXPECT_NE(flags & ECAT_EH_FLAG_EVENT_ARRIVED, 0u);
    tagEcatMasterEvent event{};
    EXPECT_EQ(EcatMasterEventHandlerGetLastEvent(handler, &event), ECAT_S_OK);
    return event;
  }

  // gtest builds a new fixture for each test, so handlers and provider ids of one test do not
  // carry over into the next.
  void* master_ = nullptr;
};

// One filter and one raised code. An event passes when it equals the filter code in the masked
// bits and also shares at least one of the top four bits with it. For filter 0x40030009 with the
// source mask, 0x5003000D passes: the source is 003 in both, and 5 & 4 leaves 4. 0x20030008 has
// the same source but 2 & 4 is 0.
struct FilterCase {
  uint32_t code;
  uint32_t mask;
  uint32_t raised;
  bool delivered;
};

TEST_F(Events, FiltersKeepTheClassBitsAndNeedACommonOne) {
  const FilterCase cases[] = {
      {0x40030009, kSource3, 0x4003000C, true},    // same source, information
      {0x40030009, kSource3, 0x20030008, false},   // same source, warning only
      {0x40030009, kSource3, 0x40070001, false},   // other source
      {0x40030009, kSource3, 0x5003000D, true},    // shares the information bit
      {0xF0000000, 0, 0x10060001, true},           // catch-all
      {0xF0000000, 0, 0x00030001, false},          // no class bit at all
      {0x40030009, 0xFFFFFFFF, 0x40030009, true},  // exact
      {0x40030009, 0xFFFFFFFF, 0x4003000A, false},
      {0x4003FFFF, 0x0000FFFF, 0x40070000 | 0xFFFF, true},  // number only, any source
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code << "/" << c.mask << " raised " << c.raised);
    void* queue = nullptr;
    void* h = attached_handler(2, c.code, c.mask, &queue);
    // Three different parameters, so that swapped or lost ones would show.
    raise(c.raised, 1, 2, 3);
    const tagEcatMasterEvent e = take(queue, h);
    if (c.delivered) {
      EXPECT_EQ(e.code, c.raised);
      EXPECT_EQ(e.param1, 1u);
      EXPECT_EQ(e.param2, 2u);
      EXPECT_EQ(e.param3, 3u);
    } else {
      EXPECT_EQ(e.code, 0u);
    }
    // The take above has emptied the queue, so the detach completes at once instead of staying
    // pending. The handler has to go before its queue, and it can only be destroyed once detached.
    EXPECT_EQ(EcatMasterEventHandlerDetach(h), ECAT_S_OK);
    EXPECT_EQ(EcatMasterEventHandlerDestroy(h), ECAT_S_OK);
    EXPECT_EQ(EcatSyncQueueDestroy(queue), ECAT_S_OK);
  }
}

TEST_F(Events, AHandlerWithoutFiltersReceivesNothing) {
  void* queue = nullptr;
  void* h = make_handler(10, &queue);
  // An attach without filters is accepted; the handler simply matches nothing, as opposed to an
  // empty list meaning everything.
  ASSERT_EQ(EcatMasterEventHandlerAttach(h), ECAT_S_OK);
  raise(0x4003000C);
  EXPECT_EQ(take(queue, h).code, 0u);
}

TEST_F(Events, EveryMatchingHandlerGetsItsOwnCopy) {
  void* q1 = nullptr;
  void* q2 = nullptr;
  void* h1 = make_handler(10, &q1);
  void* h2 = make_handler(10, &q2);
  // Each handler has its own queue, so the raise below has to post twice; taking the event from
  // one queue must not use up the other's.
  for (void* h : {h1, h2}) {
    ASSERT_EQ(EcatMasterEventHandlerAddFilter(h, 0x40030000, kSource3), ECAT_S_OK);
    ASSERT_EQ(EcatMasterEventHandlerAttach(h), ECAT_S_OK);
  }
  raise(0x4003000E, 7);
  EXPECT_EQ(take(q1, h1).param1, 7u);
  EXPECT_EQ(take(q2, h2).param1, 7u);
}

// Capacity 2: one normal slot and the reserve. Nobody waits meanwhile.
TEST_F(Events, WhenEverySlotIsOutTheReserveCarriesOneOverflowAndTheRestIsDropped) {
  void* queue = nullptr;
  void* h = attached_handler(2, 0x40030009, kSource3, &queue);
  // The first raise takes the normal slot. The second finds only the reserve left and is turned
  // into an overflow event, and the third finds no slot at all.
  raise(0x4003000C, 1);
  raise(0x4003000D, 2);
  raise(0x4003000E, 3);
  tagEcatMasterEvent e = take(queue, h);
  EXPECT_EQ(e.code, 0x4003000Cu);
  EXPECT_EQ(e.param1, 1u);
  e = take(queue, h);
  EXPECT_EQ(e.code, ECAT_EVENT_OVERFLOW);
  // The overflow event does not carry the parameter of the raise it replaces, which was 2.
  EXPECT_EQ(e.param1, 0u);
  EXPECT_EQ(take(queue, h).code, 0u) << "the third event is dropped";

  // The slots came back where they belong: the next two again arrive as a
  // normal event and an overflow.
  raise(0x4003000C, 4);
  // This second round only works if the normal slot and the reserve each returned to their own
  // role after their wait. Were they swapped or lost, event 4 would not arrive as a normal event.
  raise(0x4003000C, 5);
  raise(0x4003000C, 6);
  EXPECT_EQ(take(queue, h).param1, 4u);
  EXPECT_EQ(take(queue, h).code, ECAT_EVENT_OVERFLOW);
  EXPECT_EQ(take(queue, h).code, 0u);
}

TEST_F(Events, DetachWithAnEventOutWaitsForItsWait) {
  void* queue = nullptr;
  void* h = attached_handler(10, 0x40030009, kSource3, &queue);
  raise(0x4003000C);

  // The posted item still refers to the handler, so the detach cannot finish yet. It answers with
  // a pending status, and asking again changes nothing.
  EXPECT_EQ(EcatMasterEventHandlerDetach(h), ECAT_EH_STATUS_DETACH_PENDING);
  EXPECT_EQ(EcatMasterEventHandlerDetach(h), ECAT_EH_STATUS_DETACH_PENDING);
  uint32_t flags = 0, status = 0;
  ASSERT_EQ(EcatMasterEventHandlerGetStatus(h, &flags, &status), ECAT_S_OK);
  // While pending, the handler counts as attached and detaching at once, which is why it cannot be
  // destroyed below.
  EXPECT_EQ(flags, ECAT_EH_FLAG_ATTACHED | ECAT_EH_FLAG_DETACH_PENDING);
  EXPECT_EQ(status, ECAT_EH_STATUS_DETACH_PENDING);
  EXPECT_EQ(EcatMasterEventHandlerDestroy(h), ECAT_E_BUSY);
  raise(0x4003000C);  // not delivered while the detach is pending
  EXPECT_EQ(EcatSyncQueueDestroy(queue), ECAT_E_BUSY) << "the handler still holds the posted item";

  uint64_t result = 0;
  // Completing the wait for the outstanding event is what finishes the detach. No further call to
  // detach is needed.
  ASSERT_EQ(EcatSyncQueueWait(queue, 0, &result), ECAT_S_OK);
  EXPECT_EQ(result, reinterpret_cast<uintptr_t>(h));
  ASSERT_EQ(EcatMasterEventHandlerGetStatus(h, &flags, &status), ECAT_S_OK);
  // Only the attach-related flags are checked here, by masking, since the completed wait may have
  // left others set.
  EXPECT_NE(flags & ECAT_EH_FLAG_DETACHED, 0u);
  EXPECT_EQ(flags & (ECAT_EH_FLAG_ATTACHED | ECAT_EH_FLAG_DETACH_PENDING), 0u);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(EcatSyncQueueWait(queue, 0, &result), ECAT_E_TIMEOUT) << "the second raise never went out";
  EXPECT_EQ(EcatMasterEventHandlerDestroy(h), ECAT_S_OK);
  EXPECT_EQ(EcatSyncQueueDestroy(queue), ECAT_S_OK) << "every item is back";
}

TEST_F(Events, ADetachedHandlerCanBeAttachedAgain) {
  void* queue = nullptr;
  // Mask 0 compares no bits, so the class bit alone decides and source 007 below is accepted.
  void* h = attached_handler(4, 0x40000000, 0, &queue);
  EXPECT_EQ(EcatMasterEventHandlerDetach(h), ECAT_S_OK);
  EXPECT_EQ(EcatMasterEventHandlerDetach(h), ECAT_S_OK) << "not attached: nothing to do";
  // No filter is added again before this attach: filters survive a detach.
  ASSERT_EQ(EcatMasterEventHandlerAttach(h), ECAT_S_OK);
  raise(0x40070001, 9);
  EXPECT_EQ(take(queue, h).param1, 9u);
}

// Handlers come and go with many filters each: a raise reaches exactly the
// handlers attached at that moment, whichever of their filters takes it.
TEST_F(Events, ARaiseReachesTheHandlersAttachedAtThatMoment) {
  constexpr uint32_t kHandlers = 3;
  // The ranges do not overlap: handler 0 takes sources 0x00 to 0x08, handler 1 takes 0x10 to 0x18
  // and handler 2 takes 0x20 to 0x28.
  constexpr uint32_t kFilters = 9;  // per handler; handler i takes sources i*16 .. i*16+8
  void* queues[kHandlers] = {};
  void* handlers[kHandlers] = {};
  for (uint32_t i = 0; i < kHandlers; ++i) {
    handlers[i] = make_handler(4, &queues[i]);
    ASSERT_EQ(EcatMasterEventHandlerSetCapacity(handlers[i], 4), ECAT_S_OK);
    for (uint32_t f = 0; f < kFilters; ++f)
      ASSERT_EQ(EcatMasterEventHandlerAddFilter(handlers[i], 0x40000000 | ((i * 16 + f) << 16), kSource3), ECAT_S_OK);
  }
  // For handler 1 and filter 8 this gives source 0x18 and code 0x40180001. The number 1 differs
  // from the filter's 0 but lies outside the mask.
  const auto code_of = [](uint32_t handler, uint32_t filter) { return 0x40000001 | ((handler * 16 + filter) << 16); };
  // One change to the set of attached handlers, with the complete set expected after it.
  struct Step {
    enum { kAttach, kDetach } op;
    uint32_t handler;
    bool attached[kHandlers];  // afterwards
  };
  // Handlers attach in the order 0, 2, 1, not by index, and each detach removes the one attached
  // longest while others may remain. Handler 0 also returns after 1, so its place in the order
  // changes.
  const Step steps[] = {
      {Step::kAttach, 0, {true, false, false}},  {Step::kAttach, 2, {true, false, true}},
      {Step::kAttach, 1, {true, true, true}},    {Step::kDetach, 0, {false, true, true}},
      {Step::kDetach, 2, {false, true, false}},  {Step::kAttach, 0, {true, true, false}},
      {Step::kDetach, 1, {true, false, false}},  {Step::kDetach, 0, {false, false, false}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << (step.op == Step::kAttach ? "attach " : "detach ") << step.handler);
    if (step.op == Step::kAttach)
      ASSERT_EQ(EcatMasterEventHandlerAttach(handlers[step.handler]), ECAT_S_OK);
    else
      ASSERT_EQ(EcatMasterEventHandlerDetach(handlers[step.handler]), ECAT_S_OK);
    for (uint32_t i = 0; i < kHandlers; ++i) {
      // The first and last filter of each handler are tried, to catch a search that stops short at
      // either end.
      for (uint32_t f : {0u, kFilters - 1}) {
        raise(code_of(i, f), f);
        for (uint32_t j = 0; j < kHandlers; ++j) {
          const bool expected = j == i && step.attached[j];
          if (!step.attached[j]) continue;  // a detached handler has no queue items to show
          // Taking from every attached handler both checks that the others got nothing and empties
          // the queues, so that the next detach step returns ECAT_S_OK and not the pending status.
          const tagEcatMasterEvent e = take(queues[j], handlers[j]);
          EXPECT_EQ(e.code, expected ? code_of(i, f) : 0u) << "handler " << j;
        }
      }
    }
    raise(0x40FF0001);  // no filter of any handler
    for (uint32_t j = 0; j < kHandlers; ++j)
      if (step.attached[j]) { EXPECT_EQ(take(queues[j], handlers[j]).code, 0u); }
  }
}

TEST_F(Events, SettingsChangeOnlyWhileDetached) {
  void* queue = nullptr;
  void* h = make_handler(10, &queue);
  // The smallest capacity is 2, because one slot is kept as the reserve and at least one must
  // remain for normal events.
  EXPECT_EQ(EcatMasterEventHandlerSetCapacity(h, 1), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterEventHandlerSetCapacity(h, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterEventHandlerAddFilter(h, 0x40030009, kSource3), ECAT_S_OK);
  EXPECT_EQ(EcatMasterEventHandlerAddFilter(h, 0x40030009, kSource3), ECAT_S_OK) << "identical filter";
  ASSERT_EQ(EcatMasterEventHandlerAttach(h), ECAT_S_OK);
  // From here until a detach, a second attach and each change of settings are refused as busy, and
  // so is destroying the handler.
  EXPECT_EQ(EcatMasterEventHandlerAttach(h), ECAT_E_BUSY);
  EXPECT_EQ(EcatMasterEventHandlerAddFilter(h, 0x20030008, kSource3), ECAT_E_BUSY);
  EXPECT_EQ(EcatMasterEventHandlerSetCapacity(h, 4), ECAT_E_BUSY);
  EXPECT_EQ(EcatMasterEventHandlerDestroy(h), ECAT_E_BUSY);
  uint32_t flags = 0, status = 0;
  ASSERT_EQ(EcatMasterEventHandlerGetStatus(h, &flags, &status), ECAT_S_OK);
  EXPECT_EQ(flags, ECAT_EH_FLAG_ATTACHED);
  // The identical filter was stored once: one raise, one delivery.
  raise(0x4003000C);
  EXPECT_EQ(take(queue, h).code, 0x4003000Cu);
  EXPECT_EQ(take(queue, h).code, 0u);
}

TEST_F(Events, AnAttachTheQueueCannotServeFailsAndGivesEveryItemBack) {
  void* queue = nullptr;
  // The capacity is left at its default on purpose, so the attach runs out of queue items after
  // three.
  void* h = make_handler(3, &queue);  // the default capacity needs 10 items
  ASSERT_EQ(EcatMasterEventHandlerAddFilter(h, 0x40000000, 0), ECAT_S_OK);
  const EcatResult r = EcatMasterEventHandlerAttach(h);
  ASSERT_TRUE(ECAT_FAILED(r));
  uint32_t flags = 0, status = 0;
  ASSERT_EQ(EcatMasterEventHandlerGetStatus(h, &flags, &status), ECAT_S_OK);
  EXPECT_EQ(flags, ECAT_EH_FLAG_DETACHED);
  // The handler keeps the result of the failed attach as its status, so the cause can still be
  // read later. The test compares the two instead of fixing a particular code.
  EXPECT_EQ(status, r);
  raise(0x40030001);
  uint64_t result = 0;
  EXPECT_EQ(EcatSyncQueueWait(queue, 0, &result), ECAT_E_TIMEOUT);
  // The failed attach left the handler detached, so its capacity may be changed. Asking for
  // exactly three items would fail if even one had not been returned.
  ASSERT_EQ(EcatMasterEventHandlerSetCapacity(h, 3), ECAT_S_OK);
  EXPECT_EQ(EcatMasterEventHandlerAttach(h), ECAT_S_OK) << "all three items were given back";
}

TEST_F(Events, ProvidersTakeIdsFromTheTopAndRaiseOnlyTheirOwnSource) {
  void* queue = nullptr;
  // A catch-all handler, so that a refused event would show up in the queue if it were posted in
  // spite of the error.
  void* h = attached_handler(10, 0xF0000000, 0, &queue);

  void* first = nullptr;
  void* second = nullptr;
  uint32_t id1 = 0, id2 = 0;
  ASSERT_EQ(EcatMasterEventProviderCreate(master_, &first, &id1), ECAT_S_OK);
  ASSERT_EQ(EcatMasterEventProviderCreate(master_, &second, &id2), ECAT_S_OK);
  EXPECT_EQ(id1, 4095u);
  EXPECT_EQ(id2, 4094u);

  // The provider's id is the source part of the code: 4095 is 0xFFF, and shifted by 16 and added
  // to 0x40000001 it gives 0x4FFF0001.
  EXPECT_EQ(EcatMasterEventProviderGenerateEvent(first, 0x40000001 + (id1 << 16), 5, 6, 7), ECAT_S_OK);
  const tagEcatMasterEvent e = take(queue, h);
  EXPECT_EQ(e.code, 0x4FFF0001u);
  EXPECT_EQ(e.param3, 7u);
  // A provider may use neither the id of another provider nor a source such as 003 that is not its
  // own.
  EXPECT_EQ(EcatMasterEventProviderGenerateEvent(first, 0x40000001 + (id2 << 16), 0, 0, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterEventProviderGenerateEvent(first, 0x40030001, 0, 0, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(take(queue, h).code, 0u);

  // A freed id is the highest free one again.
  EXPECT_EQ(EcatMasterEventProviderDestroy(first), ECAT_S_OK);
  EXPECT_EQ(EcatMasterEventProviderGenerateEvent(first, 0x4FFF0001, 0, 0, 0), ECAT_E_INVALIDARG)
      << "a destroyed provider is an unknown handle";
  void* third = nullptr;
  uint32_t id3 = 0;
  ASSERT_EQ(EcatMasterEventProviderCreate(master_, &third, &id3), ECAT_S_OK);
  // Id 4094 is still held by the second provider, so this shows that the freed id is reused and
  // the count does not just go on downwards.
  EXPECT_EQ(id3, 4095u);
}

TEST_F(Events, WhenAllSourceIdsAreTakenProviderCreateAnswersOutOfMemory) {
  std::vector<void*> providers;
  // The bound is inclusive because 0 is a valid id too: ids run from 4095 down to 0, which makes
  // 4096 providers.
  for (uint32_t i = 0; i <= ECAT_EH_PROVIDER_MAX_ID; ++i) {
    void* p = nullptr;
    uint32_t id = 0;
    ASSERT_EQ(EcatMasterEventProviderCreate(master_, &p, &id), ECAT_S_OK) << i;
    ASSERT_EQ(id, ECAT_EH_PROVIDER_MAX_ID - i);
    providers.push_back(p);
  }
  void* p = nullptr;
  uint32_t id = 0;
  EXPECT_EQ(EcatMasterEventProviderCreate(master_, &p, &id), ECAT_E_OUTOFMEMORY);
  EXPECT_EQ(p, nullptr);
  // Provider 100 holds id 4095 - 100 = 3995. After it is destroyed that is the only free id, so
  // the next create must find it in the middle of the range.
  ASSERT_EQ(EcatMasterEventProviderDestroy(providers[100]), ECAT_S_OK);
  ASSERT_EQ(EcatMasterEventProviderCreate(master_, &p, &id), ECAT_S_OK);
  EXPECT_EQ(id, ECAT_EH_PROVIDER_MAX_ID - 100);
}

TEST_F(Events, BadArgumentsAndUnknownHandles) {
  void* queue = nullptr;
  ASSERT_EQ(EcatSyncQueueCreate(master_, 10, &queue), ECAT_S_OK);
  void* h = nullptr;
  // The two error codes differ in meaning: a null or unknown input handle is an invalid argument,
  // while a null output pointer is an invalid pointer.
  EXPECT_EQ(EcatMasterEventHandlerCreate(master_, nullptr, &h), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterEventHandlerCreate(master_, queue, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterEventHandlerCreate(nullptr, queue, &h), ECAT_E_INVALIDARG);
  int not_a_master = 0;
  EXPECT_EQ(EcatMasterEventHandlerCreate(&not_a_master, queue, &h), ECAT_E_INVALIDARG);
  ASSERT_EQ(EcatMasterEventHandlerCreate(master_, queue, &h), ECAT_S_OK);

  uint32_t flags = 0, status = 0;
  EXPECT_EQ(EcatMasterEventHandlerGetStatus(h, nullptr, &status), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterEventHandlerGetStatus(h, &flags, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterEventHandlerGetLastEvent(h, nullptr), ECAT_E_INVALIDPOINTER);
  void* p = nullptr;
  uint32_t id = 0;
  EXPECT_EQ(EcatMasterEventProviderCreate(master_, nullptr, &id), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterEventProviderCreate(master_, &p, nullptr), ECAT_E_INVALIDPOINTER);

  // Handles of the wrong kind, or gone, are unknown to the library.
  EXPECT_EQ(EcatMasterEventHandlerAttach(queue), ECAT_E_INVALIDARG);
  // The address of a live object is not enough; it must also be of the kind the call expects. A
  // handler is refused as a provider in the same way.
  EXPECT_EQ(EcatMasterEventHandlerAttach(master_), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterEventProviderDestroy(h), ECAT_E_INVALIDARG);
  ASSERT_EQ(EcatMasterEventHandlerDestroy(h), ECAT_S_OK);
  EXPECT_EQ(EcatMasterEventHandlerGetStatus(h, &flags, &status), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterEventHandlerDestroy(h), ECAT_E_INVALIDARG);
}

// Runs without the fixture, so the library is never initialised here. The output pointers are
// valid, so no call can fail on those before it reports the missing context.
TEST(EventsWithoutLibrary, EveryCallAnswersTheContextCode) {
  int dummy = 0;
  void* out = nullptr;
  uint32_t a = 0, b = 0;
  tagEcatMasterEvent event{};
  const EcatResult results[] = {
      EcatMasterEventHandlerCreate(&dummy, &dummy, &out),
      EcatMasterEventHandlerAddFilter(&dummy, 0, 0),
      EcatMasterEventHandlerSetCapacity(&dummy, 2),
      EcatMasterEventHandlerAttach(&dummy),
      EcatMasterEventHandlerGetStatus(&dummy, &a, &b),
      EcatMasterEventHandlerGetLastEvent(&dummy, &event),
      EcatMasterEventHandlerDetach(&dummy),
      EcatMasterEventHandlerDestroy(&dummy),
      EcatMasterEventProviderCreate(&dummy, &out, &a),
      EcatMasterEventProviderDestroy(&dummy),
      EcatMasterEventProviderGenerateEvent(&dummy, 0, 0, 0, 0),
  };
  // The expected code is asked of the library itself, and checked to be a failure so that a row of
  // successes could not pass.
  const EcatResult expected = EcatMasterCreatorGetContext(nullptr);
  ASSERT_TRUE(ECAT_FAILED(expected));
  for (EcatResult r : results) EXPECT_EQ(r, expected);
}

// Nothing posted and not yet waited for may outlive its master (ASan checks
// for leaks at exit).
TEST_F(Events, FreeingTheMasterWithEventsPostedLeavesNothingBehind) {
  void* queue = nullptr;
  void* h = attached_handler(4, 0xF0000000, 0, &queue);
  void* p = nullptr;
  uint32_t id = 0;
  ASSERT_EQ(EcatMasterEventProviderCreate(master_, &p, &id), ECAT_S_OK);
  void* queue2 = nullptr;
  void* attached = attached_handler(10, 0x10000000, 0, &queue2);
  // The two events reach different handlers. 0x4003000C matches only `h`, as class 4 shares no bit
  // with 0x10000000, while 0x1003000A matches both. So `h` has two events out and `attached` has
  // one.
  raise(0x4003000C);
  raise(0x1003000A);
  EXPECT_EQ(EcatMasterEventHandlerDetach(h), ECAT_EH_STATUS_DETACH_PENDING);
  // `attached` still has one event posted and nine items queued.
  ASSERT_EQ(EcatMasterCreatorDeleteMaster(nullptr, master_), ECAT_S_OK);
  // Deleting the master also ends its handlers, providers and queues, even with a detach pending,
  // so each old handle is now answered as unknown.
  uint32_t flags = 0, status = 0;
  EXPECT_EQ(EcatMasterEventHandlerGetStatus(h, &flags, &status), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterEventProviderDestroy(p), ECAT_E_INVALIDARG);
  uint64_t result = 0;
  EXPECT_EQ(EcatSyncQueueWait(queue, 0, &result), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterEventHandlerDetach(attached), ECAT_E_INVALIDARG);
}

}  // namespace events_handler_test
}  // namespace
