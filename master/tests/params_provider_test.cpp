// INI provider: per-master keys bound before the master's section is parsed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ravn/master/error.h"
#include "ravn/master/master.h"
#include "ravn/master/params.h"

namespace {
namespace params_provider_test {

// A module of the master that binds its keys at 0x20000 and reads them at 0x20001.
struct Module {
  // Needed by the bind handler, which is handed just this struct as its context and must call back
  // into the object.
  tagEcatObject* master = nullptr;
  const char* section = nullptr;  // nullptr: the master's own section
  // Starts with a recognisable text, so a test can tell a key that was absent from one that was
  // read.
  char folder[256] = "/global/";
  uint32_t value = 0;
  std::vector<std::string> log;
  // What the parsed handler returns. A test sets it to an error to see whether that answer reaches
  // the caller of the parse.
  EcatResult parsed_answer = ECAT_S_OK;
};

// Runs while a parse is being prepared and asks the provider to bind two variables of the module.
// The parser later writes straight into them, so the module must outlive the parse.
EcatResult on_bind(void* context) {
  auto* m = static_cast<Module*>(context);
  m->log.push_back("bind");
  ravn::object_call_first<ECAT_CB_INI_ATTACH>(m->master, m->section, "DefaultFolder",
                                              static_cast<uint32_t>(ECAT_INI_VAR_STRING), m->folder,
                                              static_cast<uint32_t>(sizeof(m->folder)));
  ravn::object_call_first<ECAT_CB_INI_ATTACH>(m->master, m->section, "Value",
                                              static_cast<uint32_t>(ECAT_INI_VAR_INTEGER), &m->value, 4u);
  return ECAT_S_OK;
}

EcatResult on_parsed(void* context) {
  auto* m = static_cast<Module*>(context);
  // Records the value as seen at this moment, so the log proves both that binding came first and
  // that the values were stored before this handler ran.
  m->log.push_back("parsed " + std::to_string(m->value));
  return m->parsed_answer;
}

class Provider : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(EcatObjectCreate(nullptr, nullptr, &master), ECAT_S_OK); }
  void TearDown() override { EcatObjectDestroy(master); }
  // The tests call this after creating the provider, because that is what registers the two ids
  // used here. The handlers keep the address of m as their context.
  void attach(Module& m) {
    m.master = master;
    ASSERT_EQ(ravn::object_attach<ECAT_CB_INI_BIND>(master, on_bind, &m), ECAT_S_OK);
    ASSERT_EQ(ravn::object_attach<ECAT_CB_INI_PARSED>(master, on_parsed, &m), ECAT_S_OK);
  }
  tagEcatObject* master = nullptr;
};

// Value differs in each section (1, 2 and 3), so the number a module ends up with tells which
// section was read. The last section leaves out DefaultFolder on purpose.
const char kSource[] =
    "embedded://x/[QELMaster]\nDefaultFolder=/qel\nValue=1\n"
    "[M2]\nDefaultFolder=/m2\nValue=2\n"
    "[Shared]\nValue=3\n";

TEST_F(Provider, RegistersItsIdsAndStoresItselfAsModuleData) {
  tagEcatIniProvider* p = nullptr;
  ASSERT_EQ(EcatIniProviderCreate(master, "M2", &p), ECAT_S_OK);
  for (EcatCallbackId id : {ECAT_CB_INI_BIND, ECAT_CB_INI_PARSED, ECAT_CB_INI_DEFAULTS, ECAT_CB_INI_ATTACH,
                            ECAT_CB_INI_PARSE}) {
    // Starts at the opposite of the expected answer, so the check cannot pass unless the call
    // writes its result.
    uint8_t registered = 0;
    EcatObjectIsCallbackRegistered(master, id, &registered);
    EXPECT_EQ(registered, 1) << std::hex << id;
  }
  void* data = nullptr;
  EXPECT_EQ(EcatObjectGetModuleData(master, ECAT_MODULE_INI_PROVIDER, &data), ECAT_S_OK);
  EXPECT_EQ(data, p);
  EXPECT_STREQ(p->section, "M2");

  // A second provider on the same master is refused and leaves the first intact.
  tagEcatIniProvider* second = nullptr;
  EXPECT_EQ(EcatIniProviderCreate(master, "M3", &second), ECAT_E_FAIL);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(ravn::object_has_handler(master, ECAT_CB_INI_PARSE));

  EXPECT_EQ(EcatIniProviderDestroy(p), ECAT_S_OK);
  uint8_t registered = 1;
  EcatObjectIsCallbackRegistered(master, ECAT_CB_INI_PARSE, &registered);
  EXPECT_EQ(registered, 0);
  // Destroying the provider also empties its module data slot, so a lookup fails instead of
  // returning a stale pointer.
  EXPECT_EQ(EcatObjectGetModuleData(master, ECAT_MODULE_INI_PROVIDER, &data), ECAT_E_FAIL);
}

