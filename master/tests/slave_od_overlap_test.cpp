// The object-dictionary cache under overlapping requests: two callers (or one
// repeating its call) before the slave answers, driven through the public
// cache calls against a scripted slave. Whatever the order of the answers,
// no answer lands in freed memory and the cache stays whole (the sanitizers
// judge the memory, the rows the results).
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ravn/master/error.h"
#include "ravn/master/osal.h"
#include "ravn/master/slave.h"
#include "ravn/master/slave_od.h"
#include "tests/coe_support.h"

namespace {
namespace slave_od_overlap_test {

using namespace ravn::test;
using Bytes = std::vector<uint8_t>;

template <typename T>
T v(T x) {
  return x;
}

constexpr EcatResult kQueued = 7;

// The slave: answers each request the master writes from its script, the
// lists and object descriptions in order, every entry at once.
struct ScriptedSlave {
  std::deque<Bytes> lists;
  std::map<uint16_t, std::deque<uint8_t>> maxSubIndexes;  // per index; the last one stays
  int served = 0;

  // One request written and answered; false when the master wrote none.
  bool serve(CoERig& rig) {
    const CoERig::Seen seen = rig.pass();
    if (seen.written.size() < 14) return false;
    const uint8_t opcode = seen.written[8] & 0x7F;
    const auto index = static_cast<uint16_t>(seen.written[12] | seen.written[13] << 8);
    Bytes answer;
    if (opcode == 1) {
      if (lists.empty()) return false;
      answer = lists.front();
      lists.pop_front();
    } else if (opcode == 3) {
      uint8_t max = 0;
      if (auto& q = maxSubIndexes[index]; !q.empty()) {
        max = q.front();
        if (q.size() > 1) q.pop_front();
      }
      answer = od_object_answer(index, max);
    } else if (opcode == 5) {
      answer = od_entry_answer(index, seen.written[14]);
    } else {
      return false;
    }
    rig.pass(answer);
    ++served;
    return true;
  }
};

enum class Op { List, DirectList, Describe, Entry, Serve };
struct Step {
  Op op;
  uint16_t index = 0;
  uint8_t subIndex = 0;
  EcatResult result = kQueued;  // of a call
};

Step list(EcatResult r = kQueued) { return {Op::List, 0, 0, r}; }
Step direct_list() { return {Op::DirectList}; }
Step describe(uint16_t index, EcatResult r = kQueued) { return {Op::Describe, index, 0, r}; }
Step entry(uint16_t index, uint8_t sub, EcatResult r = kQueued) { return {Op::Entry, index, sub, r}; }
Step serve() { return {Op::Serve}; }

// Request records live until the test ends: a waiting one is the engine's.
struct Requests {
  std::deque<tagEcatSlaveODListRequest> lists;
  std::deque<tagEcatSlaveODescRequest> objects;
  std::deque<tagEcatSlaveOEntryRequest> entries;
};

// A slave with the real CoE engine and one cache of it.
struct Harness {
  Harness() {
    EXPECT_EQ(EcatSlaveODCreate(0, 1, &od), ECAT_S_OK);
    std::atomic_ref<uint8_t>(rig.master()->mailboxThread.started).store(1);
  }
  ~Harness() {
    std::atomic_ref<uint8_t>(rig.master()->mailboxThread.started).store(0);
    EcatSlaveODDestroy(od, 1);
  }

  EcatResult run(const Step& s) {
    switch (s.op) {
      case Op::List: {
        auto& r = requests.lists.emplace_back();
        r.od = od;
        return EcatSlaveODGetIndexArr(rig.slave, &r);
      }
      case Op::DirectList: {
        // A list queued on the engine itself, past the cache's own check.
        auto& r = requests.lists.emplace_back();
        r.od = od;
        ravn::mailbox::SlavesLock lock(rig.master());
        return EcatMailBoxCoEAddSdoODLoadObject(rig.coe, &r);
      }
      case Op::Describe: {
        auto& r = requests.objects.emplace_back();
        r.index = s.index;
        return EcatSlaveODGetObjectDescription(rig.slave, od, &r);
      }
      case Op::Entry: {
        auto& r = requests.entries.emplace_back();
        r.index = s.index;
        r.subIndex = s.subIndex;
        return EcatSlaveODGetObjectEntryDescription(rig.slave, od, &r);
      }
      case Op::Serve:
        slave.serve(rig);
        return kQueued;
    }
    return ECAT_E_FAIL;
  }

