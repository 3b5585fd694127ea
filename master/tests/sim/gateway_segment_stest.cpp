// External gateways of the gateway fixture (three slaves naming a driver) on
// the wire: with the system's loader every start reports "Can't load" and
// the slaves reach OP all the same; with an in-process module each driver is
// loaded once, initialised per slave, started past PREOP, stopped at INIT and
// freed with the master's stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "extdrv/extdrv_internal.h"
#include "master_record_support.h"
#include "ravn/master/slave.h"
#include "sim/worker_on_wire.h"

namespace ravn::test {
namespace {
namespace gateway_segment_stest {

// Runs a four-slave master against a simulated segment and checks how it drives external gateway
// drivers. The fixture sets the driver path, default folder and trace masks before the cycles
// start. One test keeps the default loader and looks for its failures in the trace. The other
// installs kModules, whose callbacks record each call in the global modules, and compares those
// records after start, in OP, back in INIT and after the master's stop.
const std::string kGatewayEni = std::string(RAVN_FIXTURES_DIR) + "/eni/gateway.xml";
constexpr char kCanPath[] = "/opt/ravn/can_interface.so";

// The in-process modules: one handle per load; calls from the test's and the
// worker's threads.
struct Modules {
  // Guards the other members; the callbacks take it before each access, and the tests go through
  // read().
  std::mutex lock;
  std::vector<std::string> loads, initData, initFiles;
  std::vector<std::pair<void*, uint16_t>> starts, stops;
  int frees = 0, unloads = 0;
  // Just the addresses matter, as distinct non-null handles. The index wraps modulo 4, so a fifth
  // load would share the first one's handle.
  int handles[4] = {};
  int loaded = 0;
  template <class T>
  T read(const T& field) {
    // The argument binds by reference without touching the contents; the copy is made by the
    // return, while the lock is still held.
    std::lock_guard<std::mutex> hold(lock);
    return field;
  }
};
// Global because the captureless lambdas below, used as plain function pointers, can't carry
// state. Nothing resets it between tests, and the exact comparisons rely on one test installing
// kModules.
Modules modules;

// Filled by position: load by path, load by name, fill in the driver's operations, unload. The two
// load callbacks record into the same list, so it shows their relative order.
const extdrv::Loader kModules = {
    [](const char*, const char* path, void** m) -> EcatResult {
      std::lock_guard<std::mutex> hold(modules.lock);
      modules.loads.push_back(path);
      *m = &modules.handles[modules.loaded++ % 4];
      return 0;
    },
    [](const char* name, void** m) -> EcatResult {
      std::lock_guard<std::mutex> hold(modules.lock);
      modules.loads.push_back(name);
      *m = &modules.handles[modules.loaded++ % 4];
      return 0;
    },
    [](void*, tagEcatExtDrvOperations* op) -> EcatResult {
      op->initFromData = [](uint32_t n, const uint8_t* data, tagEcatObject* master, uint16_t address) -> EcatResult {
        std::lock_guard<std::mutex> hold(modules.lock);
        char line[64];
        // Four bytes 0a to 0d for station 1002 give "4:0a..0d:<master>:1002". Reading data[n - 1]
        // needs n to be at least 1.
        std::snprintf(line, sizeof line, "%u:%02x..%02x:%p:%u", n, data[0], data[n - 1], static_cast<void*>(master),
                      address);
        modules.initData.push_back(line);
        return 0;
      };
      op->initFromFile = [](const char* path, tagEcatObject*) -> EcatResult {
        std::lock_guard<std::mutex> hold(modules.lock);
        modules.initFiles.push_back(path);
        return 0;
      };
      op->free = [](tagEcatObject*) -> EcatResult {
        std::lock_guard<std::mutex> hold(modules.lock);
        ++modules.frees;
        return 0;
      };
      // Here the slave comes as its index (1 to 3), while initFromData gets the station address
      // (1002).
      op->start = [](tagEcatObject* master, uint16_t slave) -> EcatResult {
        std::lock_guard<std::mutex> hold(modules.lock);
        modules.starts.emplace_back(master, slave);
        return 0;
      };
      op->stop = [](tagEcatObject* master, uint16_t slave) -> EcatResult {
        std::lock_guard<std::mutex> hold(modules.lock);
        modules.stops.emplace_back(master, slave);
        return 0;
      };
      return 0;
    },
    [](void*) -> EcatResult {
      std::lock_guard<std::mutex> hold(modules.lock);
      ++modules.unloads;
      return 0;
    },
};

class GatewaySegment : public WorkerOnWire {
 public:
  GatewaySegment() : WorkerOnWire(kGatewayEni) {}

