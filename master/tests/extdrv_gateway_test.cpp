// External gateways with an in-process module behind the loader seam: one
// module per driver name and master, the init rules, the reports on the
// slave, start, stop and free; and the system's loader, which has no modules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "extdrv/extdrv_internal.h"
#include "master_record_support.h"
#include "ravn/master/slave.h"

namespace {
namespace extdrv_gateway_test {

using ravn::test::make_master;

// The fake module's record of calls; one per test process.
struct Fake {
  // A load is recorded before loadAnswer goes back, so the list holds each attempt in call order,
  // whatever its outcome.
  std::vector<std::string> loads;  // "path:<p>" or "name:<n>"
  int unloads = 0, inits = 0, frees = 0;
  std::vector<std::string> calls;
  // Grows in step with addresses, one entry per initFromData call. The initFromFile route adds to
  // files instead, so the two lists show which way an init went.
  std::vector<uint32_t> dataLengths;
  std::vector<uint16_t> addresses;
  std::vector<std::string> files;
  std::vector<uint16_t> started, stopped;
  // Shared by both init operations, so a test can make an init fail without knowing which route
  // the gateway takes.
  EcatResult initAnswer = 0;
  EcatResult loadAnswer = 0;
  // Read while the operations are filled in, so a test has to change them before the init that
  // loads the module.
  bool withData = true, withFile = true, withStart = true;
};
Fake fake;
// Every load hands out this one address. Two modules in a test therefore share a handle, and
// unloads can be counted but not told apart.
int fakeHandle;

// The entries are positional: load by path, load by name, fill in the operations, unload. The
// lambdas capture nothing and reach the record through the file-level fake.
const ravn::extdrv::Loader kFakeLoader = {
    [](const char*, const char* path, void** m) {
      fake.loads.push_back(std::string("path:") + path);
      *m = &fakeHandle;
      return fake.loadAnswer;
    },
    [](const char* name, void** m) {
      fake.loads.push_back(std::string("name:") + name);
      *m = &fakeHandle;
      return fake.loadAnswer;
    },
    [](void*, tagEcatExtDrvOperations* op) -> EcatResult {
      // An operation switched off is left untouched in op instead of being set to null here, so
      // the gateway sees whatever the table held before the call.
      if (fake.withFile)
        op->initFromFile = [](const char* path, tagEcatObject*) {
          ++fake.inits;
          fake.files.push_back(path);
          return fake.initAnswer;
        };
      if (fake.withData)
        op->initFromData = [](uint32_t n, const uint8_t*, tagEcatObject*, uint16_t address) {
          ++fake.inits;
          fake.dataLengths.push_back(n);
          fake.addresses.push_back(address);
          return fake.initAnswer;
        };
      // Free and stop are offered whatever the flags say; only the two inits and start can be
      // withheld.
      op->free = [](tagEcatObject*) -> EcatResult {
        ++fake.frees;
        return 0;
      };
      if (fake.withStart)
        op->start = [](tagEcatObject*, uint16_t s) -> EcatResult {
          fake.started.push_back(s);
          return 0;
        };
      op->stop = [](tagEcatObject*, uint16_t s) -> EcatResult {
        fake.stopped.push_back(s);
        return 0;
      };
      return 0;
    },
    [](void*) -> EcatResult {
      ++fake.unloads;
      return 0;
    },
};

// Lives at namespace scope because the case table keeps its c_str() pointer.
const std::string kLongName(256, 'a');

// The copy comes from the library's allocator and nothing here frees it: the slave it is hung on
// keeps the pointer. The extra byte holds the terminator.
char* text(const char* s) {
  auto* copy = static_cast<char*>(EcatMalloc(static_cast<uint32_t>(std::strlen(s) + 1)));
  std::strcpy(copy, s);
  return copy;
}

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record outlives each test. Assigning empty braces restores the member defaults, so the
    // answers return to 0 and the three flags to true.
    fake = {};
    ravn::extdrv::set_loader(&kFakeLoader);
    ASSERT_TRUE(master);
  }
  // Runs before the master member is destroyed, so by then the fake is no longer installed. Tests
  // that get a gateway initialised therefore free it in their own body.
  void TearDown() override { ravn::extdrv::set_loader(nullptr); }

