/* Every callback id and module id of the card library, in one place.
 *
 * A callback id is group << 16 | index (group 0..31, index 0..31). The module
 * that owns an id registers it on an object; other modules attach handlers;
 * whoever owns the event raises it. Handlers of one id all share one
 * signature: the C++ part below fixes it per id, so a raise or an attach with
 * the wrong arguments does not compile. Modules wire themselves only through
 * these names; the numbers never appear anywhere else. */
#ifndef RAVN_MASTER_IDS_H
#define RAVN_MASTER_IDS_H

#include <stdint.h>

#include "ravn/master/result.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t EcatCallbackId;
typedef uint32_t EcatModuleId;

#define ECAT_CALLBACK_ID(group, index) ((EcatCallbackId)(((uint32_t)(group) << 16) | (uint32_t)(index)))
#define ECAT_CALLBACK_GROUP(id) ((uint32_t)(id) >> 16)
#define ECAT_CALLBACK_INDEX(id) ((uint32_t)(id) & 0xFFFFu)
#define ECAT_CALLBACK_MAX_GROUPS 32u
#define ECAT_CALLBACK_MAX_INDEXES 32u

/* Groups and their owners. Groups 0 and 7 are unused. */
enum EcatCallbackGroup {
  ECAT_CB_GROUP_CREATOR = 1,        /* creator life cycle (master creator)      */
  ECAT_CB_GROUP_INI = 2,            /* INI provider                             */
  ECAT_CB_GROUP_MASTER = 3,         /* master object life cycle                 */
  ECAT_CB_GROUP_THREADS = 4,        /* master threads                           */
  ECAT_CB_GROUP_SRB = 5,            /* SRB resources                            */
  ECAT_CB_GROUP_EVENTS = 6,         /* event handler module                     */
  ECAT_CB_GROUP_SYNC_QUEUE = 8,     /* sync queue                               */
  ECAT_CB_GROUP_EXT_DRIVER = 9,     /* external driver                          */
  ECAT_CB_GROUP_OBJECT_STORAGE = 10 /* object storage                           */
};

enum EcatCallbackIdValue {
  /* creator object; registered by the master creator */
  ECAT_CB_CREATOR_INIT_1 = 0x10001,        /* after the modules are attached; nobody attaches */
  ECAT_CB_CREATOR_INIT_2 = 0x10002,        /* right after INIT_1; nobody attaches */
  ECAT_CB_CREATOR_START = 0x10003,         /* process-wide module start */
  ECAT_CB_CREATOR_MASTER_CREATE = 0x10004, /* per-master creation (master object) */
  ECAT_CB_CREATOR_STOP = 0x10005,          /* process-wide module teardown */
  ECAT_CB_CREATOR_PROBE = 0x10007,         /* the creator's own handler writes 1 into the byte */

  /* master object; registered by the INI provider */
  ECAT_CB_INI_BIND = 0x20000,     /* before the master's section is parsed: bind keys via INI_ATTACH */
  ECAT_CB_INI_PARSED = 0x20001,   /* after the parse: take the values */
  ECAT_CB_INI_DEFAULTS = 0x20002, /* provider: write the default parameters into a record */
  ECAT_CB_INI_ATTACH = 0x20003,   /* service: bind (section or none, key, type, destination, size) */
  ECAT_CB_INI_PARSE = 0x20004,    /* service: raise INI_BIND, parse the source, raise INI_PARSED */

  /* master object; registered by the master object */
  ECAT_CB_MASTER_CREATED_1 = 0x30001, /* nobody attaches */
  ECAT_CB_MASTER_CREATED_2 = 0x30002, /* nobody attaches */
  ECAT_CB_MASTER_CONFIGURE = 0x30003, /* modules attach their INI-time handlers */
  ECAT_CB_MASTER_DESTROYING = 0x30004, /* nobody attaches */
  ECAT_CB_MASTER_DESTROY = 0x30005,   /* per-master teardown of every module */

  /* master object; registered by the master threads module */
  ECAT_CB_THREAD_PRIORITY = 0x40000, /* (class, out u16) */
  ECAT_CB_THREAD_STACK = 0x40001,    /* (class, out u32) */
  ECAT_CB_THREAD_CPU = 0x40002,      /* (class, out u32) */

  /* master object; registered by the SRB module */
  ECAT_CB_SRB_BIND = 0x50000,    /* bind an exclusive resource to the master */
  ECAT_CB_SRB_RELEASE = 0x50001, /* release it */

