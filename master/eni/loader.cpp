// The ENI loader: the reader's handlers build the master's configuration,
// and the pieces of a document are fed, cached and finished here.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/process_image_internal.h"
#include "eni/eni_reader.h"
#include "eni/loader_internal.h"
#include "master/master_parts.h"
#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/frame.h"
#include "ravn/master/loader.h"
#include "ravn/master/mailbox_init.h"
#include "ravn/master/master_pi.h"
#include "ravn/master/object.h"
#include "ravn/master/process_image.h"
#include "ravn/master/s2s.h"
#include "ravn/master/slave.h"
#include "ravn/master/topology.h"
#include "ravn/master/users.h"

namespace {

using namespace ravn::loader;

constexpr EcatResult kParseFailed = 0x8006;
constexpr EcatResult kTooManySlaves = 0x802B;
constexpr uint32_t kIdentifyTransition = 0x0101; // II
constexpr uint32_t kDirectionNone = 0;
constexpr uint32_t kDirectionInputs = 1;
// A file is read, and its cache copy written, this many pieces at a time.
constexpr uint32_t kChunkPieces = 32;

struct Context {
  tagEcatMaster* master;
  tagEcatXmlParser* reader;
  tagEcatSlave* slave;
  tagEcatFrame* frame;
  tagEcatCommand* command; // init or identify command
  tagEcatCommand* cyclicCommand;
  tagEcatMailBox* mailbox;
  tagEcatMailboxInitCmd* coe;
  tagEcatMailboxInitCmd* eoe;
  tagEcatMailboxInitCmd* aoe;
  tagEcatMailboxSoEInitCmd* soe;
  tagEcatHotConnectGroup* group;
  uint32_t direction; // 0 none, 1 Inputs, 2 Outputs
};

Context* ctx(void* user) { return static_cast<Context*>(user); }

void raise(tagEcatMaster* master, uint32_t code, uint32_t line, uint32_t column) {
  if (master->object != nullptr) ravn::object_call_first<ECAT_CB_EH_RAISE_EVENT>(master->object, code, line, column, 0u);
}

void fail(Context* c, EcatResult code) { EcatXmlSetErrorCodeInternal(c->reader, code); }

void warn_issue(void* user, const char* name, const char* value, uint32_t issue, uint32_t line, uint32_t column) {
  Context* c = ctx(user);
  // The reader blanks values under User; a Password is never quoted anywhere.
  if (name != nullptr && std::strstr(name, "Password") != nullptr) value = "";
  name = name != nullptr ? name : "";
  value = value != nullptr ? value : "";
  const int code = static_cast<int>(issue);
  switch (issue) {
    case ECAT_XML_ISSUE_NO_MEMORY:
      EcatLoaderSetError(c->master, kWarning, kNoLevel, "Parsing warning: unspecified error: '%s' = %s (code %d).",
                         name, value, code);
      break;
    case ECAT_XML_ISSUE_STRUCTURE:
      EcatLoaderSetError(c->master, kWarning, kNoLevel, "Parsing warning: invalid structure '%s' = %s (code %d).",
                         name, value, code);
      break;
    case ECAT_XML_ISSUE_UNKNOWN_PARAM:
      EcatLoaderSetError(c->master, kWarning, kNoLevel, "Parsing warning: unknown parameter '%s' (code %d).", name,
                         code);
      break;
    case ECAT_XML_ISSUE_INVALID_VALUE:
      EcatLoaderSetError(c->master, kWarning, kNoLevel,
                         "Parsing warning: invalid parameter value: '%s' = %s (code %d).", name, value, code);
      break;
    default:
      EcatLoaderSetError(c->master, kWarning, kNoLevel, "Parsing warning: unknown error (code %d).", code);
      break;
  }
  raise(c->master, ECAT_EVENT_LOADER_WARNING, line, column);
}

void unknown_start(void* user, const char* name, const char**, uint32_t line, uint32_t column) {
  Context* c = ctx(user);
  EcatLoaderSetError(c->master, kWarning, kNoLevel, "Parsing warning: begin unknown element: %s.", name);
  raise(c->master, ECAT_EVENT_LOADER_WARNING, line, column);
}

void unknown_end(void* user, const char* name) {
  EcatLoaderSetError(ctx(user)->master, kWarning, kNoLevel, "Parsing warning: end unknown element: %s.", name);
}

void unknown_text(void* user, const char* text, int length) {
  const std::string copy(text, length > 0 ? static_cast<size_t>(length) : 0);
  EcatLoaderSetError(ctx(user)->master, kWarning, kNoLevel, "Parsing warning: unknown character data: %s.",
                     copy.c_str());
}

void crc(void* user, const char* text) {
  Context* c = ctx(user);
  const size_t length = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(EcatMalloc(static_cast<uint32_t>(length)));
  if (copy == nullptr) return fail(c, ECAT_E_OUTOFMEMORY);
  std::memcpy(copy, text, length);
  EcatFree(c->master->crcText);
  c->master->crcText = copy;
  c->master->crcTextLength = static_cast<uint32_t>(length);
}

void master_end(void* user, tagEcatDescMaster* desc) { EcatMasterSetParams(ctx(user)->master, desc); }

void slave_start(void* user) {
  Context* c = ctx(user);
  c->slave = EcatSlaveCreate(c->master);
  if (c->slave == nullptr) fail(c, ECAT_E_OUTOFMEMORY);
}

void free_owned(tagEcatDescSlave* desc) {
  EcatFree(desc->Physics);
  EcatFree(desc->Driver);
  EcatFree(desc->DriverConfiguratioFile);
  EcatFree(desc->ExternalDriverData);
  desc->Physics = desc->Driver = desc->DriverConfiguratioFile = nullptr;
  desc->ExternalDriverData = nullptr;
}

void slave_end(void* user, tagEcatDescSlave* desc) {
  Context* c = ctx(user);
  tagEcatSlave* slave = c->slave;
  c->slave = nullptr;
  if (slave == nullptr) return free_owned(desc);
  EcatSlaveSetParams(slave, desc);
  free_owned(desc);
  constexpr uint32_t kNamed = ECAT_DESC_SLAVE_NAME | ECAT_DESC_SLAVE_PHYSADDR | ECAT_DESC_SLAVE_AUTOINCADDR;
  if ((desc->Presence & kNamed) == 0) return EcatSlaveDestroy(slave);
  if (c->master->slaveCount >= ECAT_MASTER_MAX_SLAVES) {
    EcatSlaveDestroy(slave);
    EcatLoaderSetError(c->master, kError, kNoLevel, "Configuration refused: more than 4096 slaves.");
    return fail(c, kTooManySlaves);
  }
  if (EcatMasterAddSlave(c->master, slave) == 0) EcatSlaveDestroy(slave);
}

void process_data_end(void* user, tagEcatDescProcessData* desc) { EcatSlaveSetProcessData(ctx(user)->slave, desc); }

void sm_start(void* user) {
  Context* c = ctx(user);
  if (c->slave != nullptr && EcatSlaveAllocSyncManagers(c->slave) == nullptr) fail(c, ECAT_E_OUTOFMEMORY);
}

void sm_end(void* user, tagEcatDescSyncMgrSettings* desc, uint32_t index) {
  EcatSlaveSetSyncManagerSettings(ctx(user)->slave, index, desc);
  EcatFree(desc->Pdos); // left when the slave did not take it
  desc->Pdos = nullptr;
}

void pdo_end(void* user, int rx, tagEcatDescRxTxPdo* desc) {
  tagEcatSlave* slave = ctx(user)->slave;
  const uint32_t added = rx != 0 ? EcatSlaveAddRxPdo(slave, desc) : EcatSlaveAddTxPdo(slave, desc);
  if (added == 0) EcatXmlFreeRxTxPdo(desc);
}

void mailbox_start(void* user) {
  Context* c = ctx(user);
  c->mailbox = EcatMailBoxCreate();
  if (c->mailbox == nullptr) fail(c, ECAT_E_OUTOFMEMORY);
}

void mailbox_end(void* user, tagEcatDescMailbox* desc) {
  Context* c = ctx(user);
  tagEcatMailBox* mailbox = c->mailbox;
  c->mailbox = nullptr;
  if (mailbox == nullptr) return;
  EactMailBoxSetParams(mailbox, desc);
  if (c->slave == nullptr) return EcatMailBoxDestroy(mailbox);
  EcatMailBoxDestroy(c->slave->mailbox);
  c->slave->mailbox = mailbox;
}

// The four mailbox init commands differ only in their names.
#define RAVN_LOADER_MBX_CMD(P, field, Desc, keep)                                   \
  void field##_start(void* user) {                                                  \
    Context* c = ctx(user);                                                         \
    c->field = EcatMailbox##P##InitCmdCreate();                                     \
    if (c->field == nullptr) fail(c, ECAT_E_OUTOFMEMORY);                           \
  }                                                                                 \
  void field##_end(void* user, Desc* desc) {                                        \
    Context* c = ctx(user);                                                         \
    auto* command = c->field;                                                       \
    c->field = nullptr;                                                             \
    if (command == nullptr) return;                                                 \
    EcatMailbox##P##InitCmdSetParams(command, desc);                                \
    if (!(keep) || c->mailbox == nullptr ||                                         \
        ECAT_FAILED(EcatMailboxAdd##P##InitCmd(c->mailbox, command)))               \
      EcatMailbox##P##CmdDestroy(command);                                          \
  }
RAVN_LOADER_MBX_CMD(CoE, coe, tagEcatDescCanInitCmd, desc->Disabled == 0)
RAVN_LOADER_MBX_CMD(EoE, eoe, tagEcatDescEoEInitCmd, true)
RAVN_LOADER_MBX_CMD(AoE, aoe, tagEcatDescAoEInitCmd, true)
RAVN_LOADER_MBX_CMD(SoE, soe, tagEcatDescSoEInitCmd, true)
#undef RAVN_LOADER_MBX_CMD

void command_start(void* user) {
  Context* c = ctx(user);
  c->command = EcatCommandCreate();
  if (c->command == nullptr) return fail(c, ECAT_E_OUTOFMEMORY);
  c->command->error = &c->master->error;
}

void init_cmd_end(void* user, tagEcatDescInitCmd* desc) {
  Context* c = ctx(user);
  tagEcatCommand* command = c->command;
  c->command = nullptr;
  if (command == nullptr) return;
  EcatCommandInitSetParams(command, desc);
  bool added = false;
  if (EcatCommandInitVerifyParams(command) != 0)
    added = c->slave != nullptr ? EcatCommandContainerAddCmd(c->slave->initCommands, command) != 0
                                : EcatMasterAddCmd(c->master, command) != 0;
  if (!added) EcatCommandDestroy(command);
}

void hot_connect_start(void* user) {
  Context* c = ctx(user);
  c->group = EcatSlaveHotConnectGroupCreate();
  if (c->group == nullptr) fail(c, ECAT_E_OUTOFMEMORY);
}

void hot_connect_end(void* user, tagEcatDescHotConnect* desc) {
  Context* c = ctx(user);
  tagEcatHotConnectGroup* group = c->group;
  c->group = nullptr;
  if (group == nullptr) return;
  if (c->slave == nullptr || ECAT_FAILED(EcatSlaveHotConnectGroupSetMembersCnt(group, desc->GroupMemberCnt)))
    return EcatSlaveHotConnectGroupDestroy(group);
  EcatSlaveHotConnectGroupDestroy(c->slave->hotConnectGroup);
  c->slave->hotConnectGroup = group;
}

void identify_cmd_end(void* user, tagEcatDescInitCmd* desc) {
  Context* c = ctx(user);
  tagEcatCommand* command = c->command;
  c->command = nullptr;
  if (command == nullptr) return;
  if (desc->TransitionCount >= ECAT_XML_MAX_TRANSITIONS) {
    // No room for the identification transition: the command cannot run.
    EcatLoaderSetError(c->master, kWarning, kNoLevel, "Parsing warning: invalid structure '%s' = %s (code %d).",
                       "IdentifyCmd/Transition", "II", static_cast<int>(ECAT_XML_ISSUE_STRUCTURE));
    return EcatCommandDestroy(command);
  }
  desc->Transitions[desc->TransitionCount++] = {kIdentifyTransition, 0};
  desc->Presence |= ECAT_DESC_INITCMD_TRANSITION;
  EcatCommandInitSetParams(command, desc);
  if (EcatCommandInitVerifyParams(command) == 0 || c->group == nullptr ||
      ECAT_FAILED(EcatSlaveHotConnectGroupAddIdentifyCmd(c->group, command)))
    EcatCommandDestroy(command);
}

void cyclic_end(void* user, tagEcatDescCyclic* desc) {
  tagEcatMaster* master = ctx(user)->master;
  if ((desc->Presence & ECAT_DESC_CYCLIC_CYCLETIME) != 0) master->configuredCycleTimeUs = desc->CycleTime;
  ++master->cyclicElementCount;
}

void frame_start(void* user) {
  Context* c = ctx(user);
  c->frame = EcatFrameCreate(ECAT_COMMAND_CONTAINER_OWNS);
  if (c->frame == nullptr) return fail(c, ECAT_E_OUTOFMEMORY);
  c->frame->cyclicOrdinal = c->master->cyclicElementCount;
  c->frame->frameOrdinal = c->master->frameCount;
  c->frame->error = &c->master->error;
}

void frame_end(void* user, tagEcatDescFrame* desc) {
  Context* c = ctx(user);
  tagEcatFrame* frame = c->frame;
  c->frame = nullptr;
  if (frame == nullptr) return;
  if ((desc->Presence & ECAT_DESC_FRAME_TYPE) != 0) frame->type = desc->Type;
  if ((desc->Presence & ECAT_DESC_FRAME_CYCLETIMEFACTOR) != 0) frame->task = desc->CycleTimeFactor;
  if ((desc->Presence & ECAT_DESC_FRAME_CYCLETIMESHIFTFACTOR) != 0) frame->shift = desc->CycleTimeShiftFactor;
  frame->presence |= desc->Presence & (ECAT_FRAME_TYPE | ECAT_FRAME_TASK | ECAT_FRAME_SHIFT);
  if (EcatMasterAddFrame(c->master, frame) == 0) EcatFrameDestroy(frame);
}

void cyclic_cmd_start(void* user) {
  Context* c = ctx(user);
  c->cyclicCommand = EcatCommandCyclicCreate();
  if (c->cyclicCommand == nullptr) return fail(c, ECAT_E_OUTOFMEMORY);
  c->cyclicCommand->error = &c->master->error;
}

bool writes(uint8_t cmd) {
  return cmd == ECAT_CMD_APWR || cmd == ECAT_CMD_FPWR || cmd == ECAT_CMD_BWR || cmd == ECAT_CMD_LWR;
}

void cyclic_cmd_end(void* user, tagEcatDescCyclicCmd* desc) {
  Context* c = ctx(user);
  tagEcatCommand* command = c->cyclicCommand;
  c->cyclicCommand = nullptr;
  if (command == nullptr) return;
  EcatCommandCyclicSetParams(command, desc);
  if (EcatCommandCyclicVerifyParams(command) == 0 || c->frame == nullptr) return EcatCommandDestroy(command);
  command->framePosition = c->frame->frameOrdinal;
  tagEcatCommandContainer* container = c->frame->container;
  // The main list first: a command it refuses is never listed.
  if (EcatCommandContainerAddCmd(container, command) == 0) return EcatCommandDestroy(command);
  const uint8_t listed = writes(command->u.cyclic.cmd) ? EcatCommandContainerAddCmdWrite(container, command)
                                                       : EcatCommandContainerAddCmdRead(container, command);
  if (listed == 0) fail(c, ECAT_E_OUTOFMEMORY);
}

// An image the master cannot hold fails the load: loaded without it, the
// cycle would drop every byte of process data.
void process_image_end(void* user, tagEcatDescProcessImage* desc) {
  Context* c = ctx(user);
  const tagEcatMasterPiSizes sizes{desc->InputsByteSize, desc->OutputsByteSize,
                                   desc->Presence & (ECAT_PI_GIVEN_INPUTS | ECAT_PI_GIVEN_OUTPUTS)};
  if (EcatMasterCreateProcessImage(c->master, &sizes) != 0) return;
  const uint32_t in = ravn::pi::covering_bytes(sizes.flags & ECAT_PI_GIVEN_INPUTS ? sizes.inputBytes : 0,
                                               c->master->inputVariables);
  const uint32_t out = ravn::pi::covering_bytes(sizes.flags & ECAT_PI_GIVEN_OUTPUTS ? sizes.outputBytes : 0,
                                                c->master->outputVariables);
  if (in <= ECAT_PI_MAX_SIZE && out <= ECAT_PI_MAX_SIZE) return fail(c, ECAT_E_OUTOFMEMORY);
  EcatLoaderSetError(c->master, kError, kNoLevel,
                     "Process frame max too big > 8 * 1024, input size:%d, output size: %d",
                     static_cast<int>(std::min<uint32_t>(in, INT32_MAX)),
                     static_cast<int>(std::min<uint32_t>(out, INT32_MAX)));
  fail(c, ECAT_E_PI_REGION_OUTSIDE);
}

void inputs_start(void* user) { ctx(user)->direction = kDirectionInputs; }
void outputs_start(void* user) { ctx(user)->direction = 2; }
void direction_end(void* user) { ctx(user)->direction = kDirectionNone; }

void variable_end(void* user, tagEcatDescVariable* desc) {
  Context* c = ctx(user);
  if (c->direction == kDirectionNone) return;
  tagEcatVariable* variable = EcatVariableCreate(desc);
  if (variable == nullptr) return fail(c, ECAT_E_OUTOFMEMORY);
  if (ECAT_FAILED(EcatMasterAddVariable(c->master, variable, static_cast<int32_t>(c->direction))))
    EcatVariableDestroy(variable);
}

void mapping_outputs_end(void* user, tagEcatDescVariable* desc) {
  if (ctx(user)->direction == kDirectionInputs) desc->Presence |= ECAT_DESC_VAR_MAPPED;
}

void copy_info_end(void* user, tagEcatDescCopyInfo* desc) { EcatS2SAddCopyInfoItem(ctx(user)->master, desc); }

bool given(const char* text) { return text != nullptr && text[0] != '\0'; }

void user_end(void* user, tagEcatDescUser* desc) {
  Context* c = ctx(user);
  // The reader marks a Password as both a name and roles: test the texts.
  // A missing name or password is the file's fault; only a failed
  // allocation is one of memory.
  if (!given(desc->Name) || !given(desc->Password)) {
    EcatLoaderSetError(c->master, kWarning, kNoLevel, "Parsing warning: user data contains empty string.");
    return fail(c, ECAT_E_XML_INVALID);
  }
  tagEcatUser* account = EcatUserCreate(desc);
  if (account == nullptr) return fail(c, ECAT_E_OUTOFMEMORY);
  if (EcatMasterAddUser(c->master, account) == 0) EcatUserDestroy(account);
}

tagEcatXmlParser* make_reader(Context* c) {
  tagEcatXmlParser* p = EcatXmlParserCreate(nullptr);
  if (p == nullptr) return nullptr;
  c->reader = p;
  EcatXmlSetUserData(p, c);
  EcatXmlSetMasterHandlers(p, nullptr, master_end);
  EcatXmlSetSlaveHandlers(p, slave_start, slave_end);
  EcatXmlSetProcessDataHandlers(p, nullptr, process_data_end);
  EcatXmlSetSyncMgrSettingsHandlers(p, sm_start, sm_end);
  EcatXmlSetRxTxPdoHandlers(p, nullptr, pdo_end);
  EcatXmlSetMailboxHandlers(p, mailbox_start, mailbox_end);
  EcatXmlSetCoEInitCmdHandlers(p, coe_start, coe_end);
  EcatXmlSetEoEInitCmdHandlers(p, eoe_start, eoe_end);
  EcatXmlSetAoEInitCmdHandlers(p, aoe_start, aoe_end);
  EcatXmlSetSoEInitCmdHandlers(p, soe_start, soe_end);
  EcatXmlSetInitCmdHandlers(p, command_start, init_cmd_end);
  EcatXmlSetHotConnectHandlers(p, hot_connect_start, hot_connect_end);
  EcatXmlSetIdentifyCmdHandlers(p, command_start, identify_cmd_end);
  EcatXmlSetCyclicHandlers(p, nullptr, cyclic_end);
  EcatXmlSetFrameHandlers(p, frame_start, frame_end);
  EcatXmlSetCyclicCmdHandlers(p, cyclic_cmd_start, cyclic_cmd_end);
  EcatXmlSetProcessImageHandlers(p, nullptr, process_image_end);
  EcatXmlSetInputsHandlers(p, inputs_start, direction_end);
  EcatXmlSetOutputsHandlers(p, outputs_start, direction_end);
  EcatXmlSetVariableHandlers(p, nullptr, variable_end);
  EcatXmlSetMappingOutputsHandlers(p, nullptr, mapping_outputs_end);
  EcatXmlSetCopyInfoHandlers(p, nullptr, copy_info_end);
  EcatXmlSetUserHandlers(p, nullptr, user_end);
  EcatXmlSetUnknownElementHandlers(p, unknown_start, unknown_end);
  EcatXmlSetCRCHandler(p, crc);
  EcatXmlSetErrorHandler(p, warn_issue);
  EcatXmlSetUnknownCharacterDataHandler(p, unknown_text);
  return p;
}

void cache_warning(tagEcatMaster* master) {
  EcatLoaderSetError(master, kWarning, kNoLevel, "Parsing warning: error while caching master configuration.");
}

// Whether one direction of a cyclic command lies inside its image; writes
// the error naming the command when not.
bool inside(tagEcatMaster* master, const tagEcatFrame* frame, uint32_t index, const tagEcatCyclicCommandPart& c,
            bool input) {
  const uint32_t offset = input ? c.inputOffset : c.outputOffset;
  const uint32_t size = input ? master->processImage.inputSize : master->processImage.outputSize;
  if (uint64_t{offset} + c.dataLength <= size) return true;
  const bool named = (c.presence & ECAT_CYCCMD_COMMENT) != 0 && c.comment != nullptr;
  EcatLoaderSetError(master, kError, kNoLevel,
                     "Cyclic command %u of frame %u (%s): %s offset %u and length %u lie outside the %s image of "
                     "%u bytes.",
                     index, static_cast<unsigned>(frame->frameOrdinal), named ? c.comment : "no comment",
                     input ? "input" : "output", offset, c.dataLength, input ? "input" : "output", size);
  return false;
}

// The cyclic commands' data against the image: a command reading or writing
// past it would drop its data every cycle. Runs once the document is whole,
// as the ENI lists the frames before the image.
bool cyclic_data_inside_image(tagEcatMaster* master) {
  for (uint16_t f = 0; f < master->frameCount; ++f) {
    const tagEcatFrame* frame = master->frames[f];
    if (frame == nullptr || frame->container == nullptr) continue;
    for (uint16_t i = 0; i < frame->container->count; ++i) {
      const tagEcatCommand* command = frame->container->commands[i];
      if (command == nullptr || command->kind != ECAT_COMMAND_KIND_CYCLIC) continue;
      const tagEcatCyclicCommandPart& c = command->u.cyclic;
      if ((c.presence & ECAT_CYCCMD_INPUTOFFS) != 0 && !inside(master, frame, i, c, true)) return false;
      if ((c.presence & ECAT_CYCCMD_OUTPUTOFFS) != 0 && !inside(master, frame, i, c, false)) return false;
    }
  }
  return true;
}

// Ends the document in progress: the reader closes what is open (its end
// handlers run) and is freed with the context. 0 for a complete document;
// a document that ends inside an element is incomplete (0x8006), one whose
// cyclic data leaves the image is refused (0x850A).
EcatResult finish(tagEcatMaster* master) {
  auto* reader = static_cast<tagEcatXmlParser*>(master->configCache);
  // Expat may still hold the last token of the pieces fed so far: the final
  // call hands it over. A cut document shows in the level below.
  if (reader != nullptr) EcatXmlParse(reader, "", 0, 1);
  const bool incomplete = reader != nullptr && EcatXmlParserGetLevel(reader) > 0;
  uint32_t line = 0, column = 0;
  if (reader != nullptr) {
    line = EcatXmlGetCurrentLineNumber(reader);
    column = EcatXmlGetCurrentColumnNumber(reader);
  }
  ravn::loader_drop_cache(master);
  if (incomplete) {
    raise(master, ECAT_EVENT_LOADER_ERROR, line, column);
    return kParseFailed;
  }
  if (!cyclic_data_inside_image(master)) {
    raise(master, ECAT_EVENT_LOADER_ERROR, 0, 0);
    return ECAT_E_PI_REGION_OUTSIDE;
  }
  raise(master, ECAT_EVENT_LOADER_DONE, 0, 0);
  return ECAT_S_OK;
}

// The cache as a file load keeps it: opened once for the whole file. A
// document that starts with the file writes over the old cache from its
// start instead of emptying it first, and the old rest is cut when the file
// is done; after the document's first piece, each chunk read from the file is
// written in one go before its pieces are fed, and a piece's own append then
// only accounts for its bytes; a load that stops inside a chunk cuts the
// cache back to the pieces it took. The cache and its warnings are those of
// one append per piece after a truncation, at the cost of a few writes
// instead of one per piece, and without giving the file's pages back to the
// system only to take them again.
struct HeldCache {
  std::FILE* file = nullptr;
  bool tried = false;
  bool rewriting = false;  // writing over the old cache, whose rest is cut at the end
  bool known_source = false;
  struct stat source {};  // the file being loaded
  // The chunk written ahead of its pieces.
  bool ahead = false;
  off_t base = 0;         // where it starts in the cache
  uint32_t written = 0;   // its bytes that reached the file
  uint32_t taken = 0;     // its bytes whose pieces were appended since

  ~HeldCache() {
    if (file != nullptr) std::fclose(file);
  }
  // The open cache, or null when it cannot be held (each piece then opens it).
  std::FILE* get(const char* path) {
    if (!tried) {
      tried = true;
      hold(open_private(path, Open::Append));
    }
    return file;
  }
  // Step 4 of the document's first piece: false when the cache must be
  // truncated instead, also when it is the very file being loaded, which
  // a truncation empties under the reading.
  bool rewrite(const char* path) {
    if (tried || !known_source) return false;
    std::FILE* f = open_private(path, Open::Rewrite);
    struct stat st {};
    if (f == nullptr || ::fstat(::fileno(f), &st) != 0 ||
        (st.st_dev == source.st_dev && st.st_ino == source.st_ino)) {
      if (f != nullptr) std::fclose(f);
      return false;
    }
    tried = true;
    rewriting = true;
    hold(f);
    return true;
  }
  // Writes a chunk before its pieces are fed. Without a held cache nothing
  // is written: the pieces then append (and warn) one by one.
  void write_ahead(const char* data, uint32_t length) {
    if (file == nullptr || length == 0) return;
    struct stat st {};
    const off_t at = rewriting ? ::lseek(::fileno(file), 0, SEEK_CUR)
                               : (::fstat(::fileno(file), &st) == 0 ? st.st_size : -1);
    if (at < 0) return;
    ahead = true;
    base = at;
    taken = 0;
    written = static_cast<uint32_t>(std::fwrite(data, 1, length, file));
  }
  // A piece's append: true when the chunk ahead already took care of it,
  // with the caching warning when it was cut short there.
  bool appended_ahead(tagEcatMaster* master, uint32_t length) {
    if (!ahead) return false;
    const uint32_t start = taken;
    taken += length;
    if (start >= written) return false;  // beyond what was written: append it now
    if (start + length > written) cache_warning(master);
    return true;
  }
  // Ends the chunk: what was written ahead of pieces never fed goes again.
  void end_chunk(tagEcatMaster* master) {
    if (!ahead) return;
    ahead = false;
    if (taken >= written) return;
    const off_t end = base + static_cast<off_t>(taken);
    const int fd = ::fileno(file);
    if (::ftruncate(fd, end) != 0 || (rewriting && ::lseek(fd, end, SEEK_SET) != end)) cache_warning(master);
  }
  // Closing can still report a failed write, or an old rest that stayed.
  bool close() {
    if (file == nullptr) return true;
    bool ok = true;
    if (rewriting) {
      const off_t end = ::lseek(::fileno(file), 0, SEEK_CUR);
      ok = end >= 0 && ::ftruncate(::fileno(file), end) == 0;
    }
    ok = std::fclose(file) == 0 && ok;
    file = nullptr;
    return ok;
  }

 private:
  void hold(std::FILE* f) {
    file = f;
    if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
  }
};

// Step 8: the piece appended to the cache, the caching warning when it cannot
// be written whole.
void append_to_cache(tagEcatMaster* master, const char* path, const char* data, uint32_t length, HeldCache* held) {
  if (path[0] != '\0' && held != nullptr) {
    if (held->appended_ahead(master, length)) return;
    if (std::FILE* cache = held->get(path)) {
      const size_t written = length > 0 ? std::fwrite(data, 1, length, cache) : 0;
      if (written != length) cache_warning(master);
      return;
    }
  }
  std::FILE* cache = path[0] != '\0' ? open_private(path, Open::Append) : nullptr;
  if (cache == nullptr) {
    cache_warning(master);
  } else {
    const size_t written = length > 0 ? std::fwrite(data, 1, length, cache) : 0;
    if (std::fclose(cache) != 0 || written != length) cache_warning(master);
  }
}

EcatResult load_piece(tagEcatMaster* master, const char* data, uint32_t length, uint8_t final, HeldCache* held) {
  if (length == 0 && final != 0) return finish(master);
  char path[kPathRoom] = "";
  if (master->DefaultFolder[0] != '\0' && !file_path(master, ECAT_LOADER_CONFIG_FILE, path)) return kPathTooLong;
  auto* reader = static_cast<tagEcatXmlParser*>(master->configCache);
  if (reader == nullptr) {
    auto* context = static_cast<Context*>(EcatMalloc(sizeof(Context)));
    if (context == nullptr) return ECAT_E_OUTOFMEMORY;
    *context = Context{};
    context->master = master;
    reader = make_reader(context);
    if (reader == nullptr) {
      EcatFree(context);
      return ECAT_E_OUTOFMEMORY;
    }
    master->configCache = reader;
    master->cyclicElementCount = 0;
    if (path[0] != '\0' && (held == nullptr || !held->rewrite(path)))
      if (std::FILE* f = open_private(path, Open::Truncate)) std::fclose(f);
  }
  EcatXmlResetErrorCodeInternal(reader);
  EcatResult result = ECAT_S_OK;
  const bool accepted = EcatXmlParse(reader, data, length, final) != 0;
  if (!accepted) {
    const uint32_t line = EcatXmlGetCurrentLineNumber(reader);
    const uint32_t column = EcatXmlGetCurrentColumnNumber(reader);
    EcatLoaderSetError(master, kError, kNoLevel, "Parser Error: %s (line %d, column %d).",
                       EcatXmlGetErrorString(EcatXmlGetErrorCode(reader)), static_cast<int>(line),
                       static_cast<int>(column));
    raise(master, ECAT_EVENT_LOADER_ERROR, line, column);
    result = kParseFailed;
  }
  uint32_t internal = 0, line = 0, column = 0;
  EcatXmlGetErrorCodeInternal(reader, &internal, &line, &column);
  const bool handlerFailed = (internal & 0x8000u) != 0;
  if (handlerFailed) {
    result = internal;
    EcatLoaderSetError(master, kError, kNoLevel, "An error occurred while parsing ENI: %X (line %d, column %d).",
                       internal, static_cast<int>(line), static_cast<int>(column));
    raise(master, ECAT_EVENT_LOADER_ERROR, line, column);
  }
  append_to_cache(master, path, data, length, held);
  if (final != 0 || !accepted || handlerFailed) {
    if (final != 0 && accepted && !handlerFailed) return finish(master);
    ravn::loader_drop_cache(master);
  }
  return result;
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatLoaderLoadFromString(tagEcatMaster* master, const char* data, uint32_t length,
                                                uint8_t final) {
  if (master == nullptr || (data == nullptr && length != 0)) return ECAT_E_INVALIDPOINTER;
  return load_piece(master, data, length, final, nullptr);
}

RAVN_EXPORT EcatResult EcatLoaderLoadFromFile(tagEcatMaster* master, const char* path) {
  if (master == nullptr || path == nullptr) return ECAT_E_INVALIDPOINTER;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return kOpenFailed;
  auto* chunk = static_cast<char*>(EcatMalloc(kChunkPieces * ECAT_LOADER_FILE_PIECE));
  if (chunk == nullptr) {
    std::fclose(f);
    return ECAT_E_OUTOFMEMORY;
  }
  EcatResult r = ECAT_S_OK;
  HeldCache held;
  held.known_source = ::fstat(::fileno(f), &held.source) == 0;
  // The first piece alone: it truncates the cache, which may be this very file.
  size_t wanted = ECAT_LOADER_FILE_PIECE;
  for (;;) {
    const size_t n = std::fread(chunk, 1, wanted, f);
    if (wanted > ECAT_LOADER_FILE_PIECE) held.write_ahead(chunk, static_cast<uint32_t>(n));
    for (size_t at = 0; at < n && !ECAT_FAILED(r); at += ECAT_LOADER_FILE_PIECE)
      r = load_piece(master, chunk + at, static_cast<uint32_t>(std::min<size_t>(n - at, ECAT_LOADER_FILE_PIECE)), 0,
                     &held);
    held.end_chunk(master);
    if (ECAT_FAILED(r)) break;
    if (std::ferror(f)) {
      // Only what was read was fed; the document is given up.
      ravn::loader_drop_cache(master);
      r = kReadFailed;
      break;
    }
    if (n < wanted) {
      r = EcatLoaderLoadFromString(master, nullptr, 0, 1);
      break;
    }
    wanted = kChunkPieces * ECAT_LOADER_FILE_PIECE;
  }
  if (!held.close()) cache_warning(master);
  EcatFree(chunk);
  std::fclose(f);
  return r;
}

}  // extern "C"