  // A slave naming a driver, with init data ("" none) and a file (NULL none).
  tagEcatSlave* add(const char* driver, const char* data, const char* file) {
    // The count is read before the slave is added, so addresses run 0x1001, 0x1002, 0x1003. The
    // first one is the 4097 seen in the reports.
    tagEcatSlave* s = ravn::test::make_slave(static_cast<uint16_t>(0x1001 + master->slaveCount), master.get());
    s->driverName = driver != nullptr ? text(driver) : nullptr;
    if (data[0] != '\0') {
      s->externalDriverData = reinterpret_cast<uint8_t*>(text(data));
      // The terminator is not counted: "ab" gives 2.
      s->externalDriverDataLength = static_cast<uint32_t>(std::strlen(data));
    }
    s->driverConfigurationFile = file != nullptr ? text(file) : nullptr;
    s->gatewayAddress = s->stationAddress;
    // The answer is 1 for a second and third slave too, so it means success and is not the new
    // count.
    EXPECT_EQ(EcatMasterAddSlave(master.get(), s), 1);
    return s;
  }
  // The prefix has to open the line, as rfind from position 0 can match only there, while the text
  // may stand anywhere in it. That lets a case give just the start of a long report.
  bool reported(const std::string& line) {
    for (const std::string& l : ravn::test::trace_lines(master.get()))
      if (l.rfind("4/64 ", 0) == 0 && l.find(line) != std::string::npos) return true;
    return false;
  }
  ravn::test::MasterPtr master = make_master();
};

TEST_F(Gateway, OneModulePerDriverNameFreedOnce) {
  tagEcatSlave* a = add("CANInterfaceDrv", "ab", nullptr);
  tagEcatSlave* b = add("CANInterfaceDrv", "abc", nullptr);
  tagEcatSlave* c = add("QELEtherCAT4CANGatewayDriver", "x", nullptr);
  EXPECT_EQ(EcatExternalGatewayInit(master.get(), 0, nullptr), ECAT_S_OK);  // by name: no INI path
  // The driver name is already loaded, so this init shares slave 0's module and raises its count
  // to 2, yet still hands over its own data.
  EXPECT_EQ(EcatExternalGatewayInit(master.get(), 1, nullptr), ECAT_S_OK);
  EXPECT_EQ(EcatExternalGatewayInit(master.get(), 2, "/opt/drv/qel.so"), ECAT_S_OK);
  EXPECT_EQ(fake.loads, (std::vector<std::string>{"name:CANInterfaceDrv", "path:/opt/drv/qel.so"}));
  ASSERT_NE(a->gatewayModule, nullptr);
  EXPECT_EQ(a->gatewayModule, b->gatewayModule);
  EXPECT_EQ(a->gatewayModule->referenceCount, 2u);
  EXPECT_EQ(c->gatewayModule->referenceCount, 1u);
  EXPECT_EQ(EcatExternalGatewayFindModule(master.get(), "CANInterfaceDrv"), a->gatewayModule);
  // One init per slave, not per module: "ab", "abc" and "x" give 2, 3 and 1.
  EXPECT_EQ(fake.dataLengths, (std::vector<uint32_t>{2, 3, 1}));
  EXPECT_EQ(fake.addresses, (std::vector<uint16_t>{0x1001, 0x1002, 0x1003}));
  EXPECT_EQ(master->gatewaysInitialised, 1);

  EXPECT_EQ(EcatExternalGatewayStart(master.get(), 1), ECAT_S_OK);
  EXPECT_EQ(EcatExternalGatewayStop(master.get(), 2), ECAT_S_OK);
  EXPECT_EQ(fake.started, (std::vector<uint16_t>{1}));
  EXPECT_EQ(fake.stopped, (std::vector<uint16_t>{2}));

  // Set by hand, so that the 0 checked below can only come from the free.
  b->gatewayRunning = 1;
  EXPECT_EQ(EcatExternalGatewayFree(master.get()), ECAT_S_OK);
  // Three slaves but two modules: the module's free runs once per module, not once per slave that
  // refers to it.
  EXPECT_EQ(fake.frees, 2);
  EXPECT_EQ(fake.unloads, 2);
  EXPECT_EQ(b->gatewayRunning, 0);
  EXPECT_EQ(a->gatewayModule, nullptr);
  EXPECT_EQ(master->gatewaysInitialised, 0);
}

TEST_F(Gateway, InitFromDataPreferredThenFileInTheMastersFolder) {
  // The folder carries its own trailing slash; the expected path is folder and file name simply
  // joined.
  std::strcpy(master->DefaultFolder, "/cfg/");
  add("CANInterfaceDrv", "ab", "can.xml");
  add("CANInterfaceDrv", "", "can2.xml");
  EXPECT_EQ(EcatExternalGatewayInit(master.get(), 0, nullptr), ECAT_S_OK);
  EXPECT_EQ(EcatExternalGatewayInit(master.get(), 1, nullptr), ECAT_S_OK);
  // The first slave has both data and a file and adds only to this list; the second has no data
  // and adds only to files.
  EXPECT_EQ(fake.dataLengths.size(), 1u);
  EXPECT_EQ(fake.files, (std::vector<std::string>{"/cfg/can2.xml"}));
  EcatExternalGatewayFree(master.get());
}

