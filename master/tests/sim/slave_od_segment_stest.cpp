// The master's object-dictionary calls against the segment's SDO
// information server: object lists from the cache, every description as
// the slave description gives it, an unknown index, complete access through
// the laid-out images, a slave without SDO information, and tshark's view
// of the answers. The segment's dictionary is the oracle.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ravn/master/slave_od.h"
#include "ravnsim/segment/object_dictionary.h"
#include "ravnsim/slave_model.h"
#include "sim/coe_on_wire.h"
#include "support/events.h"
#include "support/tshark.h"

namespace ravn::test {
namespace {
namespace slave_od_segment_stest {

using coe_wire::kSlaveA;
using coe_wire::kSlaveB;
namespace sim = ravnsim::segment::coe;

// Drives the master's object-dictionary calls for two simulated slaves and compares lists,
// descriptions, entries and complete-access values with the dictionary built from the slave
// description. The fixture's helpers fill a request, hand it to await, which queues it and waits
// for the confirm, and pass on what the master put into it. Dictionaries opened through open() are
// remembered and destroyed before the base fixture goes down. Caches are shared by slave and list
// type and counted by use, so creates and destroys must balance. v returns a copy, so the gtest
// macros get a plain value instead of a reference to a record's field.
template <typename T>
T v(T x) {
  return x;
}

// Slave A's dictionary as the description gives it.
sim::object_dictionary oracle() {
  std::string error;
  const auto bus = ravnsim::slaves::load_json_file(kCoESlaves, &error);
  EXPECT_TRUE(bus) << error;
  return sim::object_dictionary::from_slave(bus->slaves[kSlaveA]);
}

// A null pointer gives an empty vector, so a value the master did not deliver shows up as a
// mismatch and not as a read through null.
std::vector<uint8_t> bytes(const uint8_t* p, size_t n) { return p == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(p, p + n); }

// Adds request helpers to the CoE fixture and keeps the dictionaries a test has opened, so that a
// test leaving early still gives them back.
class SlaveODOnWire : public CoEOnWire {
 protected:
  void TearDown() override {
    // Must come before the base class's TearDown, because the destroy call still needs master_.
    for (tagEcatSlaveOD* od : opened_) EcatMasterSlaveODDestroy(master_, od);
    CoEOnWire::TearDown();
  }

  tagEcatSlaveOD* open(uint16_t slave, uint16_t listType) {
    tagEcatSlaveOD* od = nullptr;
    EXPECT_EQ(EcatMasterSlaveODCreate(master_, slave, listType, &od), ECAT_S_OK);
    // One entry per successful create, matching the one use that TearDown gives back. A test that
    // destroys such a dictionary itself must take it out of opened_.
    if (od != nullptr) opened_.push_back(od);
    return od;
  }

