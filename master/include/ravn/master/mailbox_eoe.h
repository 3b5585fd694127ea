/* Ethernet over EtherCAT: one engine per slave mailbox that lists EoE, the
 * switch the engines form inside the master, and the tunnel to the card's
 * virtual Ethernet device (embedded in the master record).
 *
 * Locks: the engines run in the mailbox task under ECAT_SLAVES_LOCK; the
 * transmit rings are filled and emptied under ECAT_EOE_LOCK as well, since
 * frames from the device arrive on the device's own thread (through
 * EcatMasterEoESend, which reads the MAC tables under ECAT_SLAVES_LOCK). */
#ifndef RAVN_MASTER_MAILBOX_EOE_H
#define RAVN_MASTER_MAILBOX_EOE_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;
struct tagEcatMailBox;
struct tagEcatCriticalSection;

#define ECAT_EOE_MAX_FRAME 1536u
#define ECAT_EOE_HEADER_SIZE 4u
#define ECAT_EOE_MAC_SIZE 6u
#define ECAT_EOE_MAC_TABLE_SIZE 256u
#define ECAT_EOE_RING_SIZE 64u /* one slot always stays free */
#define ECAT_EOE_FORWARD_SIZE 16u
#define ECAT_EOE_RETRY_COUNT 30u

/* Forwarding destinations other than a slave index. */
#define ECAT_EOE_DEST_NONE 0xFFFFu
#define ECAT_EOE_DEST_SWITCH 0xFFFEu
/* Slot kind of a relayed fragment (0-255: a whole frame, low nibble = type). */
#define ECAT_EOE_KIND_FRAGMENT 0x1000u
/* EoE types. */
#define ECAT_EOE_TYPE_FRAGMENT 0u
#define ECAT_EOE_TYPE_IP_REQUEST 2u
#define ECAT_EOE_TYPE_IP_RESPONSE 3u
/* Port answered for a MAC that a table does not hold. */
#define ECAT_EOE_NO_PORT 255u

/* One transmit slot, or the receive slot. The receive slot keeps its
 * expected offset (32-byte units) in fragmentNo. */
typedef struct tagEcatEoEFrame {
  uint16_t retry;
  uint16_t kind;
  uint16_t frameNo;
  uint16_t sent;
  uint16_t fragmentNo;
  uint16_t length; /* frame length, or telegram length for a relayed fragment */
  uint8_t port;
  uint8_t header[ECAT_EOE_HEADER_SIZE]; /* a relayed fragment's header; its data follow */
  uint8_t data[ECAT_EOE_MAX_FRAME];
} tagEcatEoEFrame;

typedef struct tagEcatEoEMacEntry {
  uint8_t mac[ECAT_EOE_MAC_SIZE];
  uint8_t port;
} tagEcatEoEMacEntry;

typedef struct tagEcatEoEForward {
  uint16_t destination; /* ECAT_EOE_DEST_*, else the slave's index */
  uint16_t frameNo;     /* frame number used toward it */
} tagEcatEoEForward;

typedef struct tagEcatMailboxEoE {
  struct tagEcatMailBox* owner;
  uint32_t macCount;
  tagEcatEoEMacEntry macs[ECAT_EOE_MAC_TABLE_SIZE];
  tagEcatEoEFrame receive;
  uint32_t frameCounter; /* low 4 bits travel */
  uint32_t readPos;      /* read and written atomically */
  uint32_t writePos;
  tagEcatEoEFrame ring[ECAT_EOE_RING_SIZE];
  tagEcatEoEForward forward[ECAT_EOE_FORWARD_SIZE];
  struct tagEcatCriticalSection** lock; /* the master's ECAT_EOE_LOCK slot */
  uint8_t tunnelUser;                   /* this mailbox brought the tunnel up */
  uint32_t droppedFrames;               /* frames lost either way, each traced; read and written atomically */
} tagEcatMailboxEoE;

/* The tunnel to the card's Ethernet device; embedded in the master. */
typedef struct tagEcatEoETunnel {
  void* device;
  uint16_t usersCount; /* ready while not 0; read and written atomically */
  uint8_t mac[ECAT_EOE_MAC_SIZE];
  struct tagEcatMaster* master;
} tagEcatEoETunnel;

