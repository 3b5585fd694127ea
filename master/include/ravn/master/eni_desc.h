/* ENI descriptor reader: an Expat-based reader that turns an ENI document,
 * fed in pieces of any size, into typed descriptor records handed to start
 * and end handlers, and reports every problem to an error handler.
 *
 * Values are in host order. "string" fields are owned, zero-terminated texts,
 * "bytes" owned byte arrays, both allocated with EcatMalloc. Each record says
 * who frees its owned fields once its end handler has returned: "reader"
 * fields are freed by the reader (copy them to keep them); "owner" fields
 * belong to the end handler, which frees them with EcatFree. When no end
 * handler is set for a kind, the reader frees everything.
 *
 * The reader's functions are not exported from the shared library; the
 * library's own layers and its static build call them. */
#ifndef RAVN_MASTER_ENI_DESC_H
#define RAVN_MASTER_ENI_DESC_H

#include <stdint.h>

#include "ravn/master/export.h"

RAVN_EXTERN_C_BEGIN

/* ---- issue codes passed to the error handler ------------------------------ */
#define ECAT_XML_ISSUE_NO_MEMORY 1u        /* allocation failed, or the mailbox protocol list is full */
#define ECAT_XML_ISSUE_STRUCTURE 2u        /* conflicting or repeated items, a full list, unclosed tags */
#define ECAT_XML_ISSUE_UNKNOWN_PARAM 3u    /* unknown parameter path for its owner */
#define ECAT_XML_ISSUE_MISSING_ATTR 4u     /* required attributes missing */
#define ECAT_XML_ISSUE_INVALID_VALUE 5u    /* a value that does not convert */

#define ECAT_XML_MAX_TRANSITIONS 16u
#define ECAT_XML_MAX_STATES 4u
#define ECAT_XML_MAX_PROTOCOLS 32u
#define ECAT_XML_MAX_DATA 1486u            /* bytes of one command's data */

/* One entry of a transition list: (from << 8) | to, I=1 P=2 B=3 S=4 O=8. */
typedef struct tagEcatDescTransition {
  uint32_t Transition;
  uint16_t Reserved; /* always 0 */
} tagEcatDescTransition;

/* Cyclic: zeroed only when the reader is created, so a Cyclic element
 * without CycleTime hands on the previous value. */
typedef struct tagEcatDescCyclic {
  uint32_t CycleTime;
  uint32_t Presence;
} tagEcatDescCyclic;
#define ECAT_DESC_CYCLIC_CYCLETIME 0x100000u

/* Master. Reader frees: Name. */
typedef struct tagEcatDescMaster {
  char* Name;
  uint8_t Destination[6];
  uint8_t Source[6];
  uint16_t EtherType;
  uint32_t MailboxStatesStartAddr;
  uint32_t MailboxStatesCount;
  uint32_t EoEMaxPorts;
  uint32_t EoEMaxFrames;
  uint32_t EoEMaxMACs;
  uint32_t DCTimeOut;
  uint16_t DCType;
  uint8_t DCReferenceClock;
  uint8_t DCMasterTimeAsRef;
  uint16_t MaxFrameSize;
  uint8_t SeparateIOUpdate;
  uint32_t DCUserShiftTime;
  uint32_t CycleTime;
  uint32_t Presence;
} tagEcatDescMaster;
#define ECAT_DESC_MASTER_NAME 0x1u
#define ECAT_DESC_MASTER_DESTINATION 0x2u
#define ECAT_DESC_MASTER_SOURCE 0x4u
#define ECAT_DESC_MASTER_ETHERTYPE 0x8u
#define ECAT_DESC_MASTER_MBXSTATES_STARTADDR 0x10u
#define ECAT_DESC_MASTER_MBXSTATES_COUNT 0x20u
#define ECAT_DESC_MASTER_EOE 0x100u
#define ECAT_DESC_MASTER_DC_TIMEOUT 0x1000u
#define ECAT_DESC_MASTER_DC_TYPE 0x4000u
#define ECAT_DESC_MASTER_MAXFRAMESIZE 0x8000u
#define ECAT_DESC_MASTER_SEPARATEIOUPDATE 0x10000u
#define ECAT_DESC_MASTER_DC_REFERENCECLOCK 0x20000u
#define ECAT_DESC_MASTER_DC_MASTERTIMEASREF 0x40000u
#define ECAT_DESC_MASTER_DCUSERSHIFTTIME 0x80000u
#define ECAT_DESC_MASTER_CYCLETIME 0x100000u

