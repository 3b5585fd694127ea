// The convenience layer's small functions: the library entry, the module
// name buffer, the INI parser and server wrappers, the entry-description
// copy of the object-dictionary reads, and the checks the waiting reads
// make before anything is queued.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api_support.h"
#include "ravn/master/creator.h"
#include "ravn/master/qel.h"

namespace ravn::test {
namespace {
namespace qel_convenience_test {

// Checks thin wrappers, largely by comparing their answer with that of the function beneath them,
// called in the same state. The library tests depend on call order, since a repeated init or
// destroy answers differently from the first. The entry-description tests copy from a record with
// known byte patterns into outputs filled with marker values, so both a wrong copy and a stray
// write show. The last group calls the waiting reads where they must be refused, and checks that
// they return the refusal and leave the outputs untouched.
TEST(QelLibrary, InitAndDestroyReachTheLibraryEntry) {
  ASSERT_EQ(QELMqelInit(kEmbeddedIni), ECAT_S_OK);
  EXPECT_EQ(QELMqelInit(kEmbeddedIni), EcatMqelInit(kEmbeddedIni)) << "already initialised";
  EXPECT_TRUE(EcatMasterCreatorIsCreated(nullptr));
  EXPECT_EQ(QELMqelDestroy(), ECAT_S_OK);
  EXPECT_EQ(QELMqelDestroy(), EcatMqelDestroy()) << "not initialised";
}

TEST(QelLibrary, TheModuleNameIsAWritableBufferOfFixedCapacity) {
  // The pointer leads to the library's own storage, not to a copy, so what is written through it
  // is seen by later calls.
  char* name = QELGetMasterModuleNamePtr();
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "libravn.so");
  // One character less than the capacity leaves room for the terminator, which the memcpy below
  // copies as the extra byte.
  const std::string longest(QEL_MODULE_NAME_CAPACITY - 1, 'm');
  std::memcpy(name, longest.c_str(), longest.size() + 1);
  EXPECT_EQ(QELGetMasterModuleNamePtr(), name);
  EXPECT_EQ(std::string(QELGetMasterModuleNamePtr()), longest);
  // Puts the default back, because the buffer outlives this test and the check at its top expects
  // that name.
  std::strcpy(name, "libravn.so");
}

TEST(QelLibrary, DataLoggingExIsNotImplemented) {
  uint8_t target[4] = {};
  EXPECT_EQ(QELStartDataLoggingEx(nullptr), ECAT_E_NOTIMPL);
  // Address 1 is no real object, so the call has to refuse without following it.
  EXPECT_EQ(QELStartDataLoggingEx(reinterpret_cast<void*>(1), target, 4u, 1), ECAT_E_NOTIMPL);
}

TEST(QelLibrary, IniParserCreateAndDestroy) {
  EXPECT_EQ(QELIniParserExCreate(nullptr), ECAT_E_INVALIDARG);
  tagEcatIniParserEx* parser = nullptr;
  ASSERT_EQ(QELIniParserExCreate(&parser), ECAT_S_OK);
  ASSERT_NE(parser, nullptr);
  int32_t value = 0;
  // The parser is given the variable's address, so value must stay alive until parsing is done.
  ASSERT_EQ(QELIniParserExAttachLookUpVariable(parser, "S", "k", ECAT_INI_VAR_INTEGER, &value, sizeof value),
            ECAT_S_OK);
  const char text[] = "[S]\nk=42\n";
  // The length leaves out the literal's terminating zero.
  EXPECT_EQ(QELIniParserExParse(parser, text, sizeof text - 1), ECAT_S_OK);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(QELIniParserExDestroy(parser), ECAT_S_OK);
  // Destroying null succeeds, whereas creating into null is refused.
  EXPECT_EQ(QELIniParserExDestroy(nullptr), ECAT_S_OK);
}

// Every wrapper passes its arguments and the server's answer through: a
// server built without starting it, without a master, costs nothing to stop.
TEST(QelLibrary, ServerWrappersPassTheServersAnswerOn) {
  void* server = nullptr;
  EXPECT_EQ(QELStartMasterServer(&server, 1, 6000, 0, nullptr), ECAT_E_INVALIDARG) << "type 1";
  EXPECT_EQ(QELMasterServerCreate(&server, 1, 0, 6000, 0, nullptr, nullptr), ECAT_E_INVALIDARG) << "type 1";
  // Both refusals above must leave the handle null, so a caller has nothing to clean up.
  EXPECT_EQ(server, nullptr);
  ASSERT_EQ(QELMasterServerCreate(&server, 0, 0, 6000, 0, nullptr, nullptr), ECAT_S_OK);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(QELMasterServerSetCmdCallback(server, nullptr), ECAT_S_OK);
  EXPECT_EQ(QELMasterServerStop(server), ECAT_S_OK);
  // A valid address that is not a server, to show that handles are checked rather than taken on
  // faith.
  int other = 0;
  EXPECT_EQ(QELMasterServerStart(&other), ECAT_E_INVALIDARG) << "not a server";
  EXPECT_EQ(QELMasterServerDelete(server), ECAT_S_OK);
  // The handle now dangles, so it has to be recognised as gone without relying on the deleted
  // object's contents.
  EXPECT_EQ(QELMasterServerDelete(server), ECAT_E_INVALIDARG) << "deleted";
  EXPECT_EQ(QELStopMasterServer(nullptr), ECAT_E_INVALIDARG);
}

// ---- entry description values ---------------------------------------------------------

struct Entry {
  // The three values start with different high digits, D, A and 1, so a value copied into the
  // wrong buffer can be told apart.
  std::vector<uint8_t> defaults{0xD0, 0xD1, 0xD2, 0xD3};
  std::vector<uint8_t> maximum{0xA0, 0xA1, 0xA2, 0xA3};
  std::vector<uint8_t> minimum{0x10, 0x11, 0x12, 0x13};
  std::string name = "Manufacturer";
  // Points into this object's own vectors and string. Copying an Entry, or reallocating a vector,
  // would leave these pointers aimed at the old storage.
  tagEcatSlaveOEntryDesc e{};
  Entry(uint8_t flags, uint16_t bits) {
    e.name = name.data();
    e.valueInfo = flags;
    e.dataType = 0x0007;
    e.bitLength = bits;
    e.access = 0x0027;
    e.unitType = 0xABCD0001;
    e.defaultValue = defaults.data();
    e.maximumValue = maximum.data();
    e.minimumValue = minimum.data();
  }
};

// Outputs start as 0xEE or 'x', so whatever the call leaves alone can be recognised.
struct Out {
  uint8_t flags = 0xEE;
  uint16_t type = 0xEEEE, access = 0xEEEE;
  uint32_t unit = 0xEEEEEEEE;
  // Six bytes each, two more than an entry's values hold, so a copy that runs too long shows. b2
  // and b3 copy b1, which therefore has to be declared first.
  std::vector<uint8_t> b1 = std::vector<uint8_t>(6, 0xEE), b2 = b1, b3 = b1;
  std::vector<char> name = std::vector<char>(8, 'x');
  // The name is written from the second character on, keeping the first as a guard. With eight
  // characters in all, nameSize must not exceed 7.
  EcatResult run(tagEcatSlaveOEntryDesc* entry, uint16_t bits, uint32_t nameSize) {
    return QELSlaveODGetEntryDescriptionVol(nullptr, entry, bits, &flags, &type, &access, &unit, b1.data(),
                                            b2.data(), b3.data(), nameSize, name.data() + 1);
  }
};

// Builds what a partly written buffer should look like: D0 D1 with size 6 becomes D0 D1 EE EE EE
// EE.
std::vector<uint8_t> with_rest(std::vector<uint8_t> head, size_t size) {
  head.resize(size, 0xEE);
  return head;
}

TEST(QelEntryValues, EachValueGoesToItsBufferByItsFlag) {
  struct Case {
    uint8_t flags;
    uint16_t bits;
    std::vector<uint8_t> b1, b2, b3;  // default, maximum, minimum as copied
    uint32_t unit;
  };
  const std::vector<uint8_t> none(6, 0xEE);
  // Flag 0x08 stands for the unit, 0x10 the default, 0x20 the minimum and 0x40 the maximum, so
  // 0x78 asks for all four. Bits round up to whole bytes: 9 bits copy two bytes and 1 bit copies
  // one.
  const Case cases[] = {
      {0x78, 16, with_rest({0xD0, 0xD1}, 6), with_rest({0xA0, 0xA1}, 6), with_rest({0x10, 0x11}, 6), 0xABCD0001},
      {0x10, 9, with_rest({0xD0, 0xD1}, 6), none, none, 0xEEEEEEEE},
      {0x40, 8, none, with_rest({0xA0}, 6), none, 0xEEEEEEEE},
      {0x20, 1, none, none, with_rest({0x10}, 6), 0xEEEEEEEE},
      {0x08, 32, none, none, none, 0xABCD0001},
      // bit length 0: no value is copied
      {0x70, 0, none, none, none, 0xEEEEEEEE},
  };
  for (const Case& c : cases) {
    // The entry itself always holds 32 bits, so here the caller's bit length is what limits the
    // copy.
    Entry entry(c.flags, 32);
    Out out;
    EXPECT_EQ(out.run(&entry.e, c.bits, 7), ECAT_S_OK);
    EXPECT_EQ(out.flags, c.flags);
    EXPECT_EQ(out.type, 0x0007);
    EXPECT_EQ(out.access, 0x0027);
    EXPECT_EQ(out.unit, c.unit) << int(c.flags);
    EXPECT_EQ(out.b1, c.b1) << int(c.flags) << " " << c.bits;
    EXPECT_EQ(out.b2, c.b2) << int(c.flags) << " " << c.bits;
    EXPECT_EQ(out.b3, c.b3) << int(c.flags) << " " << c.bits;
  }
}

// The entry's buffers hold its own bit length: a longer one from the
// caller copies no more than they hold (ASan would see the overread).
TEST(QelEntryValues, ACallersLongerBitLengthDoesNotReadPastTheEntrysValues) {
  // The entry's 16 bits make two bytes, while the caller asks for 40 bits, or five. Two bytes must
  // be copied and the other four keep their marker.
  Entry entry(0x70, 16);
  entry.defaults.resize(2);
  entry.maximum.resize(2);
  entry.minimum.resize(2);
  // Asks for the spare capacity to be dropped, so that the allocation can end right after the
  // second byte and an overread leaves it.
  entry.defaults.shrink_to_fit();
  entry.maximum.shrink_to_fit();
  entry.minimum.shrink_to_fit();
  // Shrinking may move the storage, so the record's pointers have to be taken again.
  entry.e.defaultValue = entry.defaults.data();
  entry.e.maximumValue = entry.maximum.data();
  entry.e.minimumValue = entry.minimum.data();
  Out out;
  EXPECT_EQ(out.run(&entry.e, 40, 7), ECAT_S_OK);
  EXPECT_EQ(out.b1, with_rest({0xD0, 0xD1}, 6));
  EXPECT_EQ(out.b2, with_rest({0xA0, 0xA1}, 6));
  EXPECT_EQ(out.b3, with_rest({0x10, 0x11}, 6));
}

TEST(QelEntryValues, TheNameIsBoundedAndSizeZeroWritesNothing) {
  struct Case {
    uint32_t size;
    std::string written;  // the buffer after the call, from one before the name on
  };
  // The size counts the terminator: 4 gives "Man" and a zero, and the bytes after it stay 'x'. The
  // explicit length 8 is needed because the embedded zero would otherwise end the string early.
  const Case cases[] = {
      {0, "xxxxxxxx"},
      {1, std::string("x\0xxxxxx", 8)},
      {4, std::string("xMan\0xxx", 8)},
      {7, std::string("xManufa\0", 8)},
  };
  for (const Case& c : cases) {
    Entry entry(0, 8);
    Out out;
    EXPECT_EQ(out.run(&entry.e, 8, c.size), ECAT_S_OK);
    EXPECT_EQ(std::string(out.name.data(), out.name.size()), c.written) << c.size;
  }
  // A missing or empty name leaves the caller's buffer alone.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    // With an empty name not even a terminator is written, so callers must not expect one.
    Entry entry(0, 8);
    entry.e.name = const_cast<char*>(name);
    Out out;
    EXPECT_EQ(out.run(&entry.e, 8, 7), ECAT_S_OK);
    EXPECT_EQ(std::string(out.name.data(), out.name.size()), "xxxxxxxx");
  }
}

TEST(QelEntryValues, ANullEntryIsRefusedAndReleaseFreesNothing) {
  Entry entry(0x10, 8);
  Out out;
  EXPECT_EQ(out.run(nullptr, 8, 7), ECAT_E_INVALIDPOINTER);
  // The marker is still there, so the null entry was refused before any output was written.
  EXPECT_EQ(out.flags, 0xEE);
  EXPECT_EQ(QELSlaveODGetEntryDescriptionRelease(nullptr, nullptr), ECAT_E_INVALIDARG);
  // The values belong to the vectors in Entry; a release that freed them would have them freed
  // twice.
  EXPECT_EQ(QELSlaveODGetEntryDescriptionRelease(nullptr, &entry.e), ECAT_S_OK);
  const uint8_t* kept = entry.e.defaultValue;  // packed record: read by value
  EXPECT_EQ(kept, entry.defaults.data());
}

// ---- the waiting reads' checks ----------------------------------------------------------

using QelWaitingReads = ApiMasterTest;

TEST_F(QelWaitingReads, MissingPointersAreRefusedBeforeAnythingIsQueued) {
  tagEcatSlaveOD od{};
  uint16_t count = 0, indexes[4] = {};
  uint8_t a = 0, b = 0;
  char name[8] = {};
  uint16_t bits = 0;
  tagEcatSlaveOEntryDesc* entry = nullptr;
  // Each call leaves out exactly one pointer and is otherwise complete, so its answer can be
  // traced to that pointer. The index printed on failure tells which call it was.
  const EcatResult answers[] = {
      QELSlaveODGetObjectIndexesLen(h_, nullptr, &count, 100),
      QELSlaveODGetObjectIndexesLen(h_, &od, nullptr, 100),
      QELSlaveODGetObjectsIndexes(h_, nullptr, 4, indexes, 100),
      QELSlaveODGetObjectsIndexes(h_, &od, 4, nullptr, 100),
      QELSlaveODGetDescription(h_, nullptr, 0x1000, &a, &b, 8, name, 100),
      QELSlaveODGetDescription(h_, &od, 0x1000, nullptr, &b, 8, name, 100),
      QELSlaveODGetDescription(h_, &od, 0x1000, &a, nullptr, 8, name, 100),
      QELSlaveODGetDescription(h_, &od, 0x1000, &a, &b, 8, nullptr, 100),
      QELSlaveODGetEntryDescriptionHandle(h_, nullptr, 0x1000, 0, 0, 100, &bits, &entry),
      QELSlaveODGetEntryDescriptionHandle(h_, &od, 0x1000, 0, 0, 100, nullptr, &entry),
      QELSlaveODGetEntryDescriptionHandle(h_, &od, 0x1000, 0, 0, 100, &bits, nullptr),
  };
  for (size_t i = 0; i < std::size(answers); ++i) EXPECT_EQ(answers[i], ECAT_E_INVALIDPOINTER) << i;
}

// On a master that cannot queue, each read answers its target's refusal at
// once (nothing to wait for) and leaves the outputs alone.
TEST_F(QelWaitingReads, ARefusedRequestIsAnsweredWithoutWaiting) {
  tagEcatSlaveOD od{};
  tagEcatSlaveODListRequest list{};
  // The list request carries the dictionary inside it, while the other two requests get it as an
  // argument.
  list.od = &od;
  tagEcatSlaveODescRequest description{};
  tagEcatSlaveOEntryRequest entryRequest{};
  // Runs once without a master and once with the fixture's, since the two may be refused for
  // different reasons.
  for (void* h : {static_cast<void*>(nullptr), h_}) {
    uint16_t count = 0x7777, indexes[2] = {0x7777, 0x7777};
    uint8_t a = 0x77, b = 0x77;
    char name[4] = {'x', 'x', 'x', 'x'};
    uint16_t bits = 0x7777;
    tagEcatSlaveOEntryDesc* entry = nullptr;
    // The expected value comes from calling the queueing function directly on the same handle, so
    // no error code is fixed here.
    EXPECT_EQ(QELSlaveODGetObjectIndexesLen(h, &od, &count, 100), EcatSlaveODGetObjectsIndexes(h, 0, &list));
    EXPECT_EQ(QELSlaveODGetObjectsIndexes(h, &od, 2, indexes, 100), EcatSlaveODGetObjectsIndexes(h, 0, &list));
    EXPECT_EQ(QELSlaveODGetDescription(h, &od, 0x1000, &a, &b, 4, name, 100),
              EcatSlaveODGetDescription(h, 0, &od, &description));
    EXPECT_EQ(QELSlaveODGetEntryDescriptionHandle(h, &od, 0x1000, 0, 0, 100, &bits, &entry),
              EcatSlaveODGetEntryDescription(h, 0, &od, &entryRequest));
    // Guards the comparisons above, which would also hold if both sides had succeeded.
    EXPECT_TRUE(ECAT_FAILED(EcatSlaveODGetObjectsIndexes(h, 0, &list)));
    EXPECT_EQ(count, 0x7777);
    EXPECT_EQ(indexes[0], 0x7777);
    EXPECT_EQ(a, 0x77);
    EXPECT_EQ(std::string(name, 4), "xxxx");
    EXPECT_EQ(bits, 0x7777);
    EXPECT_EQ(entry, nullptr);
  }
}

TEST_F(QelWaitingReads, AnAoECommandARunningMasterRefusesIsAnsweredAtOnce) {
  uint32_t length = 4;
  uint8_t data[4] = {};
  tagEcatMailboxAoENetId target{}, source{};
  for (void* h : {static_cast<void*>(nullptr), h_}) {
    tagEcatAoECommand command{};
    // An empty command is enough to learn the refusal. The wrapper below passes a filled one and
    // must get the same answer, so the refusal cannot hinge on the command's contents.
    const EcatResult target_answer = EcatAoECommandAdd(h, 0, &command);
    EXPECT_TRUE(ECAT_FAILED(target_answer));
    EXPECT_EQ(QELAddAoEObject(h, 0, &target, 851, &source, 32905, 2, 0x4020, 0, &length, 0, data, nullptr, nullptr,
                              1000),
              target_answer);
  }
}

}  // namespace qel_convenience_test
}  // namespace
}  // namespace ravn::test
