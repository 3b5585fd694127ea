/* The SRB registry: the masters of the library with a few text properties
 * each, and named resources that one master at a time may hold (a network
 * adapter "NIC:" + name, the DC timer adjustment "DCAdjustment").
 *
 * Used by the library's own modules; nothing here is exported. A master binds
 * and releases a resource by raising ECAT_CB_SRB_BIND / ECAT_CB_SRB_RELEASE
 * on its master object (EcatMasterSRBModuleAttach is declared with the module
 * list, object.h).
 *
 * Results: 0; 0x8001 no memory; 0x8002 buffer too small; 0x8003 not
 * registered, not found or already registered; 0x803F busy (a resource held,
 * a property already set). */
#ifndef RAVN_MASTER_SRB_H
#define RAVN_MASTER_SRB_H

#include <stdint.h>

#include "ravn/master/object.h"
#include "ravn/master/result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One master's properties and resources. Not locked by itself: the registry
 * calls these only under its own lock. */
typedef struct SRBMasterInfo SRBMasterInfo;

EcatResult SRBMasterInfoCreate(SRBMasterInfo** info, uint32_t channelId);
EcatResult SRBMasterInfoDestroy(SRBMasterInfo* info);
/* 1 when the resource is bound to this master, else 0. */
uint8_t SRBMasterInfoResourceExists(SRBMasterInfo* info, const char* name);
EcatResult SRBMasterInfoBindResource(SRBMasterInfo* info, const char* name);
EcatResult SRBMasterInfoUnbindResource(SRBMasterInfo* info, const char* name);
/* 1 when present, else 0x8003. */
EcatResult SRBMasterInfoPropertyExists(SRBMasterInfo* info, const char* name);
EcatResult SRBMasterInfoSetProperty(SRBMasterInfo* info, const char* name, const char* value);
EcatResult SRBMasterInfoDeleteProperty(SRBMasterInfo* info, const char* name);
/* Copies the value with its NUL; 0x8002 when that needs more than size bytes. */
EcatResult SRBMasterInfoGetProperty(SRBMasterInfo* info, const char* name, char* buffer, uint32_t size);
EcatResult SRBMasterInfoGetChannelId(SRBMasterInfo* info, uint32_t* channelId);

/* The registry, keyed by master handle. Every operation takes its lock, so a
 * bind's check and insert are one step. */
typedef struct SRBManagerInfo SRBManagerInfo;

EcatResult SRBManagerInfoCreate(SRBManagerInfo** registry);
/* Destroys every master's record, then the registry; 0 also for none. */
EcatResult SRBManagerInfoDestroy(SRBManagerInfo* registry);
/* Also sets "CHANNEL_ID" to the id in decimal. */
EcatResult SRBManagerInfoRegMaster(SRBManagerInfo* registry, void* hMaster, uint32_t channelId);
/* The master's resources are released with it. */
EcatResult SRBManagerInfoUnregMaster(SRBManagerInfo* registry, void* hMaster);
/* 1 when any master holds the resource (its handle into owner, when given). */
uint8_t SRBManagerInfoResourceExists(SRBManagerInfo* registry, const char* name, void** owner);
/* 0x803F when any master, this one included, holds the name (owner given
 * back); 0x8003 for a master not registered. */
EcatResult SRBManagerInfoBindResource(SRBManagerInfo* registry, void* hMaster, const char* name, void** owner);
EcatResult SRBManagerInfoUnbindResource(SRBManagerInfo* registry, void* hMaster, const char* name);
/* Write-once: 0x803F when the master has the property already. */
EcatResult SRBManagerInfoSetProperty(SRBManagerInfo* registry, void* hMaster, const char* name, const char* value);
EcatResult SRBManagerInfoDeleteProperty(SRBManagerInfo* registry, void* hMaster, const char* name);
EcatResult SRBManagerInfoGetProperty(SRBManagerInfo* registry, void* hMaster, const char* name, char* buffer,
                                     uint32_t size);
EcatResult SRBManagerInfoGetMastersCount(SRBManagerInfo* registry, uint32_t* count);
/* *count: in the room of `masters`, out the handles written, in registration
 * order; 0x8002 (and the number needed in *count) when they do not fit. */
EcatResult SRBManagerInfoGetMastersList(SRBManagerInfo* registry, void** masters, uint32_t* count);
EcatResult SRBManagerInfoGetChannelId(SRBManagerInfo* registry, void* hMaster, uint32_t* channelId);

/* The master library's handle on the registry: one allocated word holding
 * it. Errors of the registry (bit 0x8000) pass through; informational results
 * become 0. */
typedef SRBManagerInfo* EcatMasterSRB;

/* 0x8001 when the word cannot be allocated; on any error nothing is left. */
EcatResult EcatMasterSRBCreate(EcatMasterSRB** srb);
EcatResult EcatMasterSRBDestroy(EcatMasterSRB* srb);
/* Registers with channel id 0. */
EcatResult EcatMasterSRBRegister(EcatMasterSRB* srb, tagEcatObject* master);
EcatResult EcatMasterSRBUnregister(EcatMasterSRB* srb, tagEcatObject* master);
EcatResult EcatMasterSRBSetProperty(EcatMasterSRB* srb, tagEcatObject* master, const char* name, const char* value);
EcatResult EcatMasterSRBGetProperty(EcatMasterSRB* srb, tagEcatObject* master, const char* name, char* buffer,
                                    uint32_t size);
EcatResult EcatMasterSRBDeleteProperty(EcatMasterSRB* srb, tagEcatObject* master, const char* name);
EcatResult EcatMasterSRBBind(EcatMasterSRB* srb, tagEcatObject* master, const char* resource);
EcatResult EcatMasterSRBUnBind(EcatMasterSRB* srb, tagEcatObject* master, const char* resource);

/* Property names. */
#define SRB_PROPERTY_CHANNEL_ID "CHANNEL_ID"
#define SRB_PROPERTY_MASTER_CONFIG "MASTER_CONFIG"
#define SRB_PROPERTY_MASTER_LIBRARY "MASTER_LIBRARY"
#define SRB_DEFAULT_MASTER_LIBRARY "libravn.so"

#ifdef __cplusplus
}
#endif

#endif