/* Slave, filled also by its Info and Identification elements.
 * Reader frees: Name. Owner frees: Physics, Driver, DriverConfiguratioFile,
 * ExternalDriverData. */
typedef struct tagEcatDescSlave {
  char* Name;
  uint16_t PhysAddr;
  uint16_t AutoIncAddr;
  uint32_t VendorId;
  uint32_t ProductCode;
  uint32_t RevisionNo;
  uint32_t RecvLength;
  uint32_t Protocols[ECAT_XML_MAX_PROTOCOLS];
  uint32_t ProtocolCount;
  uint32_t SerialNo;
  uint16_t HotPlug;
  uint16_t Segment;
  uint16_t SegmentSubIndex;
  uint16_t Alias;
  uint32_t DCReferenceClock;
  uint32_t DCCycleTime0;
  uint32_t DCCycleTime1;
  uint32_t DCShiftTime;
  char* Physics;
  char* Driver;
  char* DriverConfiguratioFile;
  uint32_t ExternalDriverDataLength;
  uint8_t* ExternalDriverData;
  uint16_t IdentificationValue;
  uint16_t IdentificationAdo;
  uint32_t Presence;
} tagEcatDescSlave;
#define ECAT_DESC_SLAVE_NAME 0x1u
#define ECAT_DESC_SLAVE_PHYSADDR 0x2u
#define ECAT_DESC_SLAVE_AUTOINCADDR 0x4u
#define ECAT_DESC_SLAVE_IDENTIFICATION 0x8u
#define ECAT_DESC_SLAVE_VENDORID 0x10u
#define ECAT_DESC_SLAVE_PRODUCTCODE 0x20u
#define ECAT_DESC_SLAVE_REVISIONNO 0x40u
#define ECAT_DESC_SLAVE_SERIALNO 0x80u
#define ECAT_DESC_SLAVE_RECVLENGTH 0x8000u
#define ECAT_DESC_SLAVE_DC 0x80000u
#define ECAT_DESC_SLAVE_DC_REFERENCECLOCK 0x100000u
#define ECAT_DESC_SLAVE_DC_CYCLETIME0 0x200000u
#define ECAT_DESC_SLAVE_DC_CYCLETIME1 0x400000u
#define ECAT_DESC_SLAVE_DC_SHIFTTIME 0x800000u
#define ECAT_DESC_SLAVE_HOTPLUG 0x1000000u /* HotPlug, Segment and SegmentSubIndex */
#define ECAT_DESC_SLAVE_ALIAS 0x2000000u
#define ECAT_DESC_SLAVE_DRIVERCONFIGFILE 0x4000000u
#define ECAT_DESC_SLAVE_DRIVER 0x8000000u
#define ECAT_DESC_SLAVE_EXTERNALDRIVERDATA 0x10000000u

/* ProcessData. Nothing owned. */
typedef struct tagEcatDescProcessData {
  uint32_t Presence;
  uint32_t SendBitStart;
  uint32_t SendBitLength;
  uint32_t RecvBitStart;
  uint32_t RecvBitLength;
} tagEcatDescProcessData;
#define ECAT_DESC_PD_SEND_BITSTART 0x100u
#define ECAT_DESC_PD_SEND_BITLENGTH 0x200u
#define ECAT_DESC_PD_RECV_BITSTART 0x400u
#define ECAT_DESC_PD_RECV_BITLENGTH 0x800u