  /* master object; registered by the event handler module */
  ECAT_CB_EH_HANDLER_CREATE = 0x60000,
  ECAT_CB_EH_ADD_FILTER = 0x60001,
  ECAT_CB_EH_SET_CAPACITY = 0x60002,
  ECAT_CB_EH_ATTACH = 0x60003,
  ECAT_CB_EH_GET_STATUS = 0x60004,
  ECAT_CB_EH_RAISE_EVENT = 0x60005, /* the event raise of the engine, mailbox and loader code */
  ECAT_CB_EH_GET_LAST_EVENT = 0x60006,
  ECAT_CB_EH_DETACH = 0x60007,
  ECAT_CB_EH_HANDLER_DESTROY = 0x60008,
  ECAT_CB_EH_PROVIDER_CREATE = 0x60009,
  ECAT_CB_EH_PROVIDER_DESTROY = 0x6000A,
  ECAT_CB_EH_PROVIDER_GENERATE = 0x6000B,

  /* master object; registered by the sync queue module */
  ECAT_CB_SQ_CREATE = 0x80000,
  ECAT_CB_SQ_DESTROY = 0x80001,
  ECAT_CB_SQ_WAIT_RUN = 0x80002,
  ECAT_CB_SQ_SET_RESULT = 0x80003,
  ECAT_CB_SQ_TAKE_ITEM = 0x80004,
  ECAT_CB_SQ_RETURN_ITEM = 0x80005,
  ECAT_CB_SQ_POST_ITEM = 0x80006,
  ECAT_CB_SQ_ITEM_ARG = 0x80007,

  /* master object; registered by the external driver module */
  ECAT_CB_EXTDRV_INIT = 0x90000,
  ECAT_CB_EXTDRV_FREE = 0x90001,
  ECAT_CB_EXTDRV_START = 0x90002,
  ECAT_CB_EXTDRV_STOP = 0x90003,

  /* creator and master objects; registered by the object storage */
  ECAT_CB_STORAGE_ADD = 0xA0000,
  ECAT_CB_STORAGE_REMOVE = 0xA0001,
  ECAT_CB_STORAGE_FIND_OWNER = 0xA0002,
  ECAT_CB_STORAGE_REMOVE_ALL = 0xA0003
};

/* Keys of an object's module-data map. The other modules keep their
 * per-master records only as handler contexts. */
enum EcatModuleIdValue {
  ECAT_MODULE_CREATOR = 1,      /* tagEcatMasterCreator, creator object */
  ECAT_MODULE_INI_PROVIDER = 2, /* tagEcatIniProvider, master object */
  ECAT_MODULE_MASTER = 3,       /* tagEcatMaster, master object */
  ECAT_MODULE_THREADS = 4,      /* master-threads parameter record, master object */
  ECAT_MODULE_EXT_DRIVER = 9,   /* external-driver record, master object */
  ECAT_MODULE_API = 10          /* the card API's record (driver-file slots), master object */
};

/* Thread classes of the THREAD_* queries. */
enum EcatThreadClass { ECAT_THREAD_CLASS_LOW = 0, ECAT_THREAD_CLASS_NORMAL = 1, ECAT_THREAD_CLASS_RT = 2 };

/* Function and argument of a sync-queue item; runs in the waiting thread. */
typedef void (*EcatSyncQueueItemFn)(uint64_t argument);

#ifdef __cplusplus
}

#include <cstddef>
#include <utility>

struct tagEcatObject;
struct tagEcatIniParams;

