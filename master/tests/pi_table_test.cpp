// The process-image variable table: adding, name, index and reverse lookups,
// the filtered list and cleaning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ravn/master/error.h"
#include "ravn/master/pi_table.h"
#include "ravn/master/process_image.h"

namespace {
namespace pi_table_test {

// Runs the process-image variable table through its C functions, giving each test a fresh, empty
// table that the fixture creates and its smart pointer hands back to EcatPiDestroy. Most tests
// fill it with the same five names and then read it back by name, index, place or filter. Expected
// order is worked out here by hashing the names again, so it does not rest on what the table
// reports. Lookups hand out pointers to the stored keys, and tests compare those pointers to show
// that two routes reach the same entry.
struct TableDeleter {
  void operator()(tagEcatPiTable* table) const { EcatPiDestroy(table); }
};
using TablePtr = std::unique_ptr<tagEcatPiTable, TableDeleter>;

// Must give the same bucket as the table's own hash, or the order tests fail. The unsigned char
// keeps bytes above 127 from being sign-extended, and the 32-bit sum simply wraps. For "a" the
// hash before the modulo is 5381 * 33 + 97 = 177670.
uint32_t bucket_of(const std::string& name) {
  uint32_t h = 5381;
  for (unsigned char c : name) h = h * 33u + c;
  return h % ECAT_PI_BUCKET_COUNT;
}

// Returns the table's answer unchecked, so tests can use it for refusals as well. Fields not set
// here stay zero.
EcatResult add(tagEcatPiTable* table, const char* name, uint8_t direction, uint32_t bitOffset, uint32_t bitSize,
               uint32_t dataType = 2) {
  tagEcatVariable v{};
  // The variable's name field is a non-const pointer, so a literal needs the cast.
  v.name = const_cast<char*>(name);
  v.bitOffset = bitOffset;
  v.bitSize = bitSize;
  v.dataType = dataType;
  return EcatPiAddVariable(table, direction, &v);
}

// Names as the fixture ENIs give them.
const char* const kNames[] = {"Term 1 (IO16).Inputs.Word", "Term 2 (IO16).Inputs.Word",
                              "Term 1 (IO16).Outputs.Word", "Term 2 (IO16).Outputs.Word",
                              "Term 3 (EL1004).Channel 1.Input"};

// Owns one table per test; the helpers below read it through the public calls alone.
class PiTable : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on a null table.
  void SetUp() override {
    table.reset(EcatPiCreate());
    ASSERT_TRUE(table);
  }
  // The five names: inputs at 0, 16, 32 (the EL1004 bit), outputs at 0, 16.
  void add_fixture() {
    // Names go in as kNames lists them, which table_order() relies on. A failed ASSERT leaves only
    // this helper, not the calling test.
    ASSERT_EQ(add(table.get(), kNames[0], ECAT_PI_DIR_INPUT, 0, 16), ECAT_S_OK);
    ASSERT_EQ(add(table.get(), kNames[1], ECAT_PI_DIR_INPUT, 16, 16), ECAT_S_OK);
    ASSERT_EQ(add(table.get(), kNames[2], ECAT_PI_DIR_OUTPUT, 0, 16), ECAT_S_OK);
    ASSERT_EQ(add(table.get(), kNames[3], ECAT_PI_DIR_OUTPUT, 16, 16), ECAT_S_OK);
    ASSERT_EQ(add(table.get(), kNames[4], ECAT_PI_DIR_INPUT, 32, 1, 1), ECAT_S_OK);
  }
  // The fixture names in table order: bucket, then insertion.
  static std::vector<std::string> table_order() {
    std::vector<std::string> names(std::begin(kNames), std::end(kNames));
    // The sort has to be stable: names that share a bucket must keep their insertion order, which
    // a plain sort could swap.
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return bucket_of(a) < bucket_of(b); });
    return names;
  }
  // Starts from a zeroed buffer, so a failed call yields an empty string instead of garbage. The
  // longest fixture name has 31 characters and fits easily.
  std::string name_at(uint32_t index) {
    char name[64] = {};
    tagEcatPiVarKey* key = nullptr;
    EXPECT_EQ(EcatPiGetVariableById(table.get(), index, &key, name, sizeof name), ECAT_S_OK);
    return name;
  }
  uint32_t count() {
    uint32_t n = 0;
    EXPECT_EQ(EcatPiGetVariablesCount(table.get(), &n), ECAT_S_OK);
    return n;
  }

  TablePtr table;
};