/* Sm0 to Sm3. Owner frees: Pdos. No presence word. */
typedef struct tagEcatDescSyncMgrSettings {
  uint32_t Type; /* 1 inputs, 0 outputs */
  uint32_t MinSize;
  uint32_t MaxSize;
  uint32_t DefaultSize;
  uint32_t StartAddress;
  uint32_t ControlByte;
  uint8_t Enable;  /* 0 or 1 */
  uint8_t Virtual; /* 0 or 1 */
  uint32_t* Pdos;
  uint32_t PdoCount;
} tagEcatDescSyncMgrSettings;

/* One entry of a PDO; lives in its PDO's entry list. */
typedef struct tagEcatDescPdoEntry {
  uint16_t Index;
  uint16_t SubIndex;
  uint32_t BitLen;
  char* Name;
  char* Comment;
  char* DataType;
  uint32_t DataTypeCode;
  char* DScale;
  uint32_t Presence;
} tagEcatDescPdoEntry;
#define ECAT_DESC_ENTRY_INDEX 0x1u
#define ECAT_DESC_ENTRY_SUBINDEX 0x2u
#define ECAT_DESC_ENTRY_BITLEN 0x4u
#define ECAT_DESC_ENTRY_NAME 0x8u
#define ECAT_DESC_ENTRY_COMMENT 0x10u
#define ECAT_DESC_ENTRY_DATATYPE 0x20u
#define ECAT_DESC_ENTRY_DSCALE 0x40u

/* RxPdo, TxPdo. Owner frees everything owned: Name, Excludes, and Entries
 * with each entry's Name, Comment, DataType and DScale. */
typedef struct tagEcatDescRxTxPdo {
  uint8_t Fixed;
  uint8_t Mandatory;
  uint8_t Virtual;
  uint32_t Sm; /* 0xFFFFFFFF when not given */
  uint32_t Su;
  uint32_t PdoOrder;
  uint32_t OSFac;
  uint32_t OSMin;
  uint32_t OSMax;
  uint32_t OSIndexInc;
  uint32_t Index;
  char* Name;
  uint32_t* Excludes;
  uint32_t ExcludeCount;
  tagEcatDescPdoEntry* Entries;
  uint32_t EntryCount;
} tagEcatDescRxTxPdo;

/* Mailbox. Nothing owned. */
typedef struct tagEcatDescMailbox {
  uint32_t SendStart;
  uint32_t SendLength;
  uint32_t RecvStart;
  uint32_t RecvLength;
  uint32_t RecvPollTime;
  uint32_t RecvStatusBitAddr;
  uint32_t Protocols[ECAT_XML_MAX_PROTOCOLS]; /* mailbox types: AoE 1, EoE 2, CoE 3, FoE 4, SoE 5, VoE 15 */
  uint32_t ProtocolCount;
  uint32_t BootstrapSendStart;
  uint32_t BootstrapSendLength;
  uint32_t BootstrapRecvStart;
  uint32_t BootstrapRecvLength;
  uint32_t Presence;
} tagEcatDescMailbox;
#define ECAT_DESC_MBX_SEND_START 0x1u
#define ECAT_DESC_MBX_SEND_LENGTH 0x2u
#define ECAT_DESC_MBX_RECV_START 0x4u
#define ECAT_DESC_MBX_RECV_LENGTH 0x8u
#define ECAT_DESC_MBX_RECV_POLLTIME 0x10u
#define ECAT_DESC_MBX_RECV_STATUSBITADDR 0x20u
#define ECAT_DESC_MBX_PROTOCOL 0x40u
#define ECAT_DESC_MBX_BOOT_SEND_START 0x80u
#define ECAT_DESC_MBX_BOOT_SEND_LENGTH 0x100u
#define ECAT_DESC_MBX_BOOT_RECV_START 0x200u
#define ECAT_DESC_MBX_BOOT_RECV_LENGTH 0x400u