// Each failing init: its answer, its report, and nothing left loaded.
TEST_F(Gateway, FailuresReportAndLeaveNothingLoaded) {
  struct Case {
    // More than a label: the loop compares it with "no file" to set up and check that row, so
    // renaming the row changes what is tested.
    const char* what;
    const char* driver;
    const char* data;
    const char* file;
    const char* folder;
    EcatResult initAnswer;
    EcatResult expected;
    const char* report;  // "" none
    // Also the expected number of unloads. Rows with 1 fail after the module was loaded, rows with
    // 0 are refused before the loader is asked.
    int loads;
  };
  const Case cases[] = {
      {"file, empty DefaultFolder", "CANInterfaceDrv", "", "can.xml", "", 0, 0x8050,
       "4097(Fix addr.) Default folder is not specified for Master. Driver's configuration file can not be found.\n",
       1},
      {"no file", "CANInterfaceDrv", "ab", nullptr, "/cfg/", 0, 0x8002, "", 1},
      {"file escaping the folder", "CANInterfaceDrv", "", "../etc/x", "/cfg/", 0, 0x8002,
       "4097(Fix addr.) Wrong init data for external driver: ../etc/x\n", 1},
      {"absolute file", "CANInterfaceDrv", "", "/x", "/cfg/", 0, 0x8002,
       "4097(Fix addr.) Wrong init data for external driver: /x\n", 1},
      {"init fails", "CANInterfaceDrv", "", "can.xml", "/cfg/", 0x8123, 0x8123,
       "4097(Fix addr.) Can't initialize external driver: can.xml\n", 1},
      {"driver name with a path", "../lib/evil", "ab", nullptr, "/cfg/", 0, 0x8002,
       "4097(Fix addr.) Can't load ../lib/evil driver\n", 0},
      {"driver name with a slash", "x/y.so", "ab", nullptr, "/cfg/", 0, 0x8002,
       "4097(Fix addr.) Can't load x/y.so driver\n", 0},
      {"no driver name", nullptr, "ab", nullptr, "/cfg/", 0, 0x8002, "", 0},
      {"driver name of 256 characters", kLongName.c_str(), "ab", nullptr, "/cfg/", 0, 0x8002,
       "4097(Fix addr.) Can't load aaaa", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new master for each row makes the slave index 0 at address 4097 again and keeps earlier
    // rows' reports out of the search.
    master.reset(make_master().release());
    // Cleared only after the old master is gone, so nothing its destruction calls is counted, and
    // before initAnswer is set, which this would wipe.
    fake = {};
    fake.initAnswer = c.initAnswer;
    std::strcpy(master->DefaultFolder, c.folder);
    // The row does give data, but without initFromData the gateway has to turn to the file, which
    // is null.
    if (std::strcmp(c.what, "no file") == 0) fake.withData = false;
    tagEcatSlave* s = add(c.driver, c.data, c.file);
    EXPECT_EQ(EcatExternalGatewayInit(master.get(), 0, nullptr), c.expected);
    if (c.report[0] != '\0') { EXPECT_TRUE(reported(c.report)); }
    // An empty report in the table skips the check above, so this row's line, where the null file
    // prints as nothing, is checked here.
    if (std::strcmp(c.what, "no file") == 0) {
      EXPECT_TRUE(reported("4097(Fix addr.) Wrong init data for external driver: \n"));
    }
    EXPECT_EQ(static_cast<int>(fake.loads.size()), c.loads);
    EXPECT_EQ(fake.unloads, c.loads);  // what this call loaded is unloaded
    EXPECT_EQ(s->gatewayModule, nullptr);
    EXPECT_EQ(master->gatewaysInitialised, 0);
  }
}

TEST_F(Gateway, ArgumentChecksAndStartStopWithoutModule) {
  add("CANInterfaceDrv", "", nullptr);  // neither data nor file
  EXPECT_EQ(EcatExternalGatewayInit(nullptr, 0, nullptr), ECAT_E_INVALIDARG);
  // With one slave, index 1 equals the count and is the first one out of range.
  EXPECT_EQ(EcatExternalGatewayInit(master.get(), 1, nullptr), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatExternalGatewayInit(master.get(), 0, nullptr), ECAT_E_INVALIDARG);
  // A valid slave without a module answers ECAT_E_FAIL; an index out of range answers
  // ECAT_E_INVALIDARG.
  EXPECT_EQ(EcatExternalGatewayStart(master.get(), 0), ECAT_E_FAIL);
  EXPECT_EQ(EcatExternalGatewayStop(master.get(), 0), ECAT_E_FAIL);
  EXPECT_EQ(EcatExternalGatewayStart(master.get(), 1), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatExternalGatewayStop(master.get(), 1), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatExternalGatewayFree(nullptr), ECAT_E_INVALIDARG);
  // Even the slave with neither data nor file is turned down before a load.
  EXPECT_TRUE(fake.loads.empty());
}

TEST_F(Gateway, SystemLoaderCannotLoad) {
  ravn::extdrv::set_loader(nullptr);
  add("CANInterfaceDrv", "ab", nullptr);
  EXPECT_EQ(EcatExternalGatewayInit(master.get(), 0, nullptr), ECAT_E_NOTIMPL);
  EXPECT_TRUE(reported("4097(Fix addr.) Can't load CANInterfaceDrv driver\n"));
  // The failed first try left no module behind, so this one reaches the loader again. The report
  // now names the given path instead of the driver.
  EXPECT_EQ(EcatExternalGatewayInit(master.get(), 0, "/opt/can.so"), ECAT_E_NOTIMPL);
  EXPECT_TRUE(reported("4097(Fix addr.) Can't load /opt/can.so driver\n"));
}

TEST_F(Gateway, CycleHookCallsNothingAndAnswersTwo) {
  tagEcatSlave* s = add("CANInterfaceDrv", "ab", nullptr);
  ASSERT_EQ(EcatExternalGatewayInit(master.get(), 0, nullptr), ECAT_S_OK);
  s->gatewayRunning = 1;
  s->alState = 8;  // OP
  // An arbitrary non-zero count, which the hook has to copy into the module's lastCycle.
  master->cycleCounter = 5;
  EXPECT_EQ(EcatMasterCallExtGatewayFunc(master.get()), ECAT_S_NO_MORE_ITEMS);
  EXPECT_EQ(s->gatewayModule->lastCycle, 5u);
  EXPECT_EQ(EcatMasterCallExtGatewayFunc(nullptr), ECAT_E_INVALIDPOINTER);
  s->gatewayRunning = 0;
  EcatExternalGatewayFree(master.get());
}

TEST(ExtDriverRecord, CreateRegistersTheIdsAndDestroyRemovesThem) {
  // A record can be made without an object; its path then starts out empty.
  tagEcatExtDriver* bare = nullptr;
  ASSERT_EQ(EcatExtDriverCreate(nullptr, &bare), ECAT_S_OK);
  EXPECT_EQ(bare->canInterfacePath[0], '\0');
  EcatExtDriverDestroy(bare);

  tagEcatObject* object = nullptr;
  ASSERT_EQ(EcatObjectCreate(nullptr, nullptr, &object), ECAT_S_OK);
  tagEcatExtDriver* record = nullptr;
  ASSERT_EQ(EcatExtDriverCreate(object, &record), ECAT_S_OK);
  void* data = nullptr;
  EXPECT_EQ(EcatObjectGetModuleData(object, ECAT_MODULE_EXT_DRIVER, &data), ECAT_S_OK);
  EXPECT_EQ(data, record);
  for (EcatCallbackId id : {ECAT_CB_EXTDRV_INIT, ECAT_CB_EXTDRV_FREE, ECAT_CB_EXTDRV_START, ECAT_CB_EXTDRV_STOP}) {
    // Starts at the wrong answer, so a call that writes nothing fails the check.
    uint8_t empty = 1;
    EXPECT_EQ(EcatObjectIsCallbackEmpty(object, id, &empty), ECAT_S_OK);
    EXPECT_EQ(empty, 0);
  }
  // Destroyed before its object, which must still exist to show that the callback and the module
  // data are gone.
  EXPECT_EQ(EcatExtDriverDestroy(record), ECAT_S_OK);
  uint8_t registered = 1;
  EcatObjectIsCallbackRegistered(object, ECAT_CB_EXTDRV_INIT, &registered);
  EXPECT_EQ(registered, 0);
  EXPECT_NE(EcatObjectGetModuleData(object, ECAT_MODULE_EXT_DRIVER, &data), ECAT_S_OK);
  EcatObjectDestroy(object);
}

}  // namespace extdrv_gateway_test
}  // namespace