TEST_F(PiTable, AddingANameTwiceKeepsOneEntryWithTheSecondValues) {
  ASSERT_EQ(add(table.get(), kNames[0], ECAT_PI_DIR_INPUT, 0, 16, 6), ECAT_S_OK);
  tagEcatPiVarKey* first = nullptr;
  ASSERT_EQ(EcatPiGetVariable(table.get(), kNames[0], &first), ECAT_S_OK);
  // Every value differs from the first add, so a field left over from it would show up below.
  ASSERT_EQ(add(table.get(), kNames[0], ECAT_PI_DIR_OUTPUT, 48, 8, 5), ECAT_S_OK);
  EXPECT_EQ(count(), 1u);
  tagEcatPiVarKey* second = nullptr;
  ASSERT_EQ(EcatPiGetVariable(table.get(), kNames[0], &second), ECAT_S_OK);
  EXPECT_EQ(second, first) << "the key is overwritten in place";
  EXPECT_EQ(second->direction, ECAT_PI_DIR_OUTPUT);
  EXPECT_EQ(second->dataType, 5u);
  EXPECT_EQ(second->bitOffset, 48u);
  EXPECT_EQ(second->bitSize, 8u);
  // OR-ing the three bytes gives 0 only if each is 0. They matter because the reverse name lookup
  // compares whole keys, padding included.
  EXPECT_EQ(second->reserved[0] | second->reserved[1] | second->reserved[2], 0);
}

TEST_F(PiTable, NamesAreExactAndCaseSensitive) {
  add_fixture();
  // Differs from the first fixture name in letter case alone, yet has to become a sixth entry with
  // its own offset.
  ASSERT_EQ(add(table.get(), "term 1 (io16).inputs.word", ECAT_PI_DIR_INPUT, 64, 16), ECAT_S_OK);
  EXPECT_EQ(count(), 6u);
  tagEcatPiVarKey* key = nullptr;
  ASSERT_EQ(EcatPiGetVariable(table.get(), kNames[0], &key), ECAT_S_OK);
  EXPECT_EQ(key->bitOffset, 0u);
  ASSERT_EQ(EcatPiGetVariable(table.get(), "term 1 (io16).inputs.word", &key), ECAT_S_OK);
  EXPECT_EQ(key->bitOffset, 64u);
  for (const char* absent : {"Term 1 (IO16).Inputs", "Term 1 (IO16).Inputs.Word ", ""}) {
    // A non-null marker, never dereferenced: finding null afterwards proves that a failed lookup
    // clears the output.
    key = reinterpret_cast<tagEcatPiVarKey*>(1);
    EXPECT_EQ(EcatPiGetVariable(table.get(), absent, &key), ECAT_E_OD_NO_OBJECT) << absent;
    EXPECT_EQ(key, nullptr);
  }
  void* handle = nullptr;
  ASSERT_EQ(EcatPiGetVariableHandle(table.get(), kNames[4], &handle), ECAT_S_OK);
  tagEcatPiVarKey* info = nullptr;
  EXPECT_EQ(EcatPiVariableGetInfo(handle, &info), ECAT_S_OK);
  EXPECT_EQ(info->bitSize, 1u);
  // The handle still holds the entry found above, so the null check that follows shows a miss
  // overwrites it.
  EXPECT_EQ(EcatPiGetVariableHandle(table.get(), "nothing", &handle), ECAT_E_OD_NO_OBJECT);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(EcatPiGetVariable(nullptr, kNames[0], &key), ECAT_E_OD_NO_OBJECT);
  EXPECT_EQ(EcatPiGetVariable(table.get(), nullptr, &key), ECAT_E_OD_NO_OBJECT);
}