/* Address of a command: either Addr, or Adp followed by Ado (EtherCAT's
 * 32-bit address field read in host order). */
typedef union tagEcatDescAddress {
  uint32_t Addr;
  struct {
    uint16_t Adp;
    uint16_t Ado;
  } Phys;
} tagEcatDescAddress;

/* InitCmd of the Master or a Slave, and IdentifyCmd.
 * Reader frees: Comment, Data, ValidateData, ValidateDataMask. */
typedef struct tagEcatDescInitCmd {
  tagEcatDescTransition Transitions[ECAT_XML_MAX_TRANSITIONS];
  uint8_t TransitionCount;
  uint8_t BeforeSlave; /* 0 or 1 */
  char* Comment;
  uint8_t Requires; /* 1 frame, 2 cycle */
  uint8_t Cmd;
  uint8_t Idx;
  tagEcatDescAddress Address;
  uint8_t* Data;
  uint32_t DataLength; /* bytes of Data, or DataLength when there is no Data */
  uint8_t* ValidateData;
  uint16_t ValidateDataLength;
  uint8_t* ValidateDataMask;
  uint16_t ValidateDataMaskLength;
  uint32_t ValidateTimeout;
  uint16_t Cnt;
  uint16_t Retries;
  uint32_t Presence;
} tagEcatDescInitCmd;
#define ECAT_DESC_INITCMD_TRANSITION 0x1u
#define ECAT_DESC_INITCMD_BEFORESLAVE 0x2u
#define ECAT_DESC_INITCMD_COMMENT 0x4u
#define ECAT_DESC_INITCMD_REQUIRES 0x8u
#define ECAT_DESC_INITCMD_CMD 0x10u
#define ECAT_DESC_INITCMD_IDX 0x20u
#define ECAT_DESC_INITCMD_ADDR 0x40u
#define ECAT_DESC_INITCMD_ADP 0x80u
#define ECAT_DESC_INITCMD_ADO 0x100u
#define ECAT_DESC_INITCMD_DATA 0x200u
#define ECAT_DESC_INITCMD_DATALENGTH 0x400u
#define ECAT_DESC_INITCMD_VALIDATE_DATA 0x800u
#define ECAT_DESC_INITCMD_VALIDATE_MASK 0x1000u
#define ECAT_DESC_INITCMD_VALIDATE_TIMEOUT 0x2000u
#define ECAT_DESC_INITCMD_CNT 0x10000u
#define ECAT_DESC_INITCMD_RETRIES 0x20000u

/* Presence bits the four mailbox InitCmd records share. */
#define ECAT_DESC_MBXCMD_TRANSITION 0x1u
#define ECAT_DESC_MBXCMD_COMMENT 0x2u

/* CoE InitCmd. Reader frees: Comment, Data. */
typedef struct tagEcatDescCanInitCmd {
  tagEcatDescTransition Transitions[ECAT_XML_MAX_TRANSITIONS];
  uint8_t TransitionCount;
  char* Comment;
  uint16_t Timeout;
  uint8_t CompleteAccess; /* 0 or 1 */
  uint8_t Ccs;
  uint16_t Index;
  uint16_t SubIndex;
  uint8_t* Data;
  uint32_t DataLength;
  uint8_t Disabled;
  uint32_t Presence;
} tagEcatDescCanInitCmd;
#define ECAT_DESC_COECMD_TIMEOUT 0x10u
#define ECAT_DESC_COECMD_CCS 0x20u
#define ECAT_DESC_COECMD_INDEX 0x40u
#define ECAT_DESC_COECMD_SUBINDEX 0x80u
#define ECAT_DESC_COECMD_DATA 0x100u

