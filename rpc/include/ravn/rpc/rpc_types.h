/* Values, value ids and exported helpers of the master RPC protocol, as C
 * callers see them. C callers pass _ECAT_VALUE pointers through varargs, so
 * the layouts below are part of the interface. */
#ifndef RAVN_RPC_RPC_TYPES_H
#define RAVN_RPC_RPC_TYPES_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#include "ravn/rpc/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result of the master's functions; guarded the way the card master's own
 * header guards it, so the card library can include both. */
typedef uint32_t EcatResult;
#ifndef ECAT_S_OK
#define ECAT_S_OK ((EcatResult)0x0000u)
#endif
#ifndef ECAT_E_OUTOFMEMORY
#define ECAT_E_OUTOFMEMORY ((EcatResult)0x8001u)
#endif
#ifndef ECAT_E_INVALIDARG
#define ECAT_E_INVALIDARG ((EcatResult)0x8002u)
#endif
#ifndef ECAT_E_FAIL
#define ECAT_E_FAIL ((EcatResult)0x8003u)
#endif

/* Value types: the code in the low 8 bits, local flags above. */
typedef enum _ECAT_VALUE_TYPE {
  EVT_EMPTY = 0,
  EVT_INT = 1,
  EVT_UINT = 2,
  EVT_HANDLE = 3, /* a 32-bit object index of the server, never a pointer */
  EVT_STR = 17,
  EVT_WSTR = 18,
  EVT_BLOB = 19,
  EVT_WBLOB = 20,
  EVT_DWBLOB = 21,
  EVT_BLOB64 = 22
} _ECAT_VALUE_TYPE;

#define EVT_TYPE_MASK 0x000000FFu
/* An output array the callee may replace by a larger buffer. */
#define EVT_FLAG_REPLACEABLE 0x00000100u
/* The array's buffer belongs to the value; freed with EcatRPCFree. */
#define EVT_FLAG_OWNED 0x00001000u
/* Local bits never sent: the type goes on the wire ANDed with this. */
#define EVT_WIRE_MASK 0xFFFF0FFFu

/* Direction of a value. */
#define EVT_IOT_IN 1u
#define EVT_IOT_OUT 2u
#define EVT_IOT_INOUT 3u

/* Fixed value ids of a command's value set. */
typedef enum EcatRPCValueId {
  EcatRPCValueName = 0,        /* STR, the command's text name */
  EcatRPCValueCmdId = 1,       /* UINT */
  EcatRPCValueCmdType = 2,     /* UINT, 1 = request */
  EcatRPCValueRetValue = 3,    /* INT */
  EcatRPCValueErrorValue = 4,
  EcatRPCValueCustom = 5,      /* custom parameter n has id 5 + n */
  EcatRPCValueExecTimeout = 0x7FFFFFFF /* UINT, milliseconds, requests only */
} EcatRPCValueId;

/* Return value a command carries when it could not be carried out locally. */
#define ECAT_RPC_FAILED_MARK 0xFFFFFFFEu

typedef struct _ECAT_VALUE {
  uint32_t type;
  uint32_t iot;
  union {
    uint32_t value;   /* INT, UINT, HANDLE */
    char* str;        /* STR */
    char16_t* wstr;   /* WSTR */
    struct {
      uint32_t length;   /* bytes */
      uint32_t capacity; /* bytes */
      void* data;
    } array;          /* BLOB, WBLOB, DWBLOB, BLOB64 */
  };
} _ECAT_VALUE;

typedef struct _ECAT_VALUE_EX {
  uint32_t id;
  _ECAT_VALUE value;
} _ECAT_VALUE_EX;

/* A plain byte range from which a shared buffer is built by copying. */
typedef struct _EVT_BLOB {
  uint32_t size;
  uint8_t* data;
} _EVT_BLOB;

/* Every buffer a value owns is allocated and freed through these, so either
 * side of the library boundary can free what the other allocated. */
RAVN_RPC_EXPORT void* EcatRPCMalloc(int size);
RAVN_RPC_EXPORT void EcatRPCFree(void* p);
RAVN_RPC_EXPORT void* EcatRPCRealloc(void* p, int size);

/* Priority of the master server's thread; below 0 leaves the default. */
RAVN_RPC_EXPORT void EcatRpcSetThreadPriority(int priority);
RAVN_RPC_EXPORT int EcatRpcGetThreadPriority(void);

/* Last failing socket call of the framework: its error number and the text
 * of the last close or create report. */
#define FCS_ERROR_TEXT_SIZE 1024
extern RAVN_RPC_EXPORT uint32_t socketerror;
extern RAVN_RPC_EXPORT char szError[FCS_ERROR_TEXT_SIZE];

struct sockaddr;
/* "a.b.c.d:port" (or "<unknown>:port") into szAddr, at most size bytes with
 * the terminator; returns szAddr. */
RAVN_RPC_EXPORT char* FCSAddrToString(const struct sockaddr* addr, int addrlen, char* szAddr, unsigned size);
RAVN_RPC_EXPORT char* FCSGetSockName(int sock, char* szAddr, unsigned size);
RAVN_RPC_EXPORT char* FCSGetPeerName(int sock, char* szAddr, unsigned size);

#ifdef __cplusplus
}
#endif

#endif /* RAVN_RPC_RPC_TYPES_H */