TEST_F(Provider, ParseBindsThenReadsTheMastersOwnSection) {
  Module m;
  tagEcatIniProvider* p = nullptr;
  ASSERT_EQ(EcatIniProviderCreate(master, "M2", &p), ECAT_S_OK);
  attach(m);
  EXPECT_EQ(ravn::object_call_first<ECAT_CB_INI_PARSE>(master, kSource), ECAT_S_OK);
  // The module named no section, so its keys are looked up in the provider's section M2 and give
  // 2, not the 1 from QELMaster.
  EXPECT_EQ(m.log, (std::vector<std::string>{"bind", "parsed 2"}));
  EXPECT_STREQ(m.folder, "/m2/");  // the folder is ended with '/' when read
  EcatIniProviderDestroy(p);
}

TEST_F(Provider, ExplicitSectionsAndTheParsedAnswer) {
  Module m;
  m.section = "Shared";
  // Any code other than success would do: it makes clear that the parse returns the handler's
  // answer and not one of its own.
  m.parsed_answer = ECAT_E_BUSY;
  tagEcatIniProvider* p = nullptr;
  ASSERT_EQ(EcatIniProviderCreate(master, "QELMaster", &p), ECAT_S_OK);
  attach(m);
  EXPECT_EQ(ravn::object_call_first<ECAT_CB_INI_PARSE>(master, kSource), ECAT_E_BUSY);
  // The provider's own section is QELMaster, where Value is 1. Reading 3 shows that a section
  // named in the attach call takes precedence.
  EXPECT_EQ(m.value, 3u);
  EXPECT_STREQ(m.folder, "/global/");  // [Shared] has none
  EcatIniProviderDestroy(p);
}

TEST_F(Provider, AnUnreadableSourceLeavesTheValuesAndStillRaisesParsed) {
  Module m;
  tagEcatIniProvider* p = nullptr;
  ASSERT_EQ(EcatIniProviderCreate(master, "QELMaster", &p), ECAT_S_OK);
  attach(m);
  // The open failure is not passed on. The success seen here matches the answer of the parsed
  // handler, which runs in spite of it, so modules can still finish their set-up with the initial
  // values.
  EXPECT_EQ(ravn::object_call_first<ECAT_CB_INI_PARSE>(master, "/nonexistent.ini"), ECAT_S_OK);
  EXPECT_EQ(m.log, (std::vector<std::string>{"bind", "parsed 0"}));
  EXPECT_STREQ(m.folder, "/global/");
  EcatIniProviderDestroy(p);
}

TEST_F(Provider, DefaultsServiceFillsAGivenRecord) {
  tagEcatIniProvider* p = nullptr;
  ASSERT_EQ(EcatIniProviderCreate(master, "QELMaster", &p), ECAT_S_OK);
  tagEcatIniParams params;
  std::memset(&params, 0, sizeof(params));
  // Besides writing the defaults, this call binds the record's fields: the parse further down
  // stores Verbose in the same local record. The record must therefore stay alive until that parse
  // is done.
  EXPECT_EQ(ravn::object_call_first<ECAT_CB_INI_DEFAULTS>(master, &params), ECAT_S_OK);
  EXPECT_EQ(params.mailbox_maxactiverequests, 1000u);
  EXPECT_EQ(ravn::object_call_first<ECAT_CB_INI_PARSE>(master, "embedded://x/[QELMaster]\nVerbose=9\n"), ECAT_S_OK);
  EXPECT_EQ(params.Verbose, 9u);
  EcatIniProviderDestroy(p);
}