/* EoE InitCmd. Reader frees: Comment, Data. */
typedef struct tagEcatDescEoEInitCmd {
  tagEcatDescTransition Transitions[ECAT_XML_MAX_TRANSITIONS];
  uint8_t TransitionCount;
  char* Comment;
  uint8_t Type;
  uint8_t* Data;
  uint32_t DataLength;
  uint32_t Presence;
} tagEcatDescEoEInitCmd;
#define ECAT_DESC_EOECMD_TYPE 0x10u
#define ECAT_DESC_EOECMD_DATA 0x20u

/* AoE InitCmd. Reader frees: Comment, Data. */
typedef struct tagEcatDescAoEInitCmd {
  tagEcatDescTransition Transitions[ECAT_XML_MAX_TRANSITIONS];
  uint8_t TransitionCount;
  char* Comment;
  uint16_t Timeout;
  uint8_t* Data;
  uint32_t DataLength;
  uint8_t Fixed; /* 0 or 1 */
  uint32_t Presence;
} tagEcatDescAoEInitCmd;
#define ECAT_DESC_AOECMD_TIMEOUT 0x10u
#define ECAT_DESC_AOECMD_DATA 0x100u

/* SoE InitCmd. Reader frees: Comment, Data. */
typedef struct tagEcatDescSoEInitCmd {
  tagEcatDescTransition Transitions[ECAT_XML_MAX_TRANSITIONS];
  uint8_t TransitionCount;
  char* Comment;
  uint16_t Timeout;
  uint8_t* Data;
  uint32_t DataLength;
  uint8_t OpCode;
  uint8_t DriveNo;
  uint16_t IDN;
  uint8_t Elements;
  uint16_t Attribute;
  uint8_t Fixed; /* 0 or 1 */
  uint32_t Presence;
} tagEcatDescSoEInitCmd;
#define ECAT_DESC_SOECMD_TIMEOUT 0x10u
#define ECAT_DESC_SOECMD_DATA 0x100u
#define ECAT_DESC_SOECMD_OPCODE 0x200u
#define ECAT_DESC_SOECMD_DRIVENO 0x400u
#define ECAT_DESC_SOECMD_IDN 0x800u
#define ECAT_DESC_SOECMD_ELEMENTS 0x1000u
#define ECAT_DESC_SOECMD_ATTRIBUTE 0x2000u

/* HotConnect. Nothing owned. */
typedef struct tagEcatDescHotConnect {
  uint16_t GroupMemberCnt;
} tagEcatDescHotConnect;

/* Frame of a Cyclic element. Nothing owned. CycleTimeFactor below 1 is
 * stored as divider << 8 | slot (0.5 -> 0x021F ... 0.0625 -> 0x101C). */
typedef struct tagEcatDescFrame {
  uint16_t Type;
  uint16_t CycleTimeFactor;
  uint16_t CycleTimeShiftFactor;
  uint32_t Presence;
} tagEcatDescFrame;
#define ECAT_DESC_FRAME_TYPE 0x1u
#define ECAT_DESC_FRAME_CYCLETIMEFACTOR 0x2u
#define ECAT_DESC_FRAME_CYCLETIMESHIFTFACTOR 0x4u

/* Cmd of a cyclic Frame. Reader frees: Comment, the four default-data
 * arrays and OwnerPhysAddrs. */