  // Every request answered, then every object and entry of the cache asked
  // for and answered again: all of it must be reachable and whole.
  void settle() {
    for (int i = 0; i < 64 && slave.serve(rig); ++i) {
    }
    const std::vector<uint16_t> indexes(od->indexes, od->indexes + od->count);
    for (size_t at = 0; at < indexes.size(); ++at) {
      const uint16_t index = indexes[at];
      run(describe(index));
      while (slave.serve(rig)) {
      }
      ASSERT_EQ(v(od->count), indexes.size());
      const tagEcatSlaveODesc* d = od->descriptions[at];
      ASSERT_NE(d, nullptr);
      for (uint32_t sub = 0; sub <= d->maxSubIndex; ++sub) {
        const EcatResult r = run(entry(index, static_cast<uint8_t>(sub)));
        EXPECT_TRUE(r == kQueued || r == ECAT_S_OK) << std::hex << r;
        while (slave.serve(rig)) {
        }
      }
    }
  }

  CoERig rig;
  tagEcatSlaveOD* od = nullptr;
  ScriptedSlave slave;
  Requests requests;
};

struct Row {
  const char* name;
  std::deque<Bytes> lists;
  std::map<uint16_t, std::deque<uint8_t>> maxSubIndexes;
  std::vector<Step> steps;
  uint16_t count;            // indexes in the cache at the end
  uint16_t object = 0;       // and, when not 0, the entry storage of this object
  uint16_t entryCount = 0;
};

void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness c;
    c.slave.lists = row.lists;
    c.slave.maxSubIndexes = row.maxSubIndexes;
    for (size_t i = 0; i < row.steps.size(); ++i) {
      const Step& s = row.steps[i];
      const EcatResult r = c.run(s);
      if (s.op != Op::Serve && s.op != Op::DirectList) {
        EXPECT_EQ(r, s.result) << "step " << i;
      }
    }
    c.settle();
    EXPECT_EQ(v(c.od->count), row.count);
    if (row.object != 0) {
      uint16_t at = 0;
      while (at < c.od->count && c.od->indexes[at] != row.object) ++at;
      ASSERT_LT(at, c.od->count);
      EXPECT_EQ(v(c.od->descriptions[at]->entryCount), row.entryCount);
    }
  }
}

TEST(SlaveODOverlap, OneListRequestPerCacheAndANewListReplacesTheDescriptions) {
  const auto two = od_indexes(0x1000, 2);
  const auto ten = od_indexes(0x1000, 10);
  run_rows({
      {"a second caller waits for the first list; a longer answer never comes",
       {od_list_answer(two), od_list_answer(ten)},
       {},
       {list(), list(ECAT_E_BUSY), serve(), describe(0x1000), serve(), describe(0x1009)},
       3},
      {"the reverse: a shorter second answer never comes",
       {od_list_answer(ten), od_list_answer(two)},
       {},
       {list(), list(ECAT_E_BUSY), serve(), describe(0x1009), serve(), describe(0x1000, kQueued)},
       10},
      {"once the list is loaded the cache answers from it", {od_list_answer(two)}, {}, {list(), serve(), list(ECAT_S_OK)},
       2},
      {"a list queued past the cache replaces the indexes and descriptions together",
       {od_list_answer(two), od_list_answer(ten)},
       {},
       {list(), serve(), describe(0x1001), serve(), direct_list(), serve(), describe(0x1009)},
       10},
      {"a list answered while a description waits leaves the cache as it was",
       {od_list_answer(two), od_list_answer(ten)},
       {},
       {list(), serve(), direct_list(), describe(0x1001), serve(), serve(), describe(0x1000, kQueued)},
       2},
  });
}

TEST(SlaveODOverlap, NoEntryAnswerLandsInFreedStorage) {
  const uint16_t x = 0x2000;
  const std::deque<Bytes> lists = {od_list_answer({x})};
  auto reshaped = [&](const char* name, uint8_t first, uint8_t second, uint8_t sub) {
    return Row{name,
               lists,
               {{x, {first, second}}},
               {list(), serve(), describe(x), describe(x), serve(), entry(x, sub), serve(),
                // The storage no longer fits, but an entry request still waits.
                entry(x, sub, ECAT_E_BUSY), serve(), entry(x, sub, kQueued), serve()},
               1,
               x,
               static_cast<uint16_t>(second + 1)};
  };
  run_rows({
      reshaped("maximum subindex 4, then 2", 4, 2, 1),
      reshaped("the reverse: 2, then 4", 2, 4, 1),
      reshaped("a single entry, then an array", 0, 3, 0),
      reshaped("the reverse: an array, then a single entry", 3, 0, 0),
      {"matching storage is kept while an entry waits",
       lists,
       {{x, {4, 4}}},
       {list(), serve(), describe(x), describe(x), serve(), entry(x, 1), serve(), entry(x, 2), serve(), serve()},
       1,
       x,
       5},
  });
}