 protected:
  void SetUp() override {
    WorkerOnWire::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // before master_ is used.
    if (HasFatalFailure()) return;
    ASSERT_EQ(master_->slaveCount, 4u);
    ASSERT_EQ(master_->gatewaysConfigured, 1);
    // The INI names the interface driver's module file.
    tagEcatExtDriver* record = nullptr;
    // Yields a pointer to the master's own record, so the path written next takes effect in place.
    ASSERT_EQ(object_module_data(master_->object, ECAT_MODULE_EXT_DRIVER, &record), ECAT_S_OK);
    std::snprintf(record->canInterfacePath, sizeof record->canInterfacePath, "%s", kCanPath);
    // The added slash is the separator in the expected "/can_term3.cfg" path.
    std::snprintf(master_->DefaultFolder, sizeof master_->DefaultFolder, "%s/", dir_.path().c_str());
    uint32_t check = 0;
    ASSERT_EQ(EcatErrorSetTraceMode(&master_->error, ECAT_TRACE_MODE_ENABLED, &check), ECAT_S_OK);
    std::atomic_ref<uint16_t>(master_->error.severityMask).store(ECAT_TRACE_SEVERITY_ERROR);
    std::atomic_ref<uint16_t>(master_->error.locationMask).store(ECAT_TRACE_LOCATION_SLAVE);
  }
  void TearDown() override {
    WorkerOnWire::TearDown();
    // Comes after the base teardown, so the master is torn down with the loader it ran with; the
    // next test then starts without kModules.
    extdrv::set_loader(nullptr);
  }
  bool reported(const std::string& text) {
    // Lines fetched by earlier calls stay in lines_, so a search for one text can't lose the lines
    // a later search needs.
    for (const std::string& line : trace_lines(master_)) lines_.push_back(line);
    for (const std::string& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  uint8_t initialised() { return std::atomic_ref<uint8_t>(master_->gatewaysInitialised).load(); }
  std::vector<std::string> lines_;
};

TEST_F(GatewaySegment, WithTheSystemLoaderEachSlaveReportsAndTheBusReachesOp) {
  start_and_request_op();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(wait_until([&] { return all_in_op(); }));
  EXPECT_TRUE(reported("1002(Fix addr.) Can't load /opt/ravn/can_interface.so driver"));
  EXPECT_TRUE(reported("1003(Fix addr.) Can't load /opt/ravn/can_interface.so driver"));
  EXPECT_TRUE(reported("1004(Fix addr.) Can't load QELEtherCAT4CANGatewayDriver driver"));
  EXPECT_EQ(initialised(), 0);
}

TEST_F(GatewaySegment, ModulesAreLoadedOnceStartedPastPreopStoppedAtInitAndFreed) {
  extdrv::set_loader(&kModules);
  start_and_request_op();
  if (HasFatalFailure()) return;
  // Read without waiting, so loading must be finished when start_and_request_op returns. Three
  // slaves make two loads, as 1002 and 1003 share the path.
  EXPECT_EQ(modules.read(modules.loads), (std::vector<std::string>{kCanPath, "QELEtherCAT4CANGatewayDriver"}));
  char mine[32];
  // Formatted with %p like the recorder, so both texts match on any platform.
  std::snprintf(mine, sizeof mine, "%p", hMaster_);
  // Station 1003 is absent because its driver is initialised from the file checked next.
  EXPECT_EQ(modules.read(modules.initData), (std::vector<std::string>{std::string("4:0a..0d:") + mine + ":1002",
                                                                      std::string("8:11..88:") + mine + ":1004"}));
  EXPECT_EQ(modules.read(modules.initFiles), (std::vector<std::string>{dir_.path() + "/can_term3.cfg"}));
  EXPECT_EQ(master_->slaves[1]->gatewayModule, master_->slaves[2]->gatewayModule);
  EXPECT_EQ(master_->slaves[1]->gatewayModule->referenceCount, 2u);
  EXPECT_EQ(master_->slaves[3]->gatewayModule->referenceCount, 1u);
  EXPECT_EQ(initialised(), 1);

  // Orders the calls by slave, so the comparison doesn't depend on the sequence in which the
  // slaves changed state.
  const auto sorted = [](std::vector<std::pair<void*, uint16_t>> v) {
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.second < b.second; });
    return v;
  };
  const std::vector<std::pair<void*, uint16_t>> three = {{hMaster_, 1}, {hMaster_, 2}, {hMaster_, 3}};
  // OP alone isn't enough: the starts are recorded from another thread and must also have reached
  // three.
  EXPECT_TRUE(wait_until([&] { return all_in_op() && modules.read(modules.starts).size() == 3; }));
  EXPECT_EQ(sorted(modules.read(modules.starts)), three);

  ASSERT_EQ(EcatMasterSetRequestState(master_, ECAT_STATE_INIT), ECAT_S_OK);
  EXPECT_TRUE(wait_until([&] { return modules.read(modules.stops).size() == 3; }));
  EXPECT_EQ(sorted(modules.read(modules.stops)), three);

  stop_cycles();
  EXPECT_EQ(EcatMasterStop(master_), ECAT_S_OK);
  // Counted per loaded module, not per slave: two modules served three slaves.
  EXPECT_EQ(modules.read(modules.frees), 2);
  EXPECT_EQ(modules.read(modules.unloads), 2);
  EXPECT_EQ(initialised(), 0);
  EXPECT_EQ(modules.read(modules.stops).size(), 3u);  // none was running any more
}

}  // namespace gateway_segment_stest
}  // namespace
}  // namespace ravn::test