TEST_F(PiTable, IndexesFollowTheTableOrder) {
  add_fixture();
  const std::vector<std::string> order = table_order();
  for (uint32_t i = 0; i < order.size(); ++i) EXPECT_EQ(name_at(i), order[i]) << i;
  tagEcatPiVarKey* key = reinterpret_cast<tagEcatPiVarKey*>(1);
  // Five entries have indexes 0 to 4, so 5 is the first one out of range. The null name buffer
  // with size 0 asks for the key alone.
  EXPECT_EQ(EcatPiGetVariableById(table.get(), 5, &key, nullptr, 0), ECAT_E_SLAVE_PI_REGION) << "index = count";
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(EcatPiGetVariableById(table.get(), 0, nullptr, nullptr, 0), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatPiGetVariableById(nullptr, 0, &key, nullptr, 0), ECAT_E_DRIVER_INIT);
  void* handle = nullptr;
  EXPECT_EQ(EcatPiGetVariableHandleById(table.get(), 2, &handle, nullptr, 0), ECAT_S_OK);
  tagEcatPiVarKey* byName = nullptr;
  EcatPiGetVariable(table.get(), order[2].c_str(), &byName);
  // A handle is the address of the stored key, so both kinds of lookup can be mixed.
  EXPECT_EQ(handle, byName);
}