// A cache destroyed while a request on it waits (its last user gone, or its
// slave's list rebuilt): the request ends with 0x8015 at once, and an answer
// that still comes is written nowhere.
TEST(SlaveODOverlap, ADestroyedCacheEndsItsWaitingRequests) {
  const uint16_t x = 0x2000;
  enum class Waiting { List, Description, Entry };
  struct Case {
    const char* name;
    Waiting waiting;
    bool written;  // the request went out before the cache went
  } const cases[] = {
      {"a queued list", Waiting::List, false},
      {"a list the slave is answering", Waiting::List, true},
      {"a description the slave is answering", Waiting::Description, true},
      {"a queued entry", Waiting::Entry, false},
      {"an entry the slave is answering", Waiting::Entry, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoERig rig;
    std::atomic_ref<uint8_t>(rig.master()->mailboxThread.started).store(1);
    ScriptedSlave slave;
    slave.lists = {od_list_answer(od_indexes(x, 2)), od_list_answer(od_indexes(x, 10))};
    slave.maxSubIndexes[x] = {3};
    tagEcatSlaveOD* od = nullptr;
    ASSERT_EQ(EcatSlaveCreateSlaveOD(rig.slave, 0, 1, &od), ECAT_S_OK);
    tagEcatSlaveODListRequest list{};
    tagEcatSlaveODescRequest object{};
    tagEcatSlaveOEntryRequest entry{};
    // The packed records' fields by value.
    const auto status = [&] {
      return c.waiting == Waiting::List ? v(list.status) : c.waiting == Waiting::Description ? v(object.status) : v(entry.status);
    };
    const auto result = [&] {
      return c.waiting == Waiting::List ? v(list.result) : c.waiting == Waiting::Description ? v(object.result) : v(entry.result);
    };
    list.od = od;
    ASSERT_EQ(EcatSlaveODGetIndexArr(rig.slave, &list), kQueued);
    if (c.waiting != Waiting::List) {
      ASSERT_TRUE(slave.serve(rig));
      object.index = x;
      ASSERT_EQ(EcatSlaveODGetObjectDescription(rig.slave, od, &object), kQueued);
    }
    if (c.waiting == Waiting::Entry) {
      ASSERT_TRUE(slave.serve(rig));
      entry.index = x;
      entry.subIndex = 2;
      ASSERT_EQ(EcatSlaveODGetObjectEntryDescription(rig.slave, od, &entry), kQueued);
    }
    CoERig::Seen sent;
    if (c.written) sent = rig.pass();
    EXPECT_EQ(sent.written.empty(), !c.written);
    ASSERT_EQ(EcatSlaveDestroySlaveOD(rig.slave, od), ECAT_S_OK);
    EXPECT_EQ(v(rig.slave->objectDictionaryCount), 0u);
    EXPECT_EQ(status(), ECAT_COE_REQUEST_DONE);
    EXPECT_EQ(result(), ECAT_E_INVALIDPOINTER);
    // The slave's answer comes all the same (ASan judges where it goes).
    if (c.written) {
      const uint8_t opcode = static_cast<uint8_t>(sent.written[8] & 0x7F);
      rig.pass(opcode == 1 ? od_list_answer(od_indexes(x, 10)) : opcode == 3 ? od_object_answer(x, 3) : od_entry_answer(x, 2));
    }
    for (int i = 0; i < 4; ++i) rig.pass();
    EXPECT_EQ(result(), ECAT_E_INVALIDPOINTER);
    // The engine goes on: a new cache of the slave loads its list (asked
    // again should the skipped answer count as a lost one).
    ASSERT_EQ(EcatSlaveCreateSlaveOD(rig.slave, 0, 1, &od), ECAT_S_OK);
    tagEcatSlaveODListRequest again{};
    for (int attempt = 0; attempt < 3 && od->indexes == nullptr; ++attempt) {
      again = {};
      again.od = od;
      ASSERT_EQ(EcatSlaveODGetIndexArr(rig.slave, &again), kQueued);
      slave.lists = {od_list_answer({x})};
      for (int i = 0; i < 8 && v(again.status) != ECAT_COE_REQUEST_DONE; ++i) slave.serve(rig);
    }
    EXPECT_EQ(v(again.result), ECAT_S_OK);
    EXPECT_EQ(v(od->count), 1u);
    std::atomic_ref<uint8_t>(rig.master()->mailboxThread.started).store(0);
  }
}

}  // namespace slave_od_overlap_test
}  // namespace