TEST(ProviderCreate, ArgumentsAndObjectlessProviders) {
  tagEcatIniProvider* p = nullptr;
  // The two lengths on either side of the limit: 255 characters are kept in full, 256 are refused
  // instead of being cut.
  const std::string name255(255, 'n'), name256(256, 'n');
  EXPECT_EQ(EcatIniProviderCreate(nullptr, name256.c_str(), &p), ECAT_E_FAIL);
  EXPECT_EQ(EcatIniProviderCreate(nullptr, nullptr, &p), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatIniProviderCreate(nullptr, "x", nullptr), ECAT_E_INVALIDPOINTER);
  ASSERT_EQ(EcatIniProviderCreate(nullptr, name255.c_str(), &p), ECAT_S_OK);
  EXPECT_EQ(std::string(p->section), name255);
  EXPECT_EQ(EcatIniProviderDestroy(p), ECAT_S_OK);
}

// The module path: 0x10004 on the creator makes the provider, 0x30005 on the
// master takes it down again.
TEST(ProviderModule, MasterCreationAndTeardown) {
  tagEcatObject* creator = nullptr;
  tagEcatObject* master = nullptr;
  ASSERT_EQ(EcatObjectCreate(nullptr, nullptr, &creator), ECAT_S_OK);
  EXPECT_EQ(EcatIniProviderModuleAttach(nullptr, creator), ECAT_E_FAIL);  // 0x10004 not registered
  ASSERT_EQ(EcatObjectRegCallback(creator, ECAT_CB_CREATOR_MASTER_CREATE), ECAT_S_OK);
  ASSERT_EQ(EcatIniProviderModuleAttach(nullptr, creator), ECAT_S_OK);

  ASSERT_EQ(EcatObjectCreate(creator, nullptr, &master), ECAT_S_OK);
  void* data = nullptr;
  // An object that carries no master has no configuration name to read.
  EXPECT_EQ(ravn::object_raise<ECAT_CB_CREATOR_MASTER_CREATE>(creator, master), ECAT_E_FAIL);
  EXPECT_EQ(EcatObjectGetModuleData(master, ECAT_MODULE_INI_PROVIDER, &data), ECAT_E_FAIL);

  // The provider takes its section name from this record, found through the object's module data,
  // so the name must be set before the creation is raised again.
  tagEcatMaster* record = EcatMasterCreate(nullptr);
  ASSERT_NE(record, nullptr);
  record->object = master;
  std::strcpy(record->configName, "M7");
  ASSERT_EQ(EcatObjectSetModuleData(master, ECAT_MODULE_MASTER, record), ECAT_S_OK);
  // Without the master's teardown id the creation is undone.
  EXPECT_EQ(ravn::object_raise<ECAT_CB_CREATOR_MASTER_CREATE>(creator, master), ECAT_E_FAIL);
  EXPECT_EQ(EcatObjectGetModuleData(master, ECAT_MODULE_INI_PROVIDER, &data), ECAT_E_FAIL);

  // This was the missing condition: the provider needs the id to hook its own teardown onto the
  // master.
  ASSERT_EQ(EcatObjectRegCallback(master, ECAT_CB_MASTER_DESTROY), ECAT_S_OK);
  ASSERT_EQ(ravn::object_raise<ECAT_CB_CREATOR_MASTER_CREATE>(creator, master), ECAT_S_OK);
  EXPECT_EQ(EcatObjectGetModuleData(master, ECAT_MODULE_INI_PROVIDER, &data), ECAT_S_OK);
  EXPECT_STREQ(static_cast<tagEcatIniProvider*>(data)->section, "M7");  // the master's own section
  EXPECT_TRUE(ravn::object_has_handler(master, ECAT_CB_INI_PARSE));

  EXPECT_EQ(ravn::object_raise<ECAT_CB_MASTER_DESTROY>(master), ECAT_S_OK);
  EXPECT_EQ(EcatObjectGetModuleData(master, ECAT_MODULE_INI_PROVIDER, &data), ECAT_E_FAIL);
  EXPECT_FALSE(ravn::object_has_handler(master, ECAT_CB_MASTER_DESTROY));  // detached itself
  uint8_t registered = 1;
  EcatObjectIsCallbackRegistered(master, ECAT_CB_INI_PARSE, &registered);
  EXPECT_EQ(registered, 0);
  // The record is taken out of the object's slot before it is destroyed, so the object does not
  // keep a pointer to freed memory. The creator goes last, after the object that was created with
  // it.
  ASSERT_EQ(EcatObjectTakeModuleData(master, ECAT_MODULE_MASTER, &data), ECAT_S_OK);
  EcatMasterDestroy(record);
  EcatObjectDestroy(master);
  EcatObjectDestroy(creator);
}

}  // namespace params_provider_test
}  // namespace
