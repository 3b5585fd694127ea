// The ENI reader's functions: internal to the card library, called by its own
// layers and, through the static build, by tests and benchmarks.
#pragma once

#include "ravn/master/eni_desc.h"

RAVN_EXTERN_C_BEGIN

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
/* Frees what an RxPdo or TxPdo record owns and zeroes it (its owner's duty). */
void EcatXmlFreeRxTxPdo(tagEcatDescRxTxPdo* pdo);

/* Appends a mailbox type to the slave's protocol list; 0 when it is full. */
int _DescSlaveAddProtocol(tagEcatDescSlave* slave, uint32_t mailbox_type);

RAVN_EXTERN_C_END
