// INI provider: one parser per master, so modules can bind keys of the
// master's own section before that section is parsed at master creation.
#include <cstring>
#include <iterator>

#include "ini_internal.h"
#include "ravn/master/error.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"
#include "ravn/master/params.h"

namespace {

// Gives a master its own INI parser and ties it to the master's callbacks. When a creator makes a
// master, on_master_create() builds a provider for the master's config name, and the attached
// handlers then serve defaults, bindings and the parse. on_parse() lets modules bind their keys
// first, reads the source, completes folder names and then announces the result. The provider is
// stored as module data of the master and is freed with its parser when the master is destroyed.
constexpr size_t kSectionSize = sizeof(tagEcatIniProvider::section);

// The provider registers all five but handles only the last three; it raises BIND and PARSED
// itself for other modules to attach to.
constexpr EcatCallbackId kProviderIds[] = {ECAT_CB_INI_BIND, ECAT_CB_INI_PARSED, ECAT_CB_INI_DEFAULTS,
                                           ECAT_CB_INI_ATTACH, ECAT_CB_INI_PARSE};

EcatResult on_defaults(void* context, tagEcatIniParams* params) {
  auto* provider = static_cast<tagEcatIniProvider*>(context);
  return EcatIniParserInitDefaultParameters(provider->parser, params);
}

// A null section selects the provider's own. The type is cast unchecked, as the parser's attach
// call refuses numbers outside the enum.
EcatResult on_attach(void* context, const char* section, const char* key, uint32_t type, void* destination,
                     uint32_t size) {
  auto* provider = static_cast<tagEcatIniProvider*>(context);
  // The provider's own section lives as long as the parser that borrows it.
  return EcatIniParserExAttachLookUpVariable(provider->parser, section != nullptr ? section : provider->section,
                                             key, static_cast<EcatIniVarType>(type), destination, size);
}

// Folders are prefixes of file names; one read without its '/' would put the
// master's files beside the folder.
void terminate_folders(const tagEcatIniParserEx* parser) {
  const uint32_t count = ravn::ini::binding_count(parser);
  for (uint32_t i = 0; i < count; ++i) {
    const tagEcatIniLookUpVariable* var = ravn::ini::binding_at(parser, i);
    // The type test comes first because only a string binding's destination may be treated as
    // text. The section is not compared, so a DefaultFolder bound in any section is completed.
    if (var->type == ECAT_INI_VAR_STRING && std::strcmp(var->key, "DefaultFolder") == 0)
      ravn::ini_terminate_folder(static_cast<char*>(var->destination), var->size);
  }
}

EcatResult on_parse(void* context, const char* source) {
  auto* provider = static_cast<tagEcatIniProvider*>(context);
  // Must come before the parse: the parser does not keep values, so a key bound afterwards would
  // miss its line.
  ravn::object_raise<ECAT_CB_INI_BIND>(provider->master);
  // A source that cannot be read leaves the master with the global values;
  // a value its keys refuse ends the creation.
  const uint32_t refused = ravn::ini::refusal_count(provider->parser);
  EcatIniParserParse(source, provider->parser);
  // Done before the PARSED event, so its handlers already see folder names with their ending.
  terminate_folders(provider->parser);
  const EcatResult r = ravn::object_raise<ECAT_CB_INI_PARSED>(provider->master);
  // Compares with the count taken before the parse, because the parser's count runs on from its
  // creation. A new refusal replaces the result of the PARSED handlers.
  if (ravn::ini::refusal_count(provider->parser) != refused)
    return ravn::ini::report_refusal(provider->parser, source, "the master is not created");
  return r;
}

// All three handlers or none: a failure detaches the earlier ones, since the caller then frees the
// provider they use as context.
EcatResult attach_handlers(tagEcatIniProvider* p) {
  EcatResult r = ravn::object_attach<ECAT_CB_INI_DEFAULTS>(p->master, on_defaults, p);
  if (r != ECAT_S_OK) return r;
  r = ravn::object_attach<ECAT_CB_INI_ATTACH>(p->master, on_attach, p);
  if (r != ECAT_S_OK) {
    ravn::object_detach<ECAT_CB_INI_DEFAULTS>(p->master, on_defaults, p);
    return r;
  }
  r = ravn::object_attach<ECAT_CB_INI_PARSE>(p->master, on_parse, p);
  if (r != ECAT_S_OK) {
    ravn::object_detach<ECAT_CB_INI_ATTACH>(p->master, on_attach, p);
    ravn::object_detach<ECAT_CB_INI_DEFAULTS>(p->master, on_defaults, p);
  }
  return r;
}

void unregister_ids(tagEcatObject* master, size_t count) {
  // Counts down without wrapping the unsigned index: count 3 visits 2, 1, 0, and count 0 visits
  // nothing.
  for (size_t i = count; i-- > 0;) EcatObjectUnregCallback(master, kProviderIds[i]);
}

void free_provider(tagEcatIniProvider* p) {
  // The parser goes first, as its pointer is held in the block freed next.
  EcatIniParserExDestroy(p->parser);
  EcatFreeEx(p);
}

// Wires a fresh provider to its master; undoes its own steps on failure.
EcatResult link_to_master(tagEcatIniProvider* p) {
  EcatResult r = EcatObjectSetModuleData(p->master, ECAT_MODULE_INI_PROVIDER, p);
  if (r != ECAT_S_OK) return r;
  // Counts successes, so the undo touches only those: if the third id fails, ids 1 and 0 are
  // unregistered. If the handlers fail instead, all five are.
  size_t registered = 0;
  for (; registered < std::size(kProviderIds); ++registered) {
    r = EcatObjectRegCallback(p->master, kProviderIds[registered]);
    if (r != ECAT_S_OK) break;
  }
  if (r == ECAT_S_OK) r = attach_handlers(p);
  if (r != ECAT_S_OK) {
    unregister_ids(p->master, registered);
    void* taken = nullptr;
    // Takes the pointer back out of the master before the caller frees the provider.
    EcatObjectTakeModuleData(p->master, ECAT_MODULE_INI_PROVIDER, &taken);
  }
  return r;
}

EcatResult on_master_destroy(void* context) {
  auto* provider = static_cast<tagEcatIniProvider*>(context);
  // Must precede the destroy call, which does not detach this handler and frees the provider that
  // `master` is read from.
  ravn::object_detach<ECAT_CB_MASTER_DESTROY>(provider->master, on_master_destroy, provider);
  EcatIniProviderDestroy(provider);
  return ECAT_S_OK;
}

EcatResult on_master_create(void* /*context*/, tagEcatObject* master) {
  char name[kSectionSize] = {};
  EcatResult r = EcatMasterObjectGetConfigName(master, name, sizeof(name));
  if (r != ECAT_S_OK) return r;
  tagEcatIniProvider* provider = nullptr;
  r = EcatIniProviderCreate(master, name, &provider);
  if (r != ECAT_S_OK) return r;
  // This handler ties the provider's life to the master's; if it cannot be attached, the provider
  // is destroyed at once and the creation reports failure.
  if (ravn::object_attach<ECAT_CB_MASTER_DESTROY>(master, on_master_destroy, provider) != ECAT_S_OK) {
    EcatIniProviderDestroy(provider);
    return ECAT_E_FAIL;
  }
  return ECAT_S_OK;
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatIniProviderModuleAttach(void* argument, tagEcatObject* creator) {
  // The argument becomes the context of on_master_create(), which ignores it.
  return ravn::object_attach<ECAT_CB_CREATOR_MASTER_CREATE>(creator, on_master_create, argument);
}

RAVN_EXPORT EcatResult EcatIniProviderCreate(tagEcatObject* master, const char* section,
                                             tagEcatIniProvider** provider) {
  if (provider == nullptr) return ECAT_E_INVALIDPOINTER;
  *provider = nullptr;
  if (section == nullptr) return ECAT_E_INVALIDARG;
  const size_t length = strnlen(section, kSectionSize);
  // A name that fills the whole field is refused, since the copy below takes length + 1 bytes to
  // include the zero.
  if (length >= kSectionSize) return ECAT_E_FAIL;
  auto* p = static_cast<tagEcatIniProvider*>(EcatMallocEx(sizeof(tagEcatIniProvider)));
  if (p == nullptr) return ECAT_E_OUTOFMEMORY;
  std::memset(p, 0, sizeof(*p));
  p->master = master;
  std::memcpy(p->section, section, length + 1);
  p->parser = EcatIniParserExCreate();
  if (p->parser == nullptr) {
    EcatFreeEx(p);
    return ECAT_E_OUTOFMEMORY;
  }
  // Without a master the provider is just a parser with a section name, tied to no callbacks.
  if (master != nullptr) {
    const EcatResult r = link_to_master(p);
    if (r != ECAT_S_OK) {
      // link_to_master() has undone its own steps by now, so only the memory is left to release;
      // the caller's pointer stays null.
      free_provider(p);
      return r;
    }
  }
  *provider = p;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatIniProviderDestroy(tagEcatIniProvider* provider) {
  if (provider == nullptr) return ECAT_S_OK;
  if (tagEcatObject* master = provider->master) {
    void* mine = nullptr;
    // Clears the master's module data only when it is this provider, so another one stored there
    // is kept.
    if (EcatObjectGetModuleData(master, ECAT_MODULE_INI_PROVIDER, &mine) == ECAT_S_OK && mine == provider)
      EcatObjectTakeModuleData(master, ECAT_MODULE_INI_PROVIDER, &mine);
    ravn::object_detach<ECAT_CB_INI_PARSE>(master, on_parse, provider);
    ravn::object_detach<ECAT_CB_INI_ATTACH>(master, on_attach, provider);
    ravn::object_detach<ECAT_CB_INI_DEFAULTS>(master, on_defaults, provider);
    // Follows the detaching, so the provider's handlers are gone before their ids are.
    unregister_ids(master, std::size(kProviderIds));
  }
  free_provider(provider);
  return ECAT_S_OK;
}

}  // extern "C"
