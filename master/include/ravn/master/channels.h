/* Service and client channels: a message link between processes. A service
 * channel accepts clients, gives each a one-byte tag and hands the server the
 * data messages of its clients; a client channel is the other end. Both sit
 * on the OS layer's channel functions, which in this system have no transport
 * behind them and give fixed answers: a service channel can never be created
 * and a client channel never opened.
 *
 * Messages: the 6-byte header below and at most 1024 payload bytes, in host
 * byte order. Bytes 0-3 are the message id both sides hand to their callers. */
#ifndef RAVN_MASTER_CHANNELS_H
#define RAVN_MASTER_CHANNELS_H

#include <stddef.h>
#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

#define ECAT_CHANNEL_KIND_HELLO 0x11u
#define ECAT_CHANNEL_KIND_HELLO_REPLY 0x12u
#define ECAT_CHANNEL_KIND_CLOSE 0x21u
#define ECAT_CHANNEL_KIND_DATA 0x40u
#define ECAT_CHANNEL_MAX_PAYLOAD 1024u

typedef struct tagEcatChannelHeader {
  uint8_t kind;
  uint8_t tag;       /* 0 until the server gave one */
  uint16_t sequence; /* never 0 */
  uint16_t length;   /* payload bytes */
} tagEcatChannelHeader;

#define ECAT_CHANNEL_HEADER_SIZE 6u
#define ECAT_CHANNEL_MAX_MESSAGE (ECAT_CHANNEL_HEADER_SIZE + ECAT_CHANNEL_MAX_PAYLOAD)

#ifdef __cplusplus
static_assert(sizeof(tagEcatChannelHeader) == ECAT_CHANNEL_HEADER_SIZE, "6-byte header");
static_assert(offsetof(tagEcatChannelHeader, sequence) == 2, "sequence at 2");
static_assert(offsetof(tagEcatChannelHeader, length) == 4, "length at 4");
#endif

/* Channel events of EcatChannelWaitStateChange. */
#define ECAT_CHANNEL_EVENT_READY 0x01u  /* a message or a connection waits */
#define ECAT_CHANNEL_EVENT_CLOSED 0x04u /* the other end is gone */

/* ---- OS channel functions (fixed answers in this system) ------------------ */
RAVN_EXPORT EcatResult EcatChannelCreate(const char* name, uint32_t attribute1, uint32_t attribute2, void** channel);
RAVN_EXPORT EcatResult EcatChannelOpen(const char* name, void** channel);
RAVN_EXPORT EcatResult EcatChannelClose(void* channel);
RAVN_EXPORT uint64_t EcatChannelGetSysId(void* channel);
/* 2 when no connection waits. */
RAVN_EXPORT EcatResult EcatChannelCheckIncomingConnections(void* channel, void** incoming);
/* masks: in the events waited for, out the events seen, per channel. */
RAVN_EXPORT EcatResult EcatChannelWaitStateChange(void** channels, uint32_t count, uint32_t* masks,
                                                  uint32_t timeout);
RAVN_EXPORT EcatResult EcatChannelReceive(void* channel, void* buffer, uint32_t size, uint32_t* length,
                                          uint32_t timeout);
RAVN_EXPORT EcatResult EcatChannelSend(void* channel, const void* buffer, uint32_t length, uint32_t timeout);
RAVN_EXPORT EcatResult EcatChannelReceiveFullMessage(void* channel, void* buffer, uint32_t size, uint32_t* length,
                                                     uint32_t timeout);
RAVN_EXPORT EcatResult EcatChannelSendFullMessage(void* channel, const void* buffer, uint32_t length,
                                                  uint32_t timeout);

/* ---- service channel -------------------------------------------------------- */
typedef struct tagEcatServiceChannelAttributes {
  uint32_t attribute1;
  uint32_t attribute2;
} tagEcatServiceChannelAttributes;

typedef struct tagEcatServiceChannel tagEcatServiceChannel;

/* {512, 32}; 0. */
RAVN_EXPORT EcatResult EcatServiceChannelAttributesInitDefaults(tagEcatServiceChannelAttributes* attributes);
/* attributes NULL: the defaults. A failed creation leaves nothing. */
RAVN_EXPORT EcatResult EcatServiceChannelCreate(const tagEcatServiceChannelAttributes* attributes, const char* name,
                                                tagEcatServiceChannel** service);
RAVN_EXPORT EcatResult EcatServiceChannelDestroy(tagEcatServiceChannel* service);
/* 0 with a client's message (data copied, cut to size); 2 none; 0x8048 the
 * server channel closed. */
RAVN_EXPORT EcatResult EcatServiceChannelReceive(tagEcatServiceChannel* service, void* buffer, uint32_t size,
                                                 uint32_t* length, uint32_t* messageId, uint32_t timeout);
/* To the client whose tag is byte 1 of the message id; 0x8002 none or more
 * than 1024 bytes. */
RAVN_EXPORT EcatResult EcatServiceChannelSend(tagEcatServiceChannel* service, const void* payload, uint32_t length,
                                              uint32_t messageId, uint32_t timeout);
RAVN_EXPORT EcatResult EcatServiceChannelCheckClientIsAlive(tagEcatServiceChannel* service, uint32_t clientId,
                                                            uint8_t* alive);
/* 0x8002 when no client has the tag. */
RAVN_EXPORT EcatResult EcatServiceChannelGetClientId(tagEcatServiceChannel* service, uint8_t tag,
                                                     uint32_t* clientId);

/* ---- client channel ----------------------------------------------------------- */
typedef struct tagEcatClientChannelContext tagEcatClientChannelContext;

RAVN_EXPORT EcatResult EcatCreateClientChannelContext(tagEcatClientChannelContext** context);
RAVN_EXPORT EcatResult EcatClearClientChannelContext(tagEcatClientChannelContext* context);
/* Connects and says hello; any failure leaves nothing open. */
RAVN_EXPORT EcatResult EcatClientChannelOpen(const char* name, tagEcatClientChannelContext** context);
/* Says goodbye, closes, frees the context; 0. */
RAVN_EXPORT EcatResult EcatClientChannelClose(tagEcatClientChannelContext* context);
/* *messageId 0: a new data message, its id written back; else an answer to
 * that id. 0x8002 for more than 1024 bytes. */
RAVN_EXPORT EcatResult EcatClientChannelSend(tagEcatClientChannelContext* context, const void* payload,
                                             uint32_t length, uint32_t* messageId, uint32_t timeout);
/* One message, its payload cut to size. */
RAVN_EXPORT EcatResult EcatClientChannelReceive(tagEcatClientChannelContext* context, void* buffer, uint32_t size,
                                                uint32_t* length, uint32_t* messageId, uint32_t timeout);

RAVN_EXTERN_C_END

#endif