/* ---- engine --------------------------------------------------------------- */
/* Engines are passed as void*, as the mailbox keeps them. */
RAVN_EXPORT tagEcatMailboxEoE* EcatMailboxEoECreate(void);
RAVN_EXPORT EcatResult EcatMailboxEoESetOwner(void* engine, struct tagEcatMailBox* mailbox);
RAVN_EXPORT void EcatMailboxEoECritSecInit(void* engine, struct tagEcatCriticalSection** lock);
RAVN_EXPORT void EcatMailboxEoEDestroy(void* engine);
RAVN_EXPORT uint8_t EcatMailboxEoEGetPriority(void* engine);
/* request: 2 a telegram was built (length in *length), 1 nothing to send. */
RAVN_EXPORT EcatResult EcatMailboxEoEGetNextCommand(void* engine, uint8_t* body, uint16_t* length,
                                                    uint32_t* request);
/* telegram: the mailbox header, then the EoE telegram; direction 1 from the
 * slave, 2 the master's own after its write was confirmed. */
RAVN_EXPORT EcatResult EcatMailBoxEoEParseTelegram(void* engine, const uint8_t* telegram, uint16_t areaLength,
                                                   uint8_t direction, uint16_t valid);
RAVN_EXPORT EcatResult EcatMailboxEoERemoveTimeoutFrames(void* engine);
RAVN_EXPORT EcatResult EcatMailboxEoEProcessTimeoutFrames(void* engine, uint8_t force);
RAVN_EXPORT EcatResult EcatEoeAddEthernetFrame(void* engine, uint8_t kind, uint16_t length, const uint8_t* frame,
                                               uint8_t port);
/* telegram: EoE header and data, length its mailbox length. */
RAVN_EXPORT EcatResult EcatEoeAddEthernetFragment(void* engine, uint16_t length, const uint8_t* telegram,
                                                  uint16_t frameNo);
RAVN_EXPORT EcatResult EcatEoERemoveEthernetFrame(void* engine);
RAVN_EXPORT EcatResult EcatMailBoxEoEAddInitData(void* engine, uint8_t type, uint16_t length, const uint8_t* data);
RAVN_EXPORT uint8_t EcatMailBoxEoEIsInitData(void* engine);

/* ---- switch --------------------------------------------------------------- */
RAVN_EXPORT uint8_t EcatEoEFindMACAddress(void* engine, const uint8_t* mac);
RAVN_EXPORT EcatResult EcatEoEAddMacAddress(void* engine, const uint8_t* mac, uint8_t port);
RAVN_EXPORT EcatResult EcatEoERemoveMACAddress(void* engine, const uint8_t* mac);
/* telegram: the EoE telegram (its header gives the frame number). */
RAVN_EXPORT uint16_t EcatEoEGetFrameDestination(struct tagEcatMaster* master, void* engine, const uint8_t* telegram,
                                                const uint8_t* mac);
RAVN_EXPORT void EcatEoESetFrameDestination(void* engine, const uint8_t* telegram, uint16_t destination,
                                            uint16_t frameNo);
RAVN_EXPORT uint16_t EcatEoEGetFrameNo(void* engine, const uint8_t* telegram);
RAVN_EXPORT EcatResult EcatEoESwitchFrame(struct tagEcatMaster* master, tagEcatEoEFrame* slot, void* engine);

/* ---- tunnel --------------------------------------------------------------- */
RAVN_EXPORT EcatResult EcatEoETunnelInit(tagEcatEoETunnel* tunnel, struct tagEcatMaster* master);
RAVN_EXPORT EcatResult EcatEoETunnelUnInit(tagEcatEoETunnel* tunnel);
RAVN_EXPORT EcatResult EcatEoETunnelDevUp(tagEcatEoETunnel* tunnel);
RAVN_EXPORT EcatResult EcatEoETunnelDevDown(tagEcatEoETunnel* tunnel);
RAVN_EXPORT uint16_t EcatEoETunnelIsReady(tagEcatEoETunnel* tunnel);
RAVN_EXPORT EcatResult EcatEoETunnelReceive(tagEcatEoETunnel* tunnel, uint16_t length, const uint8_t* frame);
RAVN_EXPORT EcatResult EcatEoETunnelSend(tagEcatEoETunnel* tunnel, uint16_t length, const uint8_t* frame);

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_MAILBOX_EOE_H */