typedef struct tagEcatDescCyclicCmd {
  uint32_t States[ECAT_XML_MAX_STATES]; /* PREOP 2, SAFEOP 4, OP 8 */
  uint32_t StateCount;
  char* Comment;
  uint8_t Cmd;
  tagEcatDescAddress Address;
  uint32_t DataLength;
  uint16_t Cnt;
  uint16_t MaxErrors;
  uint8_t* InputDefaultData;
  uint8_t* OutputDefaultData;
  uint32_t InputOffs;
  uint32_t OutputOffs;
  uint8_t* InputDefaultDataMask;
  uint8_t* OutputDefaultDataMask;
  uint16_t OwnerPhysAddrCount;
  uint16_t* OwnerPhysAddrs;
  uint32_t Presence;
  uint32_t InputDefaultDataLength;
  uint32_t OutputDefaultDataLength;
  uint32_t InputDefaultDataMaskLength;
  uint32_t OutputDefaultDataMaskLength;
} tagEcatDescCyclicCmd;
#define ECAT_DESC_CCMD_STATE 0x1u
#define ECAT_DESC_CCMD_COMMENT 0x2u
#define ECAT_DESC_CCMD_CMD 0x10u
#define ECAT_DESC_CCMD_ADDR 0x20u
#define ECAT_DESC_CCMD_ADP 0x40u
#define ECAT_DESC_CCMD_ADO 0x80u
#define ECAT_DESC_CCMD_DATALENGTH 0x100u
#define ECAT_DESC_CCMD_CNT 0x200u
#define ECAT_DESC_CCMD_MAXERRORS 0x400u
#define ECAT_DESC_CCMD_INPUTOFFS 0x1000u
#define ECAT_DESC_CCMD_OUTPUTOFFS 0x2000u
#define ECAT_DESC_CCMD_INPUT_DEFAULT 0x4000u
#define ECAT_DESC_CCMD_OUTPUT_DEFAULT 0x8000u
#define ECAT_DESC_CCMD_INPUT_MASK 0x10000u
#define ECAT_DESC_CCMD_OUTPUT_MASK 0x20000u
#define ECAT_DESC_CCMD_OWNERPHYSADDR 0x40000u

/* ProcessImage. Nothing owned. */
typedef struct tagEcatDescProcessImage {
  uint32_t InputsByteSize;
  uint32_t OutputsByteSize;
  uint32_t Presence;
} tagEcatDescProcessImage;
#define ECAT_DESC_PI_INPUTS 0x1u
#define ECAT_DESC_PI_OUTPUTS 0x2u

/* One output mapping of a Variable (MappingOutputs/Variable). */
typedef struct tagEcatDescVarMapping {
  uint32_t BitSize;
  uint32_t BitOffs;
} tagEcatDescVarMapping;

/* Variable of the process image. Reader frees: Name, Comment, Mappings. */
typedef struct tagEcatDescVariable {
  char* Name;
  uint32_t DataType; /* data-type code */
  uint32_t BitSize;
  uint32_t BitOffs;
  char* Comment;
  tagEcatDescVarMapping* Mappings;
  uint16_t MappingCount;
  uint32_t Presence;
} tagEcatDescVariable;
#define ECAT_DESC_VAR_NAME 0x1u
#define ECAT_DESC_VAR_DATATYPE 0x2u
#define ECAT_DESC_VAR_BITSIZE 0x8u
#define ECAT_DESC_VAR_BITOFFS 0x10u
#define ECAT_DESC_VAR_MAPPED 0x20u /* set by the loader */
#define ECAT_DESC_VAR_COMMENT 0x10000u

/* CopyInfo of a cyclic Cmd. Nothing owned. */
typedef struct tagEcatDescCopyInfo {
  uint32_t SrcBitOffs;
  uint32_t DstBitOffs;
  uint32_t BitSize;
} tagEcatDescCopyInfo;

/* User account. Reader frees: Name, Password. A Password sets both 0x1 and
 * 0x2, so test the strings, not the bits, to find a User without Name. */
typedef struct tagEcatDescUser {
  char* Name;
  uint16_t Roles;
  char* Password;
  uint32_t Presence;
} tagEcatDescUser;
#define ECAT_DESC_USER_NAME 0x1u
#define ECAT_DESC_USER_ROLES 0x2u

/* ---- handlers -------------------------------------------------------------- */
typedef struct tagEcatXmlParser tagEcatXmlParser;

