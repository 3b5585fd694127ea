// The driver configuration (default record, keys, KORAX_* overrides) and the
// driver registry's slots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/driver_test.h"

namespace {
namespace drv_config_test {

using ravn::test::DriverTest;
using ravn::test::ScopedEnv;

// Follows the driver settings through their layers and then the table of driver slots. A shared
// default record is read and changed by key, the first driver create raises its thread priorities,
// and a load copies it into the caller's record with the KORAX_* variables applied on top. The
// overrides reach only the loaded copy, so one load does not affect the next. In the registry,
// looking up a master pointer creates its driver on first use and returns the same slot
// afterwards, until close frees it. A null master stands for slot 0.
class Config : public DriverTest {
 protected:
  EcatOsalConfig load() {
    EcatOsalConfig c{};
    ecat_osal_config_load_default(&c);
    return c;
  }
};

TEST_F(Config, BuiltInDefaultsInKeyOrder) {
  struct Row {
    const char* key;
    int32_t value;
  };
  const Row rows[] = {{"pdo_tx_offset_ns", -1},      {"pdo_tx_win_off_us", 50},    {"dc_max_adj_ratio", 10},
                      {"high_thread_prio", 0},       {"mid_thread_prio", 0},       {"low_thread_prio", 0},
                      {"base_thread_prio", 0},       {"rx_high_thread_prio", 0},   {"rx_low_thread_prio", 0},
                      {"rx_drop_error_ratio", 250},  {"cpu_affinity", -1},         {"main_cycle_min", 60000},
                      {"single_thread_max_cycle", 100000}, {"record_max_size", 0}, {"record_direct_wb", 0}};
  // The record is read below as an array of 32-bit words, so the rows must be in field order and
  // complete. A field added without a row here stops the test.
  ASSERT_EQ(std::size(rows), sizeof(EcatOsalConfig) / 4);
  const int32_t* words = nullptr;
  EcatOsalConfig c{};
  {
    // Only the record itself: the fixture's KORAX_* settings stay out.
    ScopedEnv a("KORAX_PRIO_TX_H", nullptr), b("KORAX_PRIO_RX_H", nullptr), d("KORAX_PRIO_RX_L", nullptr),
        e("KORAX_PRIO_BASE", nullptr), f("KORAX_CPU", nullptr);
    c = load();
    // The pointer is used after this block, which works because the record itself is declared
    // outside it.
    words = reinterpret_cast<const int32_t*>(&c);
  }
  for (size_t i = 0; i < std::size(rows); ++i) {
    // The getter returns an unsigned value, so -1 needs the cast back to compare equal.
    EXPECT_EQ(static_cast<int32_t>(ecat_osal_default_config_get(rows[i].key)), rows[i].value) << rows[i].key;
    EXPECT_EQ(words[i], rows[i].value) << rows[i].key;
  }
  // Unknown and null keys give -10,000,000, a value none of the defaults uses, so it can be told
  // apart from a real 0 or -1.
  EXPECT_EQ(static_cast<int32_t>(ecat_osal_default_config_get("no_such_key")), -10'000'000);
  EXPECT_EQ(static_cast<int32_t>(ecat_osal_default_config_get(nullptr)), -10'000'000);
}

TEST_F(Config, SettersByKey) {
  ecat_osal_default_config_set("main_cycle_min", 70000);
  EXPECT_EQ(ecat_osal_default_config_get("main_cycle_min"), 70000u);
  ecat_osal_default_config_set("no_such_key", 5);  // changes nothing
  // This setter writes only while the key still has its built-in value. 70000 is already in place,
  // so 80000 is dropped, whereas cpu_affinity is still -1 below and takes the 3.
  ecat_osal_default_config_set_if_def("main_cycle_min", 80000);  // no longer the built-in value
  EXPECT_EQ(ecat_osal_default_config_get("main_cycle_min"), 70000u);
  ecat_osal_default_config_set_if_def("cpu_affinity", 3);
  EXPECT_EQ(ecat_osal_default_config_get("cpu_affinity"), 3u);
  EXPECT_EQ(load().main_cycle_min, 70000);
}

TEST_F(Config, FirstCreateRaisesThePrioritiesOnlyWhereStillDefault) {
  ecat_osal_default_config_set_if_def("high_thread_prio", 70);  // before the first create: stays 70
  tagEcatDriver* drv = nullptr;
  // Looking up the null master creates slot 0, and that first create is what raises the priorities
  // still at 0; the 70 set beforehand is left alone.
  ASSERT_EQ(EcatDrvLookup(nullptr, &drv), ECAT_S_OK);
  EXPECT_EQ(ecat_osal_default_config_get("high_thread_prio"), 70u);
  EXPECT_EQ(ecat_osal_default_config_get("rx_high_thread_prio"), 99u);
  EXPECT_EQ(ecat_osal_default_config_get("rx_low_thread_prio"), 97u);
  EXPECT_EQ(ecat_osal_default_config_get("mid_thread_prio"), 96u);
  EXPECT_EQ(ecat_osal_default_config_get("low_thread_prio"), 95u);
  EXPECT_EQ(ecat_osal_default_config_get("base_thread_prio"), 50u);

  // Back to the built-in values, so that the next create raises the priorities again.
  ravn::drv::reset_default_config();
  int master = 0;
  // A new master pointer is needed here: slot 0 already exists, so another null lookup would
  // create nothing.
  ASSERT_EQ(EcatDrvLookup(&master, &drv), ECAT_S_OK);
  // The priority is now 99 rather than the built-in 0, so the conditional setter no longer
  // applies.
  ecat_osal_default_config_set_if_def("high_thread_prio", 70);  // after it: 99 stays
  EXPECT_EQ(ecat_osal_default_config_get("high_thread_prio"), 99u);
}

TEST_F(Config, EnvironmentOverrides) {
  struct Row {
    std::vector<std::pair<const char*, const char*>> env;
    // A pointer to member lets each row name the field its variable should reach.
    int32_t EcatOsalConfig::*field;
    int32_t want;
  };
  // Numbers follow the C prefix rules, 0x for hex and a leading 0 for octal, and reading stops at
  // the first character that does not fit, so 12x4 gives 12. Text with no number gives 0 and not
  // the default.
  const Row rows[] = {
      {{{"KORAX_MAIN_CYCLE_MIN", "0x7530"}}, &EcatOsalConfig::main_cycle_min, 30000},
      {{{"KORAX_MAIN_CYCLE_MIN", "010"}}, &EcatOsalConfig::main_cycle_min, 8},  // octal
      {{{"KORAX_MAIN_CYCLE_MIN", "abc"}}, &EcatOsalConfig::main_cycle_min, 0},  // no number: 0
      {{{"KORAX_MAIN_CYCLE_MIN", "12x4"}}, &EcatOsalConfig::main_cycle_min, 12},
      {{{"KORAX_MAIN_CYCLE_MIN", "0x100000005"}}, &EcatOsalConfig::main_cycle_min, 5},  // cut to 32 bits
      {{{"KORAX_WIN_OFF", "70"}}, &EcatOsalConfig::pdo_tx_win_off_us, 70},
      {{{"KORAX_PDO_OFFSET", "-5"}}, &EcatOsalConfig::pdo_tx_offset_ns, -5},
      {{{"KORAX_ADJ", "20"}}, &EcatOsalConfig::dc_max_adj_ratio, 20},
      {{{"KORAX_CPU", "1"}}, &EcatOsalConfig::cpu_affinity, 1},
      {{{"KORAX_RX_DROP_ERROR_RATIO", "300"}}, &EcatOsalConfig::rx_drop_error_ratio, 300},
      {{{"KORAX_SINGLE_THREAD_MAX_CYCLE", "200000"}}, &EcatOsalConfig::single_thread_max_cycle, 200000},
      {{{"KORAX_RECORD_MAX_SIZE", "4096"}}, &EcatOsalConfig::record_max_size, 4096},
      {{{"KORAX_RECORD_DIRECT_WB", "1"}}, &EcatOsalConfig::record_direct_wb, 1},
      {{{"KORAX_PRIO_BASE", "-1"}}, &EcatOsalConfig::base_thread_prio, -1},  // negative: no flush thread
  };
  for (const Row& row : rows) {
    // The settings last for one pass of the loop, so a row's variables are gone before the next
    // row loads.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : row.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    EXPECT_EQ(load().*row.field, row.want) << row.env[0].first << "=" << row.env[0].second;
  }
}

TEST_F(Config, PriorityOverrides) {
  // KORAX_PRIO = P gives high and rx_high P, rx_low P - 1, mid P - 2 and low P - 3, with results
  // below 0 raised to 0; base is not derived from it. For 2 that is 2, 2, 1, 0 and 0. A variable
  // for a single priority overrides the derived value.
  struct Row {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    int32_t high, mid, low, rx_high, rx_low, base;
  };
  // The fixture's 0 priorities are cleared first; base keeps its default.
  const Row rows[] = {
      {"all from one", {{"KORAX_PRIO", "80"}}, 80, 78, 77, 80, 79, 0},
      {"a single one wins", {{"KORAX_PRIO", "80"}, {"KORAX_PRIO_RX_L", "90"}}, 80, 78, 77, 80, 90, 0},
      {"each on its own",
       {{"KORAX_PRIO_TX_H", "11"}, {"KORAX_PRIO_TX_M", "12"}, {"KORAX_PRIO_TX_L", "13"},
        {"KORAX_PRIO_RX_H", "14"}, {"KORAX_PRIO_RX_L", "15"}, {"KORAX_PRIO_BASE", "16"}},
       11, 12, 13, 14, 15, 16},
      // Derived ones below 0 mean the default policy, never an invalid FIFO priority.
      {"KORAX_PRIO=0 switches real time off", {{"KORAX_PRIO", "0"}}, 0, 0, 0, 0, 0, 0},
      {"KORAX_PRIO=2", {{"KORAX_PRIO", "2"}}, 2, 0, 0, 2, 1, 0},
      // A negative priority given directly is ignored.
      {"negative KORAX_PRIO", {{"KORAX_PRIO", "-4"}}, 0, 0, 0, 0, 0, 0},
      {"negative single one", {{"KORAX_PRIO", "40"}, {"KORAX_PRIO_TX_H", "-1"}, {"KORAX_PRIO_RX_L", "-7"}},
       40, 38, 37, 40, 39, 0},
  };
  // These have to be unset before the rows run, because a single variable wins over KORAX_PRIO and
  // the fixture's values would hide the derived ones.
  ScopedEnv a("KORAX_PRIO_TX_H", nullptr), b("KORAX_PRIO_RX_H", nullptr), c("KORAX_PRIO_RX_L", nullptr),
      d("KORAX_PRIO_BASE", nullptr);
  for (const Row& row : rows) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : row.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    const EcatOsalConfig cfg = load();
    EXPECT_EQ(cfg.high_thread_prio, row.high) << row.what;
    EXPECT_EQ(cfg.mid_thread_prio, row.mid) << row.what;
    EXPECT_EQ(cfg.low_thread_prio, row.low) << row.what;
    EXPECT_EQ(cfg.rx_high_thread_prio, row.rx_high) << row.what;
    EXPECT_EQ(cfg.rx_low_thread_prio, row.rx_low) << row.what;
    EXPECT_EQ(cfg.base_thread_prio, row.base) << row.what;
  }
}

TEST_F(Config, DebugMaskComesWithEveryLoad) {
  ScopedEnv debug("KORAX_DEBUG", "0x40000000");
  // Only the side effect counts here: loading also sets the global debug mask, so the returned
  // record is ignored.
  load();
  EXPECT_EQ(ecatdbg, 0x40000000u);
}

// ---- registry ----

using DriverRegistry = DriverTest;

// There are 20 slots: slot 0 for the null master and 19 for the others, so the twentieth master
// finds none free.
TEST_F(DriverRegistry, MastersTakeSlotsInOrderAndTheTwentiethIsRefused) {
  tagEcatDriver* zero = nullptr;
  ASSERT_EQ(EcatDrvLookup(nullptr, &zero), ECAT_S_OK);
  EcatDrvManage* first_manager = manager(zero);
  tagEcatDriver* again = nullptr;
  ASSERT_EQ(EcatDrvLookup(nullptr, &again), ECAT_S_OK);
  EXPECT_EQ(again, zero);
  EXPECT_EQ(manager(again), first_manager);  // created once

  // The numbers themselves are never set; only their addresses are used, as twenty distinct master
  // keys.
  int masters[20];
  tagEcatDriver* seen[19] = {};
  for (int i = 0; i < 19; ++i) {
    ASSERT_EQ(EcatDrvLookup(&masters[i], &seen[i]), ECAT_S_OK);
    // The tables lie one after another in memory, so a higher address means a later slot.
    EXPECT_GT(seen[i], i == 0 ? zero : seen[i - 1]) << "slot " << i + 1;  // slots in order
    EXPECT_TRUE(ravn::drv::is_registry_table(seen[i]));
    tagEcatDriver* same = nullptr;
    ASSERT_EQ(EcatDrvLookup(&masters[i], &same), ECAT_S_OK);
    EXPECT_EQ(same, seen[i]);
  }
  // Starts as a non-null value to show that a refused lookup writes null to the output.
  tagEcatDriver* none = reinterpret_cast<tagEcatDriver*>(1);
  EXPECT_EQ(EcatDrvLookup(&masters[19], &none), ECAT_E_DRIVER_NOT_SUPPORTED);
  EXPECT_EQ(none, nullptr);

  // Closing frees the slot; the next new master gets a fresh manager there.
  ASSERT_EQ(seen[4]->close(seen[4]->context), ECAT_S_OK);
  // Closing empties the table in place: the operations and the manager are gone, so a pointer kept
  // from before must not be used to call them.
  EXPECT_EQ(seen[4]->open, nullptr);
  EXPECT_EQ(manager(seen[4]), nullptr);
  tagEcatDriver* reused = nullptr;
  // The master refused above now gets the freed slot, which shows that the search takes the first
  // gap and that the refusal left nothing behind.
  ASSERT_EQ(EcatDrvLookup(&masters[19], &reused), ECAT_S_OK);
  EXPECT_EQ(reused, seen[4]);
  EXPECT_NE(manager(reused), nullptr);
  EXPECT_EQ(EcatDrvLookup(nullptr, nullptr), ECAT_E_INVALIDPOINTER);
}

TEST_F(DriverRegistry, TablesHaveEveryOperationAndOnlyRegistryTablesAreManaged) {
  tagEcatDriver* d = nullptr;
  ASSERT_EQ(EcatDrvLookup(nullptr, &d), ECAT_S_OK);
  EXPECT_TRUE(d->open && d->close && d->is_opened && d->send_frame && d->recv_frame && d->get_stats &&
              d->rst_stats && d->get_link_state && d->get_adapter_list && d->is_available && d->set_callback);
  // The copy has the same functions and context, but a table is recognised by its address, so the
  // copy is not taken for a registry entry and yields no manager.
  tagEcatDriver own = *d;  // a caller's own table with the same context
  EXPECT_FALSE(ravn::drv::is_registry_table(&own));
  EXPECT_EQ(ravn::drv::manager_of(&own), nullptr);
  EXPECT_EQ(ravn::drv::manager_of(nullptr), nullptr);
}

TEST_F(DriverRegistry, CreateTakesASlotNumber) {
  // Slot 0 is made through EcatDrvCreate too; a bad slot number is refused.
  EXPECT_EQ(EcatDrvCreate(20, nullptr), ECAT_E_INVALIDARG);
  ASSERT_EQ(EcatDrvCreate(0, nullptr), ECAT_S_OK);
  tagEcatDriver* d = nullptr;
  // The lookup finds the slot made by the direct create and returns it with its manager.
  ASSERT_EQ(EcatDrvLookup(nullptr, &d), ECAT_S_OK);
  EXPECT_NE(manager(d), nullptr);
}

TEST(OsalInit, InstallsTheRegistryLookup) {
  // Start-up hooks the registry in through a function pointer, which is compared with
  // EcatDrvLookup here; the destroy call at the end balances this one.
  ASSERT_EQ(EcatMqelInitOsal(nullptr, nullptr), ECAT_S_OK);
  EXPECT_EQ(pfnEcatInternalDrvLookup, &EcatDrvLookup);
  EcatMqelDestroyOsal();
}

}  // namespace drv_config_test
}  // namespace
