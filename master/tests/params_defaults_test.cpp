// The global parameter record against the keys, widths and defaults it must
// carry, and the library's one load of it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ravn/master/error.h"
#include "ini/ini_internal.h"
#include "ravn/master/params.h"

namespace {
namespace params_defaults_test {

// One expected binding. The width is written by hand while the size comes from the record itself,
// so comparing the two catches a field whose type or array length has changed.
struct Row {
  const char* section;
  const char* key;
  EcatIniVarType type;
  size_t width;
  const char* fallback;  // default as INI text; nullptr: second name of a field, no default of its own
  size_t offset;
  size_t size;
};

// Expands to two initialisers, which fill the offset and size members at the end of a row.
#define AT(f) offsetof(tagEcatIniParams, f), sizeof(tagEcatIniParams::f)
constexpr const char* M = "QELMaster";
constexpr EcatIniVarType S = ECAT_INI_VAR_STRING, I = ECAT_INI_VAR_INTEGER, B = ECAT_INI_VAR_BOOLEAN,
                         ST = ECAT_INI_VAR_STATE;

// The key table, in binding order, as the parameter record must carry it.
const Row kBase[] = {
    {M, "BaseTaskPriority", I, 4, "83", AT(BaseTaskPriority)},
    {M, "MemoryPoolSize", I, 4, "2097152", AT(MemoryPoolSize)},
    {M, "NumberOfNICs", I, 4, "0", AT(NumberOfNICs)},
    {M, "DefaultFolder", S, 256, "", AT(DefaultFolder)},
    {M, "ShareName", S, 256, "", AT(ShareName)},
    {M, "ForcePreparedFrames", B, 1, "0", AT(ForcePreparedFrames)},
    {M, "NetworkType", I, 4, "0", AT(NetworkType)},
    {M, "CoECompleteAccessTimeoutMs", I, 4, "7000", AT(CoECompleteAccessTimeoutMs)},
    {M, "MailboxAoETimeoutMs", I, 4, "0", AT(MailboxAoETimeoutMs)},
    {M, "MailboxAoECmdQueueSize", I, 2, "0", AT(MailboxAoECmdQueueSize)},
    {M, "MailboxSoECmdTxQueueSize", I, 2, "0", AT(MailboxSoECmdTxQueueSize)},
    {M, "MailboxSoECmdRxNotyfyQueueSize", I, 2, "0", AT(MailboxSoECmdRxNotyfyQueueSize)},
    {M, "MailboxSoECmdRxEmergencyQueueSize", I, 2, "0", AT(MailboxSoECmdRxEmergencyQueueSize)},
    {M, "MailboxSoETimeoutMs", I, 4, "0", AT(MailboxSoETimeoutMs)},
    {M, "SkipMasterSynchronization", B, 1, "0", AT(SkipMasterSynchronization)},
    {M, "WrongConfigState", ST, 1, "0", AT(WrongConfigState)},
    {M, "CoECopmleteAccessTimeoutMs", I, 4, nullptr, AT(CoECompleteAccessTimeoutMs)},
    {"QELMasterRPC", "ProcessTaskList", S, 512, "", AT(ProcessTaskList)},
    {M, "Verbose", I, 4, "0", AT(Verbose)},
    {M, "ss.autoscan.count", B, 1, "0", AT(ss_autoscan_count)},
    {M, "ss.autoscan.DLInfo", B, 1, "0", AT(ss_autoscan_DLInfo)},
    {M, "scheduller.busload.bglimit", I, 4, "0", AT(scheduller_busload_bglimit)},
    {M, "scheduller.busload.reservation", I, 4, "25000", AT(scheduller_busload_reservation)},
    {M, "watchdog.resetrequired", B, 1, "0", AT(watchdog_resetrequired)},
    {M, "ss.openports", B, 1, "1", AT(ss_openports)},
    {M, "ss.eeprom.read_retries", I, 4, "30", AT(ss_eeprom_read_retries)},
    {M, "ss.eeprom.write_retries", I, 4, "30", AT(ss_eeprom_write_retries)},
    {M, "ss.eeprom.validate_timeout", I, 4, "10", AT(ss_eeprom_validate_timeout)},
    {M, "master.startup.openports", B, 1, "1", AT(master_startup_openports)},
    {M, "master.runtime.forcepiconsistency", B, 1, "1", AT(master_runtime_forcepiconsistency)},
    {M, "mailbox.coe.sdo.expedited.enable", B, 1, "1", AT(mailbox_coe_sdo_expedited_enable)},
    {M, "mailbox.maxactiverequests", I, 4, "1000", AT(mailbox_maxactiverequests)},
    {M, "mailbox.coe.sdo.skipabort", B, 1, "0", AT(mailbox_coe_sdo_skipabort)},
    {M, "master.statemachine.initcmdvalidationtimeout", I, 4, "0", AT(master_statemachine_initcmdvalidationtimeout)},
    {M, "master.pi.layout", S, 10, "compact", AT(master_pi_layout)},
    {M, "eoe.gateway.name", S, 64, "", AT(eoe_gateway_name)},
    {M, "eoe.gateway.mac", S, 18, "", AT(eoe_gateway_mac)},
    {M, "eoe.gateway.ip", S, 16, "", AT(eoe_gateway_ip)},
    {M, "eoe.gateway.mask", S, 16, "", AT(eoe_gateway_mask)},
    {M, "statistics.maxresptime", B, 1, "0", AT(statistics_maxresptime)},
    {M, "statistics.cpuload", B, 1, "0", AT(statistics_cpuload)},
};

// These rows are bound by the extended defaults function. It takes no record argument, so the
// tests look for their values in the global record and not in the one they pass to the parser.
const Row kExtended[] = {
    {M, "DCAdjustment", I, 4, "150", AT(DCAdjustment)},
    {M, "RtPriority", I, 4, "0", AT(RtPriority)},
    {M, "NormalPriority", I, 4, "0", AT(NormalPriority)},
    {M, "LowPriority", I, 4, "0", AT(LowPriority)},
    {M, "TimerPriority", I, 4, "0", AT(TimerPriority)},
    {M, "VNAPriority", I, 4, "10", AT(VNAPriority)},
    {M, "RPCAutoload", I, 4, "0", AT(RPCAutoload)},
    {M, "DisablePerformanceMeasure", I, 4, "0", AT(DisablePerformanceMeasure)},
    {M, "ResourceManager.Location", S, 256, "127.0.0.1:5100", AT(ResourceManager_Location)},
};
#undef AT

// Reads an integer field of any width up to eight bytes. The bytes land at the start of a zeroed
// 64-bit value, which gives the right number on a little-endian machine; a field larger than eight
// bytes would overrun v.
uint64_t read_number(const tagEcatIniParams& p, const Row& r) {
  uint64_t v = 0;
  std::memcpy(&v, reinterpret_cast<const char*>(&p) + r.offset, r.size);
  return v;
}
const char* read_text(const tagEcatIniParams& p, const Row& r) { return reinterpret_cast<const char*>(&p) + r.offset; }

// Compares one field with its table default. A row without a default is skipped, because it shares
// its field with another row that already states the value.
void expect_default(const tagEcatIniParams& p, const Row& r) {
  if (r.fallback == nullptr) return;
  if (r.type == S) {
    EXPECT_STREQ(read_text(p, r), r.fallback) << r.key;
  } else {
    EXPECT_EQ(read_number(p, r), std::strtoull(r.fallback, nullptr, 10)) << r.key;
  }
}

// A value that differs from the default, valid for the row's type.
std::string probe_value(const Row& r) {
  // The integer probe 12345 also fits the two-byte queue sizes, whose limit is 65535, so it reads
  // back unchanged. The boolean probe is the opposite of the default. That branch builds a string
  // from the default and so needs a non-null one; the one row without a default is an integer.
  switch (r.type) {
    case ECAT_INI_VAR_STRING: return r.width > 4 ? "v/x" : "v";
    case ECAT_INI_VAR_BOOLEAN: return std::string(r.fallback) == "1" ? "0" : "1";
    case ECAT_INI_VAR_STATE: return "4";
    default: return "12345";
  }
}

// Parses one text into a record whose bindings come from the defaults functions.
void parse_into(tagEcatIniParams* p, const std::string& text, bool extended = false) {
  // Returns void because the ASSERT macros need that. A failed one leaves this helper but not the
  // calling test.
  tagEcatIniParserEx* parser = EcatIniParserExCreateStatic();
  // Binding comes before parsing, since a key can reach a field just when it is bound. This call
  // also writes the defaults into the record, so even an empty text leaves it filled.
  ASSERT_EQ(EcatIniParserInitDefaultParameters(parser, p), ECAT_S_OK);
  if (extended) {
    ASSERT_EQ(EcatIniParserInitDefaultExParameters(parser), ECAT_S_OK);
  }
  ASSERT_EQ(EcatIniParserParseString(text.c_str(), nullptr, parser), ECAT_S_OK);
  EcatIniParserExDestroy(parser);
}

TEST(Params, DefaultsAndWidthsMatchTheKeyTable) {
  tagEcatIniParams p;
  // The non-zero pattern makes a default of 0 meaningful: a field that the defaults function
  // forgets would read back as 0xAB bytes instead of passing by luck.
  std::memset(&p, 0xAB, sizeof(p));
  parse_into(&p, "", true);
  for (const Row& r : kBase) {
    EXPECT_EQ(r.size, r.width) << r.key;
    expect_default(p, r);
  }
  // The extended values were written here by the same parse_into call, although it was given the
  // local record p.
  const tagEcatIniParams& g = *EcatGetINIParamsEx();
  for (const Row& r : kExtended) {
    EXPECT_EQ(r.size, r.width) << r.key;
    expect_default(g, r);
  }
  // This field has no row in the key table, so no text can set it. It must still be cleared by the
  // defaults function, because the fill above left 0xAB in it.
  EXPECT_EQ(p.ss_autoscan_gate, 0);
  EXPECT_EQ(EcatGetINIParams(), EcatGetINIParamsEx());
}

// Sets one key at a time to a value other than its default and compares the whole record byte by
// byte with its state before. A binding with a wrong offset or too large a width shows up as a
// change outside the field.
TEST(Params, EveryKeySetsItsOwnFieldAndNothingElse) {
  std::vector<Row> rows(std::begin(kBase), std::end(kBase));
  // The base rows go in first, so a row's position alone tells which group it belongs to.
  rows.insert(rows.end(), std::begin(kExtended), std::end(kExtended));
  for (const Row& r : rows) {
    // The distance from the start of the vector is the row's index. With 41 base rows, indexes 0
    // to 40 are base and 41 to 49 are extended.
    const bool extended = &r - rows.data() >= static_cast<std::ptrdiff_t>(std::size(kBase));
    tagEcatIniParams before, after;
    // Extended keys can be observed in the global record alone, so that record becomes the target
    // for them.
    tagEcatIniParams* target = extended ? EcatGetINIParams() : &after;
    // Parsing an empty text restores the defaults, which also wipes the probe that the previous
    // extended row left in the global record.
    parse_into(target, "", extended);
    before = *target;
    const std::string value = probe_value(r);
    // For the Verbose row the text is "[QELMaster]", a line break and "Verbose=12345". The helper
    // writes the defaults again first, so the one key is the whole difference from the earlier
    // copy.
    parse_into(target, std::string("[") + r.section + "]\n" + r.key + "=" + value + "\n", extended);
    const tagEcatIniParams& got = *target;
    if (r.type == S) {
      EXPECT_EQ(std::string(read_text(got, r)), value) << r.key;
    } else {
      EXPECT_EQ(read_number(got, r), std::strtoull(value.c_str(), nullptr, 10)) << r.key;
    }
    // Every other byte keeps its default.
    const auto* a = reinterpret_cast<const unsigned char*>(&before);
    const auto* b = reinterpret_cast<const unsigned char*>(&got);
    for (size_t i = 0; i < sizeof(tagEcatIniParams); ++i) {
      // The field's full width is exempt, including the bytes of a string behind its terminator.
      // With ASSERT the test ends at the first stray byte instead of reporting a long run of them.
      if (i < r.offset || i >= r.offset + r.size) {
        ASSERT_EQ(a[i], b[i]) << r.key << " touched byte " << i;
      }
    }
  }
}

TEST(Params, RecordKeepsItsFieldOrder) {
  // Lists fields in the order in which they must lie in memory. The comparison below proves
  // ascending offsets, not adjacency, so a new field may be placed between two of these without
  // failing it. Some of the priority fields are not listed and so have no fixed place here.
  const size_t order[] = {
      offsetof(tagEcatIniParams, MemoryPoolSize),
      offsetof(tagEcatIniParams, BaseTaskPriority),
      offsetof(tagEcatIniParams, DefaultFolder),
      offsetof(tagEcatIniParams, ShareName),
      offsetof(tagEcatIniParams, NumberOfNICs),
      offsetof(tagEcatIniParams, ForcePreparedFrames),
      offsetof(tagEcatIniParams, CoECompleteAccessTimeoutMs),
      offsetof(tagEcatIniParams, MailboxAoETimeoutMs),
      offsetof(tagEcatIniParams, MailboxAoECmdQueueSize),
      offsetof(tagEcatIniParams, MailboxSoECmdTxQueueSize),
      offsetof(tagEcatIniParams, MailboxSoECmdRxNotyfyQueueSize),
      offsetof(tagEcatIniParams, MailboxSoECmdRxEmergencyQueueSize),
      offsetof(tagEcatIniParams, MailboxSoETimeoutMs),
      offsetof(tagEcatIniParams, Verbose),
      offsetof(tagEcatIniParams, NetworkType),
      offsetof(tagEcatIniParams, WrongConfigState),
      offsetof(tagEcatIniParams, SkipMasterSynchronization),
      offsetof(tagEcatIniParams, ProcessTaskList),
      offsetof(tagEcatIniParams, ss_autoscan_count),
      offsetof(tagEcatIniParams, ss_autoscan_gate),
      offsetof(tagEcatIniParams, ss_autoscan_DLInfo),
      offsetof(tagEcatIniParams, ss_openports),
      offsetof(tagEcatIniParams, ss_eeprom_read_retries),
      offsetof(tagEcatIniParams, ss_eeprom_write_retries),
      offsetof(tagEcatIniParams, ss_eeprom_validate_timeout),
      offsetof(tagEcatIniParams, master_startup_openports),
      offsetof(tagEcatIniParams, master_runtime_forcepiconsistency),
      offsetof(tagEcatIniParams, master_statemachine_initcmdvalidationtimeout),
      offsetof(tagEcatIniParams, mailbox_coe_sdo_skipabort),
      offsetof(tagEcatIniParams, mailbox_coe_sdo_expedited_enable),
      offsetof(tagEcatIniParams, mailbox_maxactiverequests),
      offsetof(tagEcatIniParams, scheduller_busload_bglimit),
      offsetof(tagEcatIniParams, scheduller_busload_reservation),
      offsetof(tagEcatIniParams, watchdog_resetrequired),
      offsetof(tagEcatIniParams, master_pi_layout),
      offsetof(tagEcatIniParams, eoe_gateway_name),
      offsetof(tagEcatIniParams, eoe_gateway_mac),
      offsetof(tagEcatIniParams, eoe_gateway_ip),
      offsetof(tagEcatIniParams, eoe_gateway_mask),
      offsetof(tagEcatIniParams, statistics_maxresptime),
      offsetof(tagEcatIniParams, statistics_cpuload),
      offsetof(tagEcatIniParams, DCAdjustment),
      offsetof(tagEcatIniParams, ResourceManager_Location),
  };
  EXPECT_EQ(order[0], 0u);
  for (size_t i = 1; i < std::size(order); ++i) EXPECT_LT(order[i - 1], order[i]) << i;
  // The unbound flag byte sits right after ss.autoscan.count.
  EXPECT_EQ(offsetof(tagEcatIniParams, ss_autoscan_gate), offsetof(tagEcatIniParams, ss_autoscan_count) + 1);
}

// Pins the capacity of a static parser at 64 bindings: 41 base rows and 9 extended rows take 50,
// which leaves 14. Adding a key to either defaults function changes this sum and the counts below.
TEST(Params, FiftyBindingsLeaveFourteenStaticSlots) {
  tagEcatIniParams p;
  tagEcatIniParserEx* parser = EcatIniParserExCreateStatic();
  ASSERT_EQ(EcatIniParserInitDefaultParameters(parser, &p), ECAT_S_OK);
  ASSERT_EQ(EcatIniParserInitDefaultExParameters(parser), ECAT_S_OK);
  // One target more than there are free slots, so that the last attach is the one refused.
  uint32_t extra[15] = {};
  for (int i = 0; i < 14; ++i)
    EXPECT_EQ(EcatIniParserExAttachLookUpVariable(parser, "X", "k", ECAT_INI_VAR_INTEGER, &extra[i], 4), ECAT_S_OK);
  // The fourteen attaches before it used the same section and key and succeeded, so a repeated
  // name takes a slot of its own and the refusal here comes from the full table.
  EXPECT_EQ(EcatIniParserExAttachLookUpVariable(parser, "X", "k", ECAT_INI_VAR_INTEGER, &extra[14], 4),
            ECAT_E_OUTOFMEMORY);
  EcatIniParserExDestroy(parser);

  // A static parser too full for the table reports the failed binding.
  parser = EcatIniParserExCreateStatic();
  // Thirty slots taken leave 34, too few for the 41 base bindings. The targets can all be the same
  // variable because this parser never parses a text.
  for (int i = 0; i < 30; ++i) EcatIniParserExAttachLookUpVariable(parser, "X", "k", ECAT_INI_VAR_INTEGER, &extra[0], 4);
  EXPECT_EQ(EcatIniParserInitDefaultParameters(parser, &p), ECAT_E_OUTOFMEMORY);
  EcatIniParserExDestroy(parser);
}

// Each case parses a short text over fresh defaults and checks the few fields it concerns. Among
// them, a boolean takes "1" but reads "true" as 0, and when both spellings of the CoE time-out key
// appear, the later line wins because they write the same field.
TEST(Params, EdgeCasesOfTheMasterSection) {
  struct Case {
    const char* text;
    // The lambdas below capture nothing, which is what lets them convert to this plain function
    // pointer.
    void (*check)(const tagEcatIniParams&);
  } cases[] = {
      {"N=1\n[Other]\nVerbose=3\nMemoryPoolSize=5\n",
       [](const tagEcatIniParams& p) {
         // Neither a key in another section nor one with different letter case reaches the field:
         // section and key must match exactly.
         EXPECT_EQ(p.Verbose, 0u);
         // This is the table default, 2097152, in hexadecimal.
         EXPECT_EQ(p.MemoryPoolSize, 0x200000u);
       }},
      {"[QELMaster]\nverbose=3\n", [](const tagEcatIniParams& p) { EXPECT_EQ(p.Verbose, 0u); }},
      {"[QELMaster]\nForcePreparedFrames=true\n", [](const tagEcatIniParams& p) { EXPECT_EQ(p.ForcePreparedFrames, 0); }},
      {"[QELMaster]\nForcePreparedFrames=1\n", [](const tagEcatIniParams& p) { EXPECT_EQ(p.ForcePreparedFrames, 1); }},
      {"[QELMaster]\nCoECompleteAccessTimeoutMs=2000\nCoECopmleteAccessTimeoutMs=500\n",
       [](const tagEcatIniParams& p) { EXPECT_EQ(p.CoECompleteAccessTimeoutMs, 500u); }},
      {"[QELMaster]\nCoECopmleteAccessTimeoutMs=500\nCoECompleteAccessTimeoutMs=2000\n",
       [](const tagEcatIniParams& p) { EXPECT_EQ(p.CoECompleteAccessTimeoutMs, 2000u); }},
      {"[QELMaster]\n", [](const tagEcatIniParams& p) { EXPECT_EQ(p.CoECompleteAccessTimeoutMs, 7000u); }},
      {"[QELMaster]\nMailboxAoECmdQueueSize=70000\nMailboxSoECmdTxQueueSize=3\n",
       [](const tagEcatIniParams& p) {
         // A value too large for two bytes keeps its low 16 bits: 70000 - 65536 = 4464. The checks
         // after it look at the fields around this one, which must not receive the carried bits.
         EXPECT_EQ(p.MailboxAoECmdQueueSize, 4464);
         EXPECT_EQ(p.MailboxSoECmdTxQueueSize, 3);
         EXPECT_EQ(p.MailboxSoECmdRxNotyfyQueueSize, 0);
         EXPECT_EQ(p.MailboxAoETimeoutMs, 0u);
       }},
      {"[QELMaster]\nmaster.pi.layout=complete\n",
       [](const tagEcatIniParams& p) { EXPECT_STREQ(p.master_pi_layout, "complete"); }},
      {"[QELMaster]\nmaster.pi.layout=completely\n",
       [](const tagEcatIniParams& p) { EXPECT_STREQ(p.master_pi_layout, "completel"); }},
      {"[QELMaster]\nWrongConfigState=8\n", [](const tagEcatIniParams& p) { EXPECT_EQ(p.WrongConfigState, 8); }},
      {"[QELMasterRPC]\nProcessTaskList=\"t1, t2\"\n",
       [](const tagEcatIniParams& p) { EXPECT_STREQ(p.ProcessTaskList, "t1, t2"); }},
  };
  for (const Case& c : cases) {
    // The checks run inside shared lambdas, so the trace is what names the failing text in the
    // output.
    SCOPED_TRACE(c.text);
    tagEcatIniParams p;
    parse_into(&p, c.text);
    c.check(p);
  }
}

// ---- the library's load of the global record ----

TEST(ParamsLoad, DefaultFolderIsEndedWithASlash) {
  // The folder field holds 256 bytes with its terminator. 254 characters plus the slash plus the
  // terminator fill it exactly; with 255 characters a slash would push the terminator out, so the
  // text stays unchanged. A backslash counts as an ending too, and an empty folder stays empty.
  struct Case {
    std::string folder;
    std::string expected;
  } cases[] = {
      {"/data", "/data/"},
      {"/data/", "/data/"},
      {"C:\\data\\", "C:\\data\\"},
      {"", ""},
      {std::string(254, 'd'), std::string(254, 'd') + "/"},
      {std::string(255, 'd'), std::string(255, 'd')},  // no room left: kept as it is
  };
  for (const Case& c : cases) {
    // ShareName follows the folder to show that the longest folder line does not disturb the next
    // key, and that the slash is added to DefaultFolder and not to this path.
    const std::string source = "embedded://x/[QELMaster]\nDefaultFolder=" + c.folder + "\nShareName=/s\n";
    ASSERT_EQ(ravn::ini_load_params(source.c_str()), ECAT_S_OK);
    EXPECT_EQ(EcatGetINIParams()->DefaultFolder, c.expected);
    EXPECT_STREQ(EcatGetINIParams()->ShareName, "/s");
  }
}

TEST(ParamsLoad, PostCheckAppendsOnlyWhereItFits) {
  tagEcatIniParams p{};
  std::strcpy(p.DefaultFolder, "/a");
  EXPECT_EQ(EcatIniParserPostCheckParams(&p), ECAT_S_OK);
  EXPECT_STREQ(p.DefaultFolder, "/a/");
  // A second pass over the same record must not add another slash.
  EXPECT_EQ(EcatIniParserPostCheckParams(&p), ECAT_S_OK);
  EXPECT_STREQ(p.DefaultFolder, "/a/");
  EXPECT_EQ(EcatIniParserPostCheckParams(nullptr), ECAT_S_OK);
}

TEST(ParamsLoad, AMissingFileFailsAndKeepsTheDefaults) {
  // Puts a non-default value in the global record first, so that the 0 expected after the failed
  // load proves a reset and not just an untouched record.
  ASSERT_EQ(ravn::ini_load_params("embedded://x/[QELMaster]\nVerbose=4\n"), ECAT_S_OK);
  EXPECT_EQ(EcatGetINIParams()->Verbose, 4u);
  // The load reports the open error, yet the defaults are already in place by then, so a caller
  // that goes on after the failure finds a usable record.
  EXPECT_EQ(ravn::ini_load_params("/nonexistent/ravn.ini"), ECAT_E_FILE_OPEN);
  EXPECT_EQ(EcatGetINIParams()->Verbose, 0u);
  EXPECT_EQ(EcatGetINIParams()->DCAdjustment, 150u);
  // An embedded source needs a slash and the text after its name. Without them the result is a
  // general failure, not the file error.
  EXPECT_EQ(ravn::ini_load_params("embedded://x"), ECAT_E_FAIL);
}

TEST(ParamsLoad, SourceComesFromTheArgumentThenTheEnvironmentThenTheDefaultFile) {
  // Clears the variable first, because a value inherited from the shell would hide the default
  // path.
  unsetenv("ECAT_MASTER_INI_FILE");
  EXPECT_STREQ(ravn::ini_source(nullptr), "/etc/ravn.ini");
  setenv("ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n", 1);
  EXPECT_STREQ(ravn::ini_source(nullptr), "embedded://x/[QELMaster]\n");
  // The variable is still set at this point, which shows that the argument takes precedence over
  // it.
  EXPECT_STREQ(ravn::ini_source("/given.ini"), "/given.ini");
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("ECAT_MASTER_INI_FILE");
}

}  // namespace params_defaults_test
}  // namespace