// Size 1 has room for the terminator only, and size 5 gives "Term" plus the terminator. A size
// equal to the name's length is still one byte short; one more is the first that succeeds.
TEST_F(PiTable, ACutNameIsTerminatedAndAnswers8027WithTheKey) {
  add_fixture();
  const std::string full = table_order()[0];
  struct Case {
    uint32_t size;
    EcatResult expected;
  };
  const Case cases[] = {{1, ECAT_E_BUFFER_SIZE},
                        {5, ECAT_E_BUFFER_SIZE},
                        {static_cast<uint32_t>(full.size()), ECAT_E_BUFFER_SIZE},
                        {static_cast<uint32_t>(full.size() + 1), ECAT_S_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Eight spare bytes follow the size the call is told, so a write beyond it lands on a '#'
    // instead of outside the vector.
    std::vector<char> buffer(c.size + 8, '#');
    tagEcatPiVarKey* key = nullptr;
    EXPECT_EQ(EcatPiGetVariableById(table.get(), 0, &key, buffer.data(), c.size), c.expected);
    EXPECT_NE(key, nullptr);
    EXPECT_EQ(std::string(buffer.data()), full.substr(0, c.size - 1));
    EXPECT_EQ(buffer[c.size], '#') << "nothing past the buffer";
    void* handle = nullptr;
    // Wipes the first call's result, so the handle variant has to write the name itself.
    std::fill(buffer.begin(), buffer.end(), '#');
    EXPECT_EQ(EcatPiGetVariableHandleById(table.get(), 0, &handle, buffer.data(), c.size), c.expected);
    EXPECT_EQ(handle, key);
    EXPECT_EQ(std::string(buffer.data()), full.substr(0, c.size - 1));
    EXPECT_EQ(buffer[c.size], '#');
  }
}

TEST_F(PiTable, ReverseLookupsFindTheEntryOfAKey) {
  add_fixture();
  tagEcatPiVarKey* key = nullptr;
  // Output bits 16 to 31 belong to kNames[3] alone, which fixes the name expected below.
  ASSERT_EQ(EcatPiCheckVariableExists(table.get(), ECAT_PI_DIR_OUTPUT, 16, 16, &key), ECAT_S_OK);
  uint32_t length = 0;
  // With no buffer the call reports the size needed, terminator included: 27 for this name of 26
  // characters.
  EXPECT_EQ(EcatPiGetVariableName(table.get(), key, nullptr, &length), ECAT_S_OK);
  EXPECT_EQ(length, std::strlen(kNames[3]) + 1);
  std::vector<char> name(length - 1, '#');
  // The length goes in as the buffer's capacity and comes out as the size needed, so it has to be
  // set again before each call that passes a buffer.
  length = static_cast<uint32_t>(name.size());
  EXPECT_EQ(EcatPiGetVariableName(table.get(), key, name.data(), &length), ECAT_E_BUFFER_SIZE)
      << "no room for the terminator";
  EXPECT_EQ(length, std::strlen(kNames[3]) + 1);
  name.resize(length);
  EXPECT_EQ(EcatPiGetVariableName(table.get(), key, name.data(), &length), ECAT_S_OK);
  EXPECT_STREQ(name.data(), kNames[3]);
  // A copy lives at another address, so finding it shows that keys are matched by content, not by
  // pointer.
  const tagEcatPiVarKey copy = *key;
  EXPECT_EQ(EcatPiGetVariableName(table.get(), &copy, nullptr, &length), ECAT_S_OK) << "all 16 bytes compared";
  tagEcatPiVarKey other = copy;
  // One differing field is enough to make the key unknown.
  other.dataType = 99;
  EXPECT_EQ(EcatPiGetVariableName(table.get(), &other, nullptr, &length), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatPiGetVariableName(table.get(), nullptr, nullptr, &length), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatPiGetVariableName(nullptr, key, nullptr, &length), ECAT_E_DRIVER_INIT);
  // Offset and direction match an entry but the size does not; all three must agree, and a miss
  // clears the key.
  EXPECT_EQ(EcatPiCheckVariableExists(table.get(), ECAT_PI_DIR_OUTPUT, 16, 8, &key), ECAT_E_FAIL);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(EcatPiCheckVariableExists(nullptr, 0, 0, 0, &key), ECAT_E_DRIVER_INIT);
  EXPECT_EQ(EcatPiCheckVariableExists(table.get(), 0, 0, 0, nullptr), ECAT_E_INVALIDPOINTER);
}

// Several names share a place; renaming one in place moves it. The check
// answers the first entry in table order, as a walk of the table would.
TEST_F(PiTable, TheExistenceCheckAnswersTheFirstEntryInTableOrder) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("Term " + std::to_string(i) + ".Inputs.Word");
  struct Place {
    uint8_t direction;
    uint32_t bitOffset, bitSize;
  };
  // The pattern repeats every ten names, so 40 names fill ten places with four each. Name 7, for
  // example, gets direction 1 and bit offset 32, as do 17, 27 and 37.
  const auto place_of = [](size_t i) { return Place{uint8_t(i % 2), uint32_t(i % 5) * 16, 16}; };
  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_EQ(add(table.get(), names[i].c_str(), place_of(i).direction, place_of(i).bitOffset, 16), ECAT_S_OK);
  // Two names move: one to a place nobody had, one onto a shared place.
  ASSERT_EQ(add(table.get(), names[3].c_str(), ECAT_PI_DIR_INPUT, 800, 8), ECAT_S_OK);
  // The old places of names 3 and 7 are still held by 13, 23, 33 and by 17, 27, 37, so they must
  // still be found, but never through a name that has moved.
  ASSERT_EQ(add(table.get(), names[7].c_str(), ECAT_PI_DIR_OUTPUT, 0, 16), ECAT_S_OK);

  // The reference answer: a plain walk by index that stops at the first match. It uses EXPECT
  // because ASSERT cannot be used in a lambda that returns a value.
  const auto expected_first = [&](uint8_t direction, uint32_t bitOffset, uint32_t bitSize) {
    for (uint32_t index = 0; index < count(); ++index) {
      tagEcatPiVarKey* key = nullptr;
      EXPECT_EQ(EcatPiGetVariableById(table.get(), index, &key, nullptr, 0), ECAT_S_OK);
      if (key->direction == direction && key->bitOffset == bitOffset && key->bitSize == bitSize) return key;
    }
    // The cast gives both return statements the same type, which return type deduction requires.
    return static_cast<tagEcatPiVarKey*>(nullptr);
  };
  for (uint8_t direction : {ECAT_PI_DIR_OUTPUT, ECAT_PI_DIR_INPUT}) {
    // No name was put at offset 80, and 8-bit entries exist only at input offset 800, so the loops
    // cover misses as well as hits.
    for (uint32_t bitOffset : {0u, 16u, 32u, 48u, 64u, 80u, 800u}) {
      for (uint32_t bitSize : {8u, 16u}) {
        SCOPED_TRACE(testing::Message() << int(direction) << "/" << bitOffset << "/" << bitSize);
        tagEcatPiVarKey* key = nullptr;
        tagEcatPiVarKey* first = expected_first(direction, bitOffset, bitSize);
        EXPECT_EQ(EcatPiCheckVariableExists(table.get(), direction, bitOffset, bitSize, &key),
                  first != nullptr ? ECAT_S_OK : ECAT_E_FAIL);
        EXPECT_EQ(key, first);
      }
    }
  }
  // Cleaning has to empty the lookup by place too, or it would still answer with a removed entry.
  // The add that follows shows that this lookup fills again.
  ASSERT_EQ(EcatPiHookClean(table.get()), ECAT_S_OK);
  tagEcatPiVarKey* key = nullptr;
  EXPECT_EQ(EcatPiCheckVariableExists(table.get(), ECAT_PI_DIR_OUTPUT, 0, 16, &key), ECAT_E_FAIL);
  ASSERT_EQ(add(table.get(), names[0].c_str(), ECAT_PI_DIR_OUTPUT, 0, 16), ECAT_S_OK);
  EXPECT_EQ(EcatPiCheckVariableExists(table.get(), ECAT_PI_DIR_OUTPUT, 0, 16, &key), ECAT_S_OK);
}