namespace ravn {

/* Handler signature per id. The first argument is always the context given
 * at attach time. Handles that the framework passes but does not interpret
 * (sync queues, event handlers, providers, items) travel as void*. */
template <EcatCallbackId Id>
struct callback_sig; /* no definition: an id without a row here does not compile */

#define RAVN_CALLBACK_SIG(id, ...)                                  \
  template <>                                                       \
  struct callback_sig<id> {                                         \
    using type = EcatResult (*)(void* context __VA_OPT__(, ) __VA_ARGS__); \
  }

RAVN_CALLBACK_SIG(ECAT_CB_CREATOR_INIT_1);
RAVN_CALLBACK_SIG(ECAT_CB_CREATOR_INIT_2);
RAVN_CALLBACK_SIG(ECAT_CB_CREATOR_START);
RAVN_CALLBACK_SIG(ECAT_CB_CREATOR_MASTER_CREATE, tagEcatObject* master);
RAVN_CALLBACK_SIG(ECAT_CB_CREATOR_STOP);
RAVN_CALLBACK_SIG(ECAT_CB_CREATOR_PROBE, void* any, uint8_t* is_creator);

RAVN_CALLBACK_SIG(ECAT_CB_INI_BIND);
RAVN_CALLBACK_SIG(ECAT_CB_INI_PARSED);
RAVN_CALLBACK_SIG(ECAT_CB_INI_DEFAULTS, tagEcatIniParams* params);
/* section NULL = the master's own section; type is an EcatIniVarType */
RAVN_CALLBACK_SIG(ECAT_CB_INI_ATTACH, const char* section, const char* key, uint32_t type, void* destination,
                  uint32_t size);
RAVN_CALLBACK_SIG(ECAT_CB_INI_PARSE, const char* source);

RAVN_CALLBACK_SIG(ECAT_CB_MASTER_CREATED_1);
RAVN_CALLBACK_SIG(ECAT_CB_MASTER_CREATED_2);
RAVN_CALLBACK_SIG(ECAT_CB_MASTER_CONFIGURE);
RAVN_CALLBACK_SIG(ECAT_CB_MASTER_DESTROYING);
RAVN_CALLBACK_SIG(ECAT_CB_MASTER_DESTROY);

RAVN_CALLBACK_SIG(ECAT_CB_THREAD_PRIORITY, uint32_t thread_class, uint16_t* priority);
RAVN_CALLBACK_SIG(ECAT_CB_THREAD_STACK, uint32_t thread_class, uint32_t* stack_size);
RAVN_CALLBACK_SIG(ECAT_CB_THREAD_CPU, uint32_t thread_class, uint32_t* cpu);

RAVN_CALLBACK_SIG(ECAT_CB_SRB_BIND, const char* resource);
RAVN_CALLBACK_SIG(ECAT_CB_SRB_RELEASE, const char* resource);

RAVN_CALLBACK_SIG(ECAT_CB_EH_HANDLER_CREATE, void* sync_queue, void** handler);
RAVN_CALLBACK_SIG(ECAT_CB_EH_ADD_FILTER, void* handler, uint32_t code, uint32_t mask);
RAVN_CALLBACK_SIG(ECAT_CB_EH_SET_CAPACITY, void* handler, uint32_t count);
RAVN_CALLBACK_SIG(ECAT_CB_EH_ATTACH, void* handler);
RAVN_CALLBACK_SIG(ECAT_CB_EH_GET_STATUS, void* handler, uint32_t* flags, uint32_t* status);
RAVN_CALLBACK_SIG(ECAT_CB_EH_RAISE_EVENT, uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3);
/* event: the 16-byte event record {code, p1, p2, p3} */
RAVN_CALLBACK_SIG(ECAT_CB_EH_GET_LAST_EVENT, void* handler, void* event);
RAVN_CALLBACK_SIG(ECAT_CB_EH_DETACH, void* handler);
RAVN_CALLBACK_SIG(ECAT_CB_EH_HANDLER_DESTROY, void* handler);
RAVN_CALLBACK_SIG(ECAT_CB_EH_PROVIDER_CREATE, void** provider, uint32_t* source_id);
RAVN_CALLBACK_SIG(ECAT_CB_EH_PROVIDER_DESTROY, void* provider);
RAVN_CALLBACK_SIG(ECAT_CB_EH_PROVIDER_GENERATE, void* provider, uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3);

RAVN_CALLBACK_SIG(ECAT_CB_SQ_CREATE, uint32_t capacity, void** queue);
RAVN_CALLBACK_SIG(ECAT_CB_SQ_DESTROY, void* queue);
RAVN_CALLBACK_SIG(ECAT_CB_SQ_WAIT_RUN, void* queue, uint32_t timeout_ms, uint64_t* result);
RAVN_CALLBACK_SIG(ECAT_CB_SQ_SET_RESULT, void* queue, uint64_t value);
RAVN_CALLBACK_SIG(ECAT_CB_SQ_TAKE_ITEM, void* queue, EcatSyncQueueItemFn fn, uint64_t argument, void** item);
RAVN_CALLBACK_SIG(ECAT_CB_SQ_RETURN_ITEM, void* queue, void* item);
RAVN_CALLBACK_SIG(ECAT_CB_SQ_POST_ITEM, void* queue, void* item);
RAVN_CALLBACK_SIG(ECAT_CB_SQ_ITEM_ARG, void* item, uint64_t* argument);

RAVN_CALLBACK_SIG(ECAT_CB_EXTDRV_INIT, uint16_t slave_index);
RAVN_CALLBACK_SIG(ECAT_CB_EXTDRV_FREE);
RAVN_CALLBACK_SIG(ECAT_CB_EXTDRV_START, uint16_t slave_index);
RAVN_CALLBACK_SIG(ECAT_CB_EXTDRV_STOP, uint16_t slave_index);

/* kind: 0 master, 1 process-image variable, 2 sync queue, 3 event handler, 4 event provider */
RAVN_CALLBACK_SIG(ECAT_CB_STORAGE_ADD, void* key, uint32_t kind, void* owner);
RAVN_CALLBACK_SIG(ECAT_CB_STORAGE_REMOVE, void* key, uint32_t kind);
RAVN_CALLBACK_SIG(ECAT_CB_STORAGE_FIND_OWNER, void* key, uint32_t kind, void** owner);
RAVN_CALLBACK_SIG(ECAT_CB_STORAGE_REMOVE_ALL, void* owner, uint32_t kind);

#undef RAVN_CALLBACK_SIG

template <EcatCallbackId Id>
using callback_fn = typename callback_sig<Id>::type;

/* Every id of the system, for tables and tests. */
inline constexpr EcatCallbackId kAllCallbackIds[] = {
    ECAT_CB_CREATOR_INIT_1,    ECAT_CB_CREATOR_INIT_2,      ECAT_CB_CREATOR_START,
    ECAT_CB_CREATOR_MASTER_CREATE, ECAT_CB_CREATOR_STOP,    ECAT_CB_CREATOR_PROBE,
    ECAT_CB_INI_BIND,          ECAT_CB_INI_PARSED,          ECAT_CB_INI_DEFAULTS,
    ECAT_CB_INI_ATTACH,        ECAT_CB_INI_PARSE,           ECAT_CB_MASTER_CREATED_1,
    ECAT_CB_MASTER_CREATED_2,  ECAT_CB_MASTER_CONFIGURE,    ECAT_CB_MASTER_DESTROYING,
    ECAT_CB_MASTER_DESTROY,    ECAT_CB_THREAD_PRIORITY,     ECAT_CB_THREAD_STACK,
    ECAT_CB_THREAD_CPU,        ECAT_CB_SRB_BIND,            ECAT_CB_SRB_RELEASE,
    ECAT_CB_EH_HANDLER_CREATE, ECAT_CB_EH_ADD_FILTER,       ECAT_CB_EH_SET_CAPACITY,
    ECAT_CB_EH_ATTACH,         ECAT_CB_EH_GET_STATUS,       ECAT_CB_EH_RAISE_EVENT,
    ECAT_CB_EH_GET_LAST_EVENT, ECAT_CB_EH_DETACH,           ECAT_CB_EH_HANDLER_DESTROY,
    ECAT_CB_EH_PROVIDER_CREATE, ECAT_CB_EH_PROVIDER_DESTROY, ECAT_CB_EH_PROVIDER_GENERATE,
    ECAT_CB_SQ_CREATE,         ECAT_CB_SQ_DESTROY,          ECAT_CB_SQ_WAIT_RUN,
    ECAT_CB_SQ_SET_RESULT,     ECAT_CB_SQ_TAKE_ITEM,        ECAT_CB_SQ_RETURN_ITEM,
    ECAT_CB_SQ_POST_ITEM,      ECAT_CB_SQ_ITEM_ARG,         ECAT_CB_EXTDRV_INIT,
    ECAT_CB_EXTDRV_FREE,       ECAT_CB_EXTDRV_START,        ECAT_CB_EXTDRV_STOP,
    ECAT_CB_STORAGE_ADD,       ECAT_CB_STORAGE_REMOVE,      ECAT_CB_STORAGE_FIND_OWNER,
    ECAT_CB_STORAGE_REMOVE_ALL,
};

namespace ids_detail {
template <EcatCallbackId Id>
constexpr bool has_sig = requires { typename callback_sig<Id>::type; };
template <std::size_t... I>
constexpr bool all_have_sig(std::index_sequence<I...>) {
  return (has_sig<kAllCallbackIds[I]> && ...);
}
}  // namespace ids_detail

static_assert(ids_detail::all_have_sig(std::make_index_sequence<sizeof(kAllCallbackIds) / sizeof(kAllCallbackIds[0])>{}),
              "every listed callback id needs a handler signature");

}  // namespace ravn

#endif /* __cplusplus */

#endif
