// The external driver module on masters of the library: the INI keys that
// name each known driver's module, and the master's gateway calls reaching
// the gateway through the ids 0x90000-0x90003.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "extdrv/extdrv_internal.h"
#include "ravn/master/slave.h"
#include "ravn/master/worker.h"
#include "support/library.h"

namespace {
namespace extdrv_module_test {

// Kept at namespace scope because the loader's lambdas capture nothing; SetUp resets the list and
// both counters between tests.
std::vector<std::string> loads;
int handle;
int unloads;
int stops;

// Only initFromData, start and stop are filled in. With no free operation offered, freeing the
// gateways must still succeed, and each slave needs init data.
const ravn::extdrv::Loader kRecordingLoader = {
    [](const char*, const char* path, void** m) -> EcatResult {
      loads.push_back(std::string("path:") + path);
      *m = &handle;
      return 0;
    },
    [](const char* name, void** m) -> EcatResult {
      loads.push_back(std::string("name:") + name);
      *m = &handle;
      return 0;
    },
    [](void*, tagEcatExtDrvOperations* op) -> EcatResult {
      op->initFromData = [](uint32_t, const uint8_t*, tagEcatObject*, uint16_t) -> EcatResult { return 0; };
      op->start = [](tagEcatObject*, uint16_t) -> EcatResult { return 0; };
      op->stop = [](tagEcatObject*, uint16_t) -> EcatResult {
        ++stops;
        return 0;
      };
      return 0;
    },
    [](void*) -> EcatResult {
      ++unloads;
      return 0;
    },
};

// Each section belongs to the master of that name. Line2 sets no key, which shows that one
// master's path does not leak into another's.
constexpr char kIni[] =
    "[QELMaster]\nCANInterfaceDrv=/opt/ravn/can.so\n"
    "[Line2]\n";

class ExtDriverModule : public ravn::test::LibraryTest {
 protected:
  void SetUp() override {
    loads.clear();
    unloads = 0;
    stops = 0;
    // Installed before the library is initialised, so no master can exist without the recording
    // loader in place.
    ravn::extdrv::set_loader(&kRecordingLoader);
    init(kIni);
  }
  void TearDown() override {
    // The base goes first, while the recording loader is still installed, so whatever it releases
    // is unloaded through the loader that supplied it.
    LibraryTest::TearDown();
    ravn::extdrv::set_loader(nullptr);
  }
  static tagEcatSlave* gateway_slave(tagEcatMaster* m, const char* driver) {
    tagEcatSlave* s = EcatSlaveCreate(m);
    s->stationAddress = static_cast<uint16_t>(0x1001 + m->slaveCount);
    // Room for 63 characters and the terminator; the strcpy below does not check, and the longest
    // name used here has 28.
    s->driverName = static_cast<char*>(EcatMalloc(64));
    std::strcpy(s->driverName, driver);
    s->externalDriverData = static_cast<uint8_t*>(EcatMalloc(1));
    s->externalDriverData[0] = 1;
    s->externalDriverDataLength = 1;
    EXPECT_EQ(EcatMasterAddSlave(m, s), 1);
    return s;
  }
};

TEST_F(ExtDriverModule, IniPathsChooseTheModuleFile) {
  tagEcatMaster* first = nullptr;
  tagEcatMaster* second = nullptr;
  create("QELMaster", &first);
  create("Line2", &second);
  tagEcatExtDriver* record = nullptr;
  ASSERT_EQ(ravn::object_module_data(first->object, ECAT_MODULE_EXT_DRIVER, &record), ECAT_S_OK);
  EXPECT_STREQ(record->canInterfacePath, "/opt/ravn/can.so");
  EXPECT_STREQ(record->canGatewayPath, "");

  tagEcatSlave* a = gateway_slave(first, "CANInterfaceDrv");
  gateway_slave(first, "QELEtherCAT4CANGatewayDriver");
  gateway_slave(second, "CANInterfaceDrv");
  EXPECT_EQ(EcatMasterInitExternalGateway(first, 0), ECAT_S_OK);
  EXPECT_EQ(EcatMasterInitExternalGateway(first, 1), ECAT_S_OK);
  // The driver name already loaded for the first master is loaded again here: modules are shared
  // within a master, not between masters.
  EXPECT_EQ(EcatMasterInitExternalGateway(second, 0), ECAT_S_OK);
  // The key of the master's own section; unset keys load by name.
  EXPECT_EQ(loads, (std::vector<std::string>{"path:/opt/ravn/can.so", "name:QELEtherCAT4CANGatewayDriver",
                                             "name:CANInterfaceDrv"}));
  EXPECT_EQ(EcatMasterStartExternalGateway(first, 0), ECAT_S_OK);
  // Marked by hand, so that the free finds a running gateway and stops it; this gives the single
  // stop counted below.
  a->gatewayRunning = 1;
  EXPECT_EQ(EcatMasterFreeExternalGateway(first), ECAT_S_OK);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(a->gatewayRunning, 0);
  EXPECT_EQ(a->gatewayModule, nullptr);
  EXPECT_EQ(EcatMasterFreeExternalGateway(second), ECAT_S_OK);
}

// A master destroyed with its gateways initialised and one running stops it
// and unloads each module once.
TEST_F(ExtDriverModule, DestroyingTheMasterLetsItsModulesGo) {
  tagEcatMaster* m = nullptr;
  void* h = create("QELMaster", &m);
  gateway_slave(m, "CANInterfaceDrv");
  gateway_slave(m, "CANInterfaceDrv");
  gateway_slave(m, "QELEtherCAT4CANGatewayDriver");
  // Slaves 0 and 1 share a driver name, so three inits make two modules and the destruction has to
  // unload twice.
  for (uint16_t i = 0; i < 3; ++i) ASSERT_EQ(EcatMasterInitExternalGateway(m, i), ECAT_S_OK);
  ASSERT_EQ(EcatMasterStartExternalGateway(m, 2), ECAT_S_OK);
  m->slaves[2]->gatewayRunning = 1;
  ASSERT_EQ(EcatMasterCreatorDeleteMaster(nullptr, h), ECAT_S_OK);
  // From here m must not be used, as its master was deleted; the counters are globals and stay
  // readable.
  EXPECT_EQ(unloads, 2);
  EXPECT_EQ(stops, 1);
}

}  // namespace extdrv_module_test
}  // namespace