TEST_F(PiTable, TheListFiltersByDirectionInTableOrder) {
  add_fixture();
  const std::vector<std::string> order = table_order();
  auto direction_of = [](const std::string& name) {
    return name.find("Outputs") != std::string::npos ? ECAT_PI_DIR_OUTPUT : ECAT_PI_DIR_INPUT;
  };
  for (uint32_t flags : {0u, 1u, 2u, 3u, 8u, 9u}) {
    SCOPED_TRACE(flags);
    std::vector<std::string> expected;
    for (const std::string& name : order) {
      const uint32_t d = flags & 3u;
      // The low two bits choose the direction: 1 keeps inputs, 2 outputs, 0 and 3 both. So flags 8
      // keeps all five names, while 9 keeps the three inputs.
      if (d == 0 || d == 3 || (d == 1) == (direction_of(name) == ECAT_PI_DIR_INPUT)) expected.push_back(name);
    }
    void* handles[8] = {};
    uint32_t n = 8;
    ASSERT_EQ(EcatPiVariableList(table.get(), handles, &n, nullptr, nullptr, nullptr, flags), ECAT_S_OK);
    ASSERT_EQ(n, expected.size());
    for (uint32_t i = 0; i < n; ++i) {
      tagEcatPiVarKey* key = nullptr;
      EcatPiGetVariable(table.get(), expected[i].c_str(), &key);
      EXPECT_EQ(handles[i], key) << i;
    }
  }
}