  // Queues as the card API does and waits for the confirm: its result, or
  // the call's own answer when nothing was queued.
  template <typename Request, typename Call>
  EcatResult await(Request& request, Call call) {
    tagEcatSyncEvent* event = EcatSyncCreateEvent();
    request.event = event;
    request.status = 0;
    EcatResult r = call();
    // 7 is the answer for a queued request, and only then is there a confirm to wait for and a
    // result to read. Other answers, such as success straight from the cache, are returned as they
    // are.
    if (r == 7) {
      EXPECT_EQ(EcatSyncWaitEvent(event, 30'000'000'000ull), ECAT_S_OK);
      r = request.result;
    }
    EcatSyncDestroyEvent(event);
    // The event is gone, so the request must not keep pointing to it.
    request.event = nullptr;
    return r;
  }

  // A loaded machine can hold a list or description longer than a quiet one:
  // the requests' own time-out is a bound for a slave that never answers.
  static constexpr uint32_t kAnswerMs = 20000;

  EcatResult indexes(tagEcatSlaveOD* od, uint16_t slave) {
    // The request lives on this stack frame, so it must be finished before the function returns;
    // await sees to that by waiting for the confirm.
    tagEcatSlaveODListRequest r{};
    r.od = od;
    r.timeoutMs = kAnswerMs;
    return await(r, [&] { return EcatMasterSlaveODGetIndexes(master_, slave, &r); });
  }

  EcatResult description(tagEcatSlaveOD* od, uint16_t index, tagEcatSlaveODesc** out) {
    // Zeroed, so *out becomes null unless the master fills in a description, whatever the result.
    tagEcatSlaveODescRequest r{};
    r.index = index;
    r.timeoutMs = kAnswerMs;
    const EcatResult res =
        await(r, [&] { return EcatMasterSlaveODGetObjectDescription(master_, od->slave, od, &r); });
    *out = r.description;
    return res;
  }

  EcatResult entry(tagEcatSlaveOD* od, uint16_t index, uint8_t sub, uint8_t asked, tagEcatSlaveOEntryDesc** out) {
    tagEcatSlaveOEntryRequest r{};
    r.index = index;
    r.subIndex = sub;
    // The bits say which optional values to ask for; the reply's own valueInfo tells which of them
    // the entry has.
    r.valueInfo = asked;
    r.timeoutMs = kAnswerMs;
    const EcatResult res =
        await(r, [&] { return EcatMasterSlaveODGetObjectEntryDescription(master_, od->slave, od, &r); });
    *out = r.entry;
    return res;
  }

  size_t info_requests(size_t slave) {
    size_t n = 0;
    // Service 8 is SDO information. Counting on the slave's side shows whether a call caused
    // mailbox traffic or was answered from the cache.
    for (const auto& s : segment_->coe_services(slave)) n += s.service == 8 ? 1 : 0;
    return n;
  }

  std::vector<tagEcatSlaveOD*> opened_;
};

TEST_F(SlaveODOnWire, ObjectListsComeOnceAndStayInTheCache) {
  const sim::object_dictionary d = oracle();
  std::vector<uint16_t> all;
  for (const auto& [index, o] : d.objects) all.push_back(index);
  // Two bytes per index and two for the list type: 57 indexes make exactly 116 bytes, 58 make 118
  // and need a second fragment.
  ASSERT_GT(all.size() * 2 + 2, 116u) << "the list needs two fragments";

  tagEcatSlaveOD* od = open(kSlaveA, 1);
  ASSERT_NE(od, nullptr);
  ASSERT_EQ(indexes(od, kSlaveA), ECAT_S_OK);
  ASSERT_NE(v(od->indexes), nullptr);
  EXPECT_EQ(std::vector<uint16_t>(od->indexes, od->indexes + od->count), all);
  // Taken after the first fetch; the second call must succeed without raising it.
  const size_t asked = info_requests(kSlaveA);
  EXPECT_EQ(indexes(od, kSlaveA), ECAT_S_OK) << "answered from the cache";
  EXPECT_EQ(info_requests(kSlaveA), asked) << "no mailbox traffic";

  struct Row {
    uint16_t type;
    std::vector<uint16_t> list;
  };
  // Type 0 answers with the lengths of the five lists instead of indexes. Its second and third
  // numbers, both 1, agree with the single index expected for types 2 and 3.
  const Row rows[] = {
      {0, {static_cast<uint16_t>(all.size()), 1, 1, 1, 1}},
      {2, {0x2000}},
      {3, {0x2002}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    tagEcatSlaveOD* typed = open(kSlaveA, row.type);
    ASSERT_EQ(indexes(typed, kSlaveA), ECAT_S_OK);
    EXPECT_EQ(std::vector<uint16_t>(typed->indexes, typed->indexes + typed->count), row.list);
  }

  // One cache per list type, counted by its users.
  tagEcatSlaveOD* again = nullptr;
  // Created directly and not through open(), because this test gives the use back itself a few
  // lines below.
  ASSERT_EQ(EcatMasterSlaveODCreate(master_, kSlaveA, 1, &again), ECAT_S_OK);
  EXPECT_EQ(again, od);
  EXPECT_EQ(v(od->useCount), 2);
  const uint32_t caches = master_->slaves[kSlaveA]->objectDictionaryCount;
  EXPECT_EQ(EcatMasterSlaveODDestroy(master_, again), ECAT_S_OK);
  EXPECT_EQ(master_->slaves[kSlaveA]->objectDictionaryCount, caches) << "still used";
  // The first destroy only lowered the use count, so od can still be read here; after the next one
  // it must not be touched.
  EXPECT_EQ(v(od->count), all.size());
  EXPECT_EQ(EcatMasterSlaveODDestroy(master_, od), ECAT_S_OK);
  EXPECT_EQ(master_->slaves[kSlaveA]->objectDictionaryCount, caches - 1) << "freed at its last use";
  // od was the first dictionary opened and is already destroyed. Left in the list, it would be
  // destroyed again by TearDown.
  opened_.erase(opened_.begin());
}

TEST_F(SlaveODOnWire, EveryDescriptionIsTheSlaveDescriptions) {
  const sim::object_dictionary d = oracle();
  tagEcatSlaveOD* od = open(kSlaveA, 1);
  ASSERT_EQ(indexes(od, kSlaveA), ECAT_S_OK);
  for (const auto& [index, o] : d.objects) {
    SCOPED_TRACE(index);
    tagEcatSlaveODesc* desc = nullptr;
    ASSERT_EQ(description(od, index, &desc), ECAT_S_OK);
    ASSERT_NE(desc, nullptr);
    // A VAR has only sub-index 0. For other objects the highest sub-index is the last key of the
    // ordered entries, 4 for an object with entries 0 to 4.
    const uint8_t max = o.code == sim::VAR ? 0 : o.entries.rbegin()->first;
    EXPECT_EQ(v(desc->maxSubIndex), max);
    EXPECT_EQ(v(desc->objectCode), o.code);
    ASSERT_NE(v(desc->name), nullptr);
    EXPECT_EQ(std::string(desc->name), o.name);
    for (const auto& [sub, e] : o.entries) {
      SCOPED_TRACE(static_cast<int>(sub));
      tagEcatSlaveOEntryDesc* got = nullptr;
      // 0x78 is 0x08 + 0x10 + 0x20 + 0x40: unit, default, minimum and maximum are all asked for,
      // so a flag missing from the reply means that the entry has no such value.
      ASSERT_EQ(entry(od, index, sub, 0x78, &got), ECAT_S_OK);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(v(got->dataType), e.data_type);
      EXPECT_EQ(v(got->bitLength), e.bit_length);
      EXPECT_EQ(v(got->access), e.access);
      ASSERT_NE(v(got->name), nullptr);
      EXPECT_EQ(std::string(got->name), e.name);
      // Bits rounded up to whole bytes: 1 bit takes (1 + 7) / 8 = 1 byte, 16 bits take 23 / 8 = 2.
      const size_t n = (e.bit_length + 7u) / 8u;
      const uint8_t flags = got->valueInfo;
      EXPECT_EQ((flags & ECAT_OD_VALUEINFO_UNIT) != 0, e.unit != 0);
      EXPECT_EQ(v(got->unitType), e.unit);
      EXPECT_EQ((flags & ECAT_OD_VALUEINFO_DEFAULT) != 0, !e.default_value.empty()) << "a default only when it has one";
      EXPECT_EQ((flags & ECAT_OD_VALUEINFO_MINIMUM) != 0, !e.minimum.empty());
      EXPECT_EQ((flags & ECAT_OD_VALUEINFO_MAXIMUM) != 0, !e.maximum.empty());
      if (!e.default_value.empty()) { EXPECT_EQ(bytes(got->defaultValue, n), e.default_value); }
      if (!e.minimum.empty()) { EXPECT_EQ(bytes(got->minimumValue, n), e.minimum); }
      if (!e.maximum.empty()) { EXPECT_EQ(bytes(got->maximumValue, n), e.maximum); }
    }
  }
}

TEST_F(SlaveODOnWire, AnUnknownIndexIsKeptAndItsErrorReported) {
  // Listening starts before the request, or the error event could be missed.
  EventRecorder events(hMaster_, 64, {{0x100f0002u, 0x0FFFFFFFu}});
  ASSERT_EQ(events.result(), ECAT_S_OK);
  tagEcatSlaveOD* od = open(kSlaveA, 1);
  ASSERT_EQ(indexes(od, kSlaveA), ECAT_S_OK);
  const uint16_t before = od->count;
  tagEcatSlaveODesc* desc = nullptr;
  EXPECT_EQ(description(od, 0x2FFF, &desc), ECAT_E_COE_SDO_INFO_ERROR);
  // The unknown index goes behind the known ones, so its place is the old count.
  EXPECT_EQ(v(od->count), before + 1);
  EXPECT_EQ(od->indexes[before], 0x2FFF) << "appended for good";
  // The event may arrive after the call has returned, so it is polled for. param2 holds the index
  // in its upper half, 0x2FFF0000 for 0x2FFF, and param3 the slave's abort code.
  EXPECT_TRUE(wait_until([&] {
    for (const tagEcatMasterEvent& e : events.events())
      if (e.code == 0x100f0002u && e.param1 == coe_wire::kStationA && e.param2 == 0x2FFF0000u &&
          e.param3 == 0x06020000u)
        return true;
    return false;
  }, std::chrono::seconds(60)));
  // The trace prints the same abort code in decimal: 0x06020000 is 100794368.
  EXPECT_TRUE(traced("SdoInfoOdDescription: 0x2fff:0: SDO information error responce. ErrorCode : 100794368."));
}

TEST_F(SlaveODOnWire, CompleteAccessGoesThroughTheLaidOutImages) {
  tagEcatSlaveOD* od = open(kSlaveA, 1);
  uint8_t entries = 0;
  // Nothing was fetched for this dictionary before; preparing the object also leaves its
  // description in the cache, where the next call finds it.
  ASSERT_EQ(EcatMasterSlaveODPrepareObjectForCA(master_, od, 0x2010, &entries), ECAT_S_OK);
  EXPECT_EQ(entries, 4);
  tagEcatSlaveODesc* desc = nullptr;
  ASSERT_EQ(description(od, 0x2010, &desc), ECAT_S_OK) << "from the cache";
  // Offsets count bits: entry 1 is at bit 0, entry 2 at bit 1, the 16-bit entry 3 at bits 8 to 23
  // and entry 4 from bit 24. Together they fill 32 bits, the 4 bytes checked as image sizes.
  const uint32_t offsets[] = {0, 1, 8, 24};
  for (uint8_t sub = 1; sub <= 4; ++sub) {
    EXPECT_EQ(v(desc->entries.array[sub]->readOffset), offsets[sub - 1]);
    EXPECT_EQ(v(desc->entries.array[sub]->writeOffset), offsets[sub - 1]);
  }
  EXPECT_EQ(v(desc->writeSize), 4);
  EXPECT_EQ(v(desc->readSize), 4);

  // Fills the read image with one transfer; the values fetched below are cut out of it, so the
  // upload has to come first.
  ASSERT_EQ(EcatMasterSlaveODObjectCAUploadRequest(master_, od, 0x2010), ECAT_S_OK);
  for (uint8_t sub = 1; sub <= 4; ++sub) {
    SCOPED_TRACE(static_cast<int>(sub));
    uint8_t data[4] = {};
    // Goes in as the room in data and comes back as the length of the value, so it is set again
    // for each entry.
    uint16_t size = sizeof(data);
    ASSERT_EQ(EcatMasterSlaveODObjectCAGetValue(master_, od, 0x2010, sub, data, &size), ECAT_S_OK);
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), value(kSlaveA, 0x2010, sub));
  }
  uint8_t data[5] = {};
  // No room for even the one byte of sub-index 0, so the call must refuse.
  uint16_t size = 0;
  EXPECT_EQ(EcatMasterSlaveODObjectCAGetValue(master_, od, 0x2010, 0, data, &size), ECAT_E_INVALIDARG);
  size = 5;
  EXPECT_EQ(EcatMasterSlaveODObjectCAGetValue(master_, od, 0x2010, 0, data, &size), ECAT_S_OK);
  EXPECT_EQ(size, 1);
  // Sub-index 0 holds the number of entries, here 4.
  EXPECT_EQ(data[0], 4);

  const uint8_t flagOff = 0;
  const uint8_t word[2] = {0xCD, 0xAB};
  // Kept from before the download, to show afterwards that entries 2 and 4 did not change.
  const auto flag2 = value(kSlaveA, 0x2010, 2);
  const auto byte4 = value(kSlaveA, 0x2010, 4);
  ASSERT_EQ(EcatMasterSlaveODObjectCASetValue(master_, od, 0x2010, 1, &flagOff), ECAT_S_OK);
  ASSERT_EQ(EcatMasterSlaveODObjectCASetValue(master_, od, 0x2010, 3, word), ECAT_S_OK);
  // The write image starts zeroed: entries 2 and 4 carry what the upload
  // left in the read image only when copied over.
  for (uint8_t sub : {2, 4}) {
    uint8_t current[2] = {};
    uint16_t n = sizeof(current);
    ASSERT_EQ(EcatMasterSlaveODObjectCAGetValue(master_, od, 0x2010, sub, current, &n), ECAT_S_OK);
    ASSERT_EQ(EcatMasterSlaveODObjectCASetValue(master_, od, 0x2010, sub, current), ECAT_S_OK);
  }
  // Writes the whole image at once, so the four entries must have been set by now.
  ASSERT_EQ(EcatMasterSlaveODObjectCADownloadRequest(master_, od, 0x2010), ECAT_S_OK);
  EXPECT_EQ(value(kSlaveA, 0x2010, 1), std::vector<uint8_t>{0});
  // The word 0xABCD, low byte first.
  EXPECT_EQ(value(kSlaveA, 0x2010, 3), (std::vector<uint8_t>{0xCD, 0xAB}));
  EXPECT_EQ(value(kSlaveA, 0x2010, 2), flag2) << "unchanged";
  EXPECT_EQ(value(kSlaveA, 0x2010, 4), byte4) << "unchanged";

  // Read-only and write-only entries are placed only where their access allows.
  ASSERT_EQ(EcatMasterSlaveODPrepareObjectForCA(master_, od, 0x2011, &entries), ECAT_S_OK);
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(EcatMasterSlaveODObjectCASetValue(master_, od, 0x2011, 1, word), ECAT_E_COE_INCOMPLETE_ENTRY);
  // The call for sub-index 0 above left 1 here.
  size = 2;
  EXPECT_EQ(EcatMasterSlaveODObjectCAGetValue(master_, od, 0x2011, 2, data, &size), ECAT_E_COE_INCOMPLETE_ENTRY);
}

TEST_F(SlaveODOnWire, ASlaveWithoutSdoInformationTimesOut) {
  tagEcatSlaveOD* od = open(kSlaveB, 1);
  // Filled by hand instead of through indexes(), whose 20 s time-out would only delay the time-out
  // expected here; 300 ms is enough.
  tagEcatSlaveODListRequest r{};
  r.od = od;
  r.timeoutMs = 300;
  EXPECT_EQ(await(r, [&] { return EcatMasterSlaveODGetIndexes(master_, kSlaveB, &r); }), ECAT_E_TIMEOUT);
  EXPECT_EQ(v(od->indexes), nullptr);
  EXPECT_TRUE(traced("Unknown mailbox protocol. Fix address 1003, Received value 0."));
}

TEST_F(SlaveODOnWire, TsharkDecodesEveryAnsweredSdoInformationTelegram) {
  RAVN_REQUIRE_TSHARK();
  tagEcatSlaveOD* od = open(kSlaveA, 1);
  // This and the next three requests produce the four kinds of answer looked for below: list,
  // object, entry and error.
  ASSERT_EQ(indexes(od, kSlaveA), ECAT_S_OK);
  tagEcatSlaveODesc* desc = nullptr;
  ASSERT_EQ(description(od, 0x2001, &desc), ECAT_S_OK);
  tagEcatSlaveOEntryDesc* e = nullptr;
  ASSERT_EQ(entry(od, 0x2001, 0, 0x78, &e), ECAT_S_OK);
  EXPECT_EQ(description(od, 0x2FFF, &desc), ECAT_E_COE_SDO_INFO_ERROR);
  // Closes the capture before tshark reads the file.
  segment_->stop_capture();
  const std::string capture = dir_.file("segment.pcap");
  EXPECT_EQ(tshark_unhealthy(capture), "");
  // Slaves set the locally administered bit in the source address of frames they pass, so
  // eth.src.lg keeps the returning frames and drops the outgoing ones.
  const std::string answers = run_tshark("-r " + shell_quote(capture) + " -Y " +
                                         shell_quote("eth.src.lg == 1 && ecat_mailbox.coe.sdoinfoopcode") +
                                         " -T fields -E separator=\\; -e ecat_mailbox.coe.sdoinfoopcode -e "
                                         "ecat_mailbox.coe.sdoinfofrag");
  // (opcode, fragments left) of every answered telegram; tshark shows the
  // opcode with its bit 7 and the count in hex.
  // A read whose answer came back after the master gave up on it is repeated
  // through the handshake, and the slave answers the same telegram again: a
  // run of one row is one telegram.
  std::vector<std::pair<int, int>> rows;
  for (const std::string& line : split(answers, '\n')) {
    const size_t at = line.find(';');
    if (line.empty() || at == std::string::npos) continue;
    // Base 0 lets stoi take both decimal and 0x-prefixed numbers.
    const std::pair<int, int> row{std::stoi(line.substr(0, at), nullptr, 0), std::stoi(line.substr(at + 1), nullptr, 0)};
    if (rows.empty() || rows.back() != row) rows.push_back(row);
  }
  // The list: 130 with fragments left counting down, then 2 with 0.
  size_t list = 0;
  while (list < rows.size() && rows[list].first != 130) ++list;
  // At least one row must follow the first fragment, since the list does not fit into one.
  ASSERT_LT(list + 1, rows.size()) << answers;
  int left = rows[list].second;
  EXPECT_GT(left, 0);
  size_t at = list + 1;
  // Each further fragment must announce one less than the one before. Three fragments would read
  // (130, 2), (130, 1), (2, 0), where 130 is opcode 2 with 0x80 added.
  for (; at < rows.size() && rows[at].first == 130; ++at) EXPECT_EQ(rows[at].second, --left);
  ASSERT_LT(at, rows.size());
  EXPECT_EQ(rows[at], std::make_pair(2, 0)) << answers;
  // The last 130 row must have announced exactly one more fragment, so none is missing before the
  // closing row.
  EXPECT_EQ(left, 1);
  // The other answers may stand anywhere among the rows: 4 for the object, 6 for the entry and 7
  // for the error, each complete in one fragment.
  bool object = false, entryAnswer = false, error = false;
  for (const auto& row : rows) {
    object = object || row == std::make_pair(4, 0);
    entryAnswer = entryAnswer || row == std::make_pair(6, 0);
    error = error || row == std::make_pair(7, 0);
  }
  EXPECT_TRUE(object && entryAnswer && error) << answers;
}

}  // namespace slave_od_segment_stest
}  // namespace
}  // namespace ravn::test