typedef void (*EcatXmlStartHandler)(void* user);
typedef void (*EcatXmlEndHandler)(void* user); /* Inputs, Outputs */
typedef void (*EcatXmlMasterEndHandler)(void* user, tagEcatDescMaster* desc);
typedef void (*EcatXmlSlaveEndHandler)(void* user, tagEcatDescSlave* desc);
typedef void (*EcatXmlProcessDataEndHandler)(void* user, tagEcatDescProcessData* desc);
typedef void (*EcatXmlSyncMgrSettingsEndHandler)(void* user, tagEcatDescSyncMgrSettings* desc, uint32_t index);
typedef void (*EcatXmlRxTxPdoStartHandler)(void* user, int rx);
typedef void (*EcatXmlRxTxPdoEndHandler)(void* user, int rx, tagEcatDescRxTxPdo* desc);
typedef void (*EcatXmlMailboxEndHandler)(void* user, tagEcatDescMailbox* desc);
typedef void (*EcatXmlCoEInitCmdEndHandler)(void* user, tagEcatDescCanInitCmd* desc);
typedef void (*EcatXmlEoEInitCmdEndHandler)(void* user, tagEcatDescEoEInitCmd* desc);
typedef void (*EcatXmlAoEInitCmdEndHandler)(void* user, tagEcatDescAoEInitCmd* desc);
typedef void (*EcatXmlSoEInitCmdEndHandler)(void* user, tagEcatDescSoEInitCmd* desc);
typedef void (*EcatXmlCyclicEndHandler)(void* user, tagEcatDescCyclic* desc);
typedef void (*EcatXmlFrameEndHandler)(void* user, tagEcatDescFrame* desc);
typedef void (*EcatXmlCyclicCmdEndHandler)(void* user, tagEcatDescCyclicCmd* desc);
typedef void (*EcatXmlInitCmdEndHandler)(void* user, tagEcatDescInitCmd* desc); /* InitCmd and IdentifyCmd */
typedef void (*EcatXmlHotConnectEndHandler)(void* user, tagEcatDescHotConnect* desc);
typedef void (*EcatXmlProcessImageEndHandler)(void* user, tagEcatDescProcessImage* desc);
typedef void (*EcatXmlVariableEndHandler)(void* user, tagEcatDescVariable* desc); /* also MappingOutputs */
typedef void (*EcatXmlCopyInfoEndHandler)(void* user, tagEcatDescCopyInfo* desc);
typedef void (*EcatXmlUserEndHandler)(void* user, tagEcatDescUser* desc);
typedef void (*EcatXmlUnknownStartHandler)(void* user, const char* name, const char** attributes, uint32_t line,
                                           uint32_t column);
typedef void (*EcatXmlUnknownEndHandler)(void* user, const char* name);
typedef void (*EcatXmlCRCHandler)(void* user, const char* text);
typedef void (*EcatXmlUnknownCharacterDataHandler)(void* user, const char* text, int length);
/* name: element, attribute or parameter path; value: the offending text
 * (empty under a User element, whose values may be secrets). */
typedef void (*EcatXmlErrorHandler)(void* user, const char* name, const char* value, uint32_t issue,
                                    uint32_t line, uint32_t column);

/* ---- the reader ---------------------------------------------------------- */
tagEcatXmlParser* EcatXmlParserCreate(const char* encoding);
void EcatXmlParserFree(tagEcatXmlParser* parser);
/* 1 when Expat accepted the piece, 0 on an Expat error or no reader. */
int EcatXmlParse(tagEcatXmlParser* parser, const char* data, uint32_t length, int final);
void EcatXmlSetUserData(tagEcatXmlParser* parser, void* user);
void* EcatXmlGetUserData(tagEcatXmlParser* parser);

void EcatXmlSetMasterHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start, EcatXmlMasterEndHandler end);
void EcatXmlSetSlaveHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start, EcatXmlSlaveEndHandler end);
void EcatXmlSetProcessDataHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start,
                                   EcatXmlProcessDataEndHandler end);
void EcatXmlSetSyncMgrSettingsHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start,
                                       EcatXmlSyncMgrSettingsEndHandler end);
void EcatXmlSetRxTxPdoHandlers(tagEcatXmlParser* parser, EcatXmlRxTxPdoStartHandler start,
                               EcatXmlRxTxPdoEndHandler end);
void EcatXmlSetMailboxHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start, EcatXmlMailboxEndHandler end);
void EcatXmlSetCoEInitCmdHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start,
                                  EcatXmlCoEInitCmdEndHandler end);
void EcatXmlSetEoEInitCmdHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start,
                                  EcatXmlEoEInitCmdEndHandler end);
void EcatXmlSetAoEInitCmdHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start,
                                  EcatXmlAoEInitCmdEndHandler end);
void EcatXmlSetSoEInitCmdHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start,
                                  EcatXmlSoEInitCmdEndHandler end);
void EcatXmlSetCyclicHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start, EcatXmlCyclicEndHandler end);
void EcatXmlSetFrameHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start, EcatXmlFrameEndHandler end);
void EcatXmlSetCyclicCmdHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start,
                                 EcatXmlCyclicCmdEndHandler end);
void EcatXmlSetInitCmdHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start, EcatXmlInitCmdEndHandler end);
void EcatXmlSetHotConnectHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start,
                                  EcatXmlHotConnectEndHandler end);
void EcatXmlSetIdentifyCmdHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start,
                                   EcatXmlInitCmdEndHandler end);
void EcatXmlSetProcessImageHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start,
                                    EcatXmlProcessImageEndHandler end);
void EcatXmlSetInputsHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start, EcatXmlEndHandler end);
void EcatXmlSetOutputsHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start, EcatXmlEndHandler end);
void EcatXmlSetVariableHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start, EcatXmlVariableEndHandler end);
void EcatXmlSetMappingOutputsHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start,
                                      EcatXmlVariableEndHandler end);
void EcatXmlSetCopyInfoHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start, EcatXmlCopyInfoEndHandler end);
void EcatXmlSetUserHandlers(tagEcatXmlParser* parser, EcatXmlStartHandler start, EcatXmlUserEndHandler end);
void EcatXmlSetUnknownElementHandlers(tagEcatXmlParser* parser, EcatXmlUnknownStartHandler start,
                                      EcatXmlUnknownEndHandler end);
void EcatXmlSetCRCHandler(tagEcatXmlParser* parser, EcatXmlCRCHandler handler);
void EcatXmlSetErrorHandler(tagEcatXmlParser* parser, EcatXmlErrorHandler handler);
void EcatXmlSetUnknownCharacterDataHandler(tagEcatXmlParser* parser, EcatXmlUnknownCharacterDataHandler handler);

/* Expat's error state; 0xFFFFFFFF for no reader. */
uint32_t EcatXmlGetErrorCode(tagEcatXmlParser* parser);
const char* EcatXmlGetErrorString(uint32_t code);
uint32_t EcatXmlGetCurrentLineNumber(tagEcatXmlParser* parser);
uint32_t EcatXmlGetCurrentColumnNumber(tagEcatXmlParser* parser);

/* The internal error: a handler's way to fail the load. Set keeps the code
 * with the current position; every output of Get may be NULL. */
void EcatXmlSetErrorCodeInternal(tagEcatXmlParser* parser, uint32_t code);
void EcatXmlGetErrorCodeInternal(tagEcatXmlParser* parser, uint32_t* code, uint32_t* line, uint32_t* column);
void EcatXmlResetErrorCodeInternal(tagEcatXmlParser* parser);
uint32_t EcatXmlParserGetLevel(tagEcatXmlParser* parser);

/* Appends a mailbox type to the slave's protocol list; 0 when it is full. */
int _DescSlaveAddProtocol(tagEcatDescSlave* slave, uint32_t mailbox_type);

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_ENI_DESC_H */