TEST_F(PiTable, AShortListAnswers8027WithTheNumberOfMatches) {
  add_fixture();
  void* handles[3] = {};
  // Claims room for two in an array of three, so the third slot reveals a write past the claimed
  // room.
  uint32_t n = 2;
  EXPECT_EQ(EcatPiVariableList(table.get(), handles, &n, nullptr, nullptr, nullptr, 0), ECAT_E_BUFFER_SIZE);
  EXPECT_EQ(n, 5u);
  EXPECT_NE(handles[1], nullptr);
  EXPECT_EQ(handles[2], nullptr) << "nothing past the room";
  // Without an array this is a pure count: zero room is then no error, unlike the short array
  // above.
  n = 0;
  EXPECT_EQ(EcatPiVariableList(table.get(), nullptr, &n, nullptr, nullptr, nullptr, 0), ECAT_S_OK);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(EcatPiVariableList(nullptr, nullptr, &n, nullptr, nullptr, nullptr, 0), ECAT_E_DRIVER_INIT);
}

TEST_F(PiTable, TheSlaveFilterDecidesOwnership) {
  // Until slaves bind variables to their PDO entries every variable is one of
  // no slave: mode 4 lists none, mode 8 all, a non-zero address none.
  add_fixture();
  const uint16_t zero = 0;
  const uint16_t address = 1001;
  const uint16_t index = 0x6000;
  const uint8_t sub = 1;
  // The three pointers are optional filters, with null meaning not given.
  struct Case {
    const uint16_t* address;
    const uint16_t* index;
    const uint8_t* sub;
    uint32_t flags;
    uint32_t expected;
  };
  // An address of 0 acts like no address. An index filters only together with a subindex, so the
  // last case still counts all five.
  const Case cases[] = {{nullptr, nullptr, nullptr, 4, 0}, {nullptr, nullptr, nullptr, 8, 5},
                        {&zero, nullptr, nullptr, 4, 0},   {&zero, nullptr, nullptr, 0, 5},
                        {&address, nullptr, nullptr, 0, 0}, {nullptr, &index, &sub, 0, 0},
                        {nullptr, &index, nullptr, 0, 5}};
  for (const Case& c : cases) {
    uint32_t n = 0;
    EXPECT_EQ(EcatPiVariableList(table.get(), nullptr, &n, c.address, c.index, c.sub, c.flags), ECAT_S_OK);
    EXPECT_EQ(n, c.expected) << "flags " << c.flags;
  }
}

TEST_F(PiTable, CleaningEmptiesTheTableAndLeavesItUsable) {
  add_fixture();
  // Only the entries go; the table itself stays valid and is still destroyed by the fixture.
  EXPECT_EQ(EcatPiHookClean(table.get()), ECAT_S_OK);
  EXPECT_EQ(count(), 0u);
  tagEcatPiVarKey* key = nullptr;
  EXPECT_EQ(EcatPiGetVariable(table.get(), kNames[0], &key), ECAT_E_OD_NO_OBJECT);
  ASSERT_EQ(add(table.get(), kNames[0], ECAT_PI_DIR_INPUT, 0, 16), ECAT_S_OK);
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(EcatPiHookClean(nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatPiDestroy(nullptr), ECAT_E_INVALIDPOINTER);
}

TEST_F(PiTable, AddingNeedsATableAndAName) {
  tagEcatVariable unnamed{};
  EXPECT_EQ(EcatPiAddVariable(table.get(), ECAT_PI_DIR_INPUT, &unnamed), ECAT_E_CONFIG_VERIFY);
  EXPECT_EQ(add(nullptr, "x", ECAT_PI_DIR_INPUT, 0, 1), ECAT_E_INVALIDPOINTER);
  uint32_t n = 7;
  // A null table counts as empty here rather than as an error, and the 7 set beforehand shows that
  // the 0 was really written.
  EXPECT_EQ(EcatPiGetVariablesCount(nullptr, &n), ECAT_S_OK);
  EXPECT_EQ(n, 0u);
}

}  // namespace pi_table_test
}  // namespace
