/* Result codes of the card library with their texts, and the per-master
 * error and trace store. ECAT_RESULT_TABLE is the one list of codes and texts;
 * the text lookup, the RPC server and the tests all expand it. */
#ifndef RAVN_MASTER_ERROR_H
#define RAVN_MASTER_ERROR_H

#include <stdarg.h>
#include <stdint.h>

#include "ravn/master/result.h"

/* Each code once, in the same form as result.h, so either include order works. */
#ifndef ECAT_S_OK
#define ECAT_S_OK ((EcatResult)0x0000u)
#endif
#ifndef ECAT_S_MORE_CALLS
// Codes with the S prefix leave bit 0x8000 clear and codes with the E prefix set it: 0x0220 &
// 0x8000 is 0, while 0x8001 & 0x8000 is 0x8000. A caller that only compares with ECAT_S_OK would
// treat this code and the other nonzero S codes as failures, though they report a condition and
// not an error.
#define ECAT_S_MORE_CALLS ((EcatResult)0x0001u)
#endif
#ifndef ECAT_S_NO_MORE_ITEMS
// EcatErrorGetErrorDesc gives this code, 2, for an empty store, so a loop that drains the store
// ends on it and must not report it as an error.
#define ECAT_S_NO_MORE_ITEMS ((EcatResult)0x0002u)
#endif
#ifndef ECAT_S_PI_ALREADY_SYNCED
// The guard lets the first definition win. Since result.h is included above, a number changed only
// here has no effect wherever result.h defines the same name, so both places must change together.
#define ECAT_S_PI_ALREADY_SYNCED ((EcatResult)0x0003u)
#endif
#ifndef ECAT_S_NO_MORE_ITEMS_WAIT
// Kept apart from 0x0002 because the two ask for different reactions: 0x0002 ends an iteration,
// while this one says the list is drained for now and more may arrive.
#define ECAT_S_NO_MORE_ITEMS_WAIT ((EcatResult)0x0004u)
#endif
#ifndef ECAT_S_TIMEOUT
// A timeout with the failure bit clear. ECAT_E_TIMEOUT (0x8018) is the failing counterpart, so
// code that looks for timeouts has to decide which of the two it means.
#define ECAT_S_TIMEOUT ((EcatResult)0x0005u)
#endif
#ifndef ECAT_S_THREAD_EXIT
#define ECAT_S_THREAD_EXIT ((EcatResult)0x0006u)
#endif
#ifndef ECAT_S_SYNC_NEEDED
#define ECAT_S_SYNC_NEEDED ((EcatResult)0x0007u)
#endif
#ifndef ECAT_S_REDUNDANCY_STATE
#define ECAT_S_REDUNDANCY_STATE ((EcatResult)0x0008u)
#endif
#ifndef ECAT_S_TRY_AGAIN
#define ECAT_S_TRY_AGAIN ((EcatResult)0x0009u)
#endif
#ifndef ECAT_S_STATE_CHANGED
#define ECAT_S_STATE_CHANGED ((EcatResult)0x000Au)
#endif
#ifndef ECAT_S_PI_ACCESS_TOO_LATE
// The numbers jump from 0x000A to 0x0210 here but stay below 0x8000, so a test of the top bit
// still sorts this code and 0x0220 with the S codes.
#define ECAT_S_PI_ACCESS_TOO_LATE ((EcatResult)0x0210u)
#endif
#ifndef ECAT_S_PI_ACCESS_TOO_EARLY
#define ECAT_S_PI_ACCESS_TOO_EARLY ((EcatResult)0x0220u)
#endif
#ifndef ECAT_E_OUTOFMEMORY
// First code with the failure bit. EcatErrorCreate returns it when the lock cannot be made, but
// not when only the entries could not be allocated.
#define ECAT_E_OUTOFMEMORY ((EcatResult)0x8001u)
#endif
#ifndef ECAT_E_INVALIDARG
#define ECAT_E_INVALIDARG ((EcatResult)0x8002u)
#endif
#ifndef ECAT_E_FAIL
// Its text tells a user nothing about the cause, so a more exact code is the better result
// wherever one exists.
#define ECAT_E_FAIL ((EcatResult)0x8003u)
#endif
#ifndef ECAT_E_NOTIMPL
#define ECAT_E_NOTIMPL ((EcatResult)0x8004u)
#endif
#ifndef ECAT_E_XML_OPEN
#define ECAT_E_XML_OPEN ((EcatResult)0x8005u)
#endif
#ifndef ECAT_E_XML_INVALID
#define ECAT_E_XML_INVALID ((EcatResult)0x8006u)
#endif
#ifndef ECAT_E_NOT_CONFIGURED
// This code, ECAT_E_NOT_CONNECTED and ECAT_E_NOT_STARTED each name a step the caller has to do
// first. ECAT_E_ALREADY_CONNECTED and ECAT_E_ALREADY_STARTED report the opposite, a step done
// twice.
#define ECAT_E_NOT_CONFIGURED ((EcatResult)0x8007u)
#endif
#ifndef ECAT_E_NOT_CONNECTED
#define ECAT_E_NOT_CONNECTED ((EcatResult)0x8008u)
#endif
#ifndef ECAT_E_ALREADY_CONNECTED
#define ECAT_E_ALREADY_CONNECTED ((EcatResult)0x8009u)
#endif
#ifndef ECAT_E_INVALID_SLAVE_INDEX
#define ECAT_E_INVALID_SLAVE_INDEX ((EcatResult)0x800Au)
#endif
#ifndef ECAT_E_INVALID_TRANSITION
// Several codes deal with transitions and their texts set them apart: 0x800B for a requested state
// that cannot be reached, 0x8013 for a transition that does not fit the current master state,
// 0x8014 for an error in the transition, 0x8017 for a forbidden one and 0x802D for a slave.
#define ECAT_E_INVALID_TRANSITION ((EcatResult)0x800Bu)
#endif
#ifndef ECAT_E_DRIVER_LOAD
#define ECAT_E_DRIVER_LOAD ((EcatResult)0x800Cu)
#endif
#ifndef ECAT_E_DRIVER_INIT
#define ECAT_E_DRIVER_INIT ((EcatResult)0x800Du)
#endif
#ifndef ECAT_E_DRIVER_NOT_SUPPORTED
#define ECAT_E_DRIVER_NOT_SUPPORTED ((EcatResult)0x800Eu)
#endif
#ifndef ECAT_E_DRIVER_NOT_LOADED
#define ECAT_E_DRIVER_NOT_LOADED ((EcatResult)0x800Fu)
#endif
#ifndef ECAT_E_SEND_FRAME
#define ECAT_E_SEND_FRAME ((EcatResult)0x8010u)
#endif
#ifndef ECAT_E_RECEIVE_FRAME
#define ECAT_E_RECEIVE_FRAME ((EcatResult)0x8011u)
#endif
#ifndef ECAT_E_TRACE_OVERFLOW
#define ECAT_E_TRACE_OVERFLOW ((EcatResult)0x8012u)
#endif
#ifndef ECAT_E_INCORRECT_TRANSITION
#define ECAT_E_INCORRECT_TRANSITION ((EcatResult)0x8013u)
#endif
#ifndef ECAT_E_TRANSITION
#define ECAT_E_TRANSITION ((EcatResult)0x8014u)
#endif
#ifndef ECAT_E_INVALIDPOINTER
// EcatErrorCreate returns this for a null store. It is separate from ECAT_E_INVALIDARG (0x8002),
// so a caller that checks only for 0x8002 does not catch a null pointer reported this way.
#define ECAT_E_INVALIDPOINTER ((EcatResult)0x8015u)
#endif
#ifndef ECAT_E_INVALID_COMMAND_TYPE
#define ECAT_E_INVALID_COMMAND_TYPE ((EcatResult)0x8016u)
#endif
#ifndef ECAT_E_TRANSITION_FORBIDDEN
#define ECAT_E_TRANSITION_FORBIDDEN ((EcatResult)0x8017u)
#endif
#ifndef ECAT_E_TIMEOUT
#define ECAT_E_TIMEOUT ((EcatResult)0x8018u)
#endif
#ifndef ECAT_E_COE_ABORTED
#define ECAT_E_COE_ABORTED ((EcatResult)0x8019u)
#endif
#ifndef ECAT_E_INVALID_WKC
// In EtherCAT the working counter of a datagram is raised by the slaves that process it, so a
// wrong value means that a slave did not take part as expected. Hits of this kind have their own
// error level, 2.
#define ECAT_E_INVALID_WKC ((EcatResult)0x801Au)
#endif
#ifndef ECAT_E_INVALID_SLAVE_STATE
#define ECAT_E_INVALID_SLAVE_STATE ((EcatResult)0x801Bu)
#endif
#ifndef ECAT_E_SNAPSHOT_DATA_LOST
#define ECAT_E_SNAPSHOT_DATA_LOST ((EcatResult)0x801Cu)
#endif
#ifndef ECAT_E_ACYCLIC_DATA_NOT_SET
// The numbering continues at 0x8025 after 0x801C. The values between have neither a define nor a
// row in the table, so codes cannot serve as consecutive array indexes.
#define ECAT_E_ACYCLIC_DATA_NOT_SET ((EcatResult)0x8025u)
#endif
#ifndef ECAT_E_RESERVED_CMD
#define ECAT_E_RESERVED_CMD ((EcatResult)0x8026u)
#endif
#ifndef ECAT_E_BUFFER_SIZE
// The failing relative of ECAT_S_MORE_CALLS: there the caller goes on with further calls, here the
// size limit ends the operation.
#define ECAT_E_BUFFER_SIZE ((EcatResult)0x8027u)
#endif
#ifndef ECAT_E_BUILD_TELEGRAM
#define ECAT_E_BUILD_TELEGRAM ((EcatResult)0x8028u)
#endif
#ifndef ECAT_E_BUILD_FRAME
#define ECAT_E_BUILD_FRAME ((EcatResult)0x8029u)
#endif
#ifndef ECAT_E_CONFIG_STATE
#define ECAT_E_CONFIG_STATE ((EcatResult)0x802Au)
#endif
#ifndef ECAT_E_CONFIG_VERIFY
#define ECAT_E_CONFIG_VERIFY ((EcatResult)0x802Bu)
#endif
#ifndef ECAT_E_READ_SLAVE_STATES
#define ECAT_E_READ_SLAVE_STATES ((EcatResult)0x802Cu)
#endif
#ifndef ECAT_E_SLAVE_TRANSITION
#define ECAT_E_SLAVE_TRANSITION ((EcatResult)0x802Du)
#endif
#ifndef ECAT_E_MASTER_INIT_CMDS
#define ECAT_E_MASTER_INIT_CMDS ((EcatResult)0x802Eu)
#endif
#ifndef ECAT_E_ALREADY_STARTED
// Pairs with ECAT_E_NOT_STARTED (0x803A); the two numbers are not adjacent, so a range test cannot
// cover just this pair.
#define ECAT_E_ALREADY_STARTED ((EcatResult)0x802Fu)
#endif
#ifndef ECAT_E_THREAD_INIT
#define ECAT_E_THREAD_INIT ((EcatResult)0x8030u)
#endif
#ifndef ECAT_E_EEPROM_READ
#define ECAT_E_EEPROM_READ ((EcatResult)0x8031u)
#endif
#ifndef ECAT_E_MBX_NOT_SUPPORTED
#define ECAT_E_MBX_NOT_SUPPORTED ((EcatResult)0x8032u)
#endif
#ifndef ECAT_E_COE_NOT_SUPPORTED
#define ECAT_E_COE_NOT_SUPPORTED ((EcatResult)0x8033u)
#endif
#ifndef ECAT_E_PI_ALREADY_UNLOCKED
#define ECAT_E_PI_ALREADY_UNLOCKED ((EcatResult)0x8034u)
#endif
#ifndef ECAT_E_FRAME_SIZE
// This code and the next three share the text prefix "Process frame error" with the block at
// 0x8601 to 0x8609. These four concern the content of a frame, while that block concerns mostly
// queueing, scheduling and sending.
#define ECAT_E_FRAME_SIZE ((EcatResult)0x8035u)
#endif
#ifndef ECAT_E_FRAME_TYPE
#define ECAT_E_FRAME_TYPE ((EcatResult)0x8036u)
#endif
#ifndef ECAT_E_FRAME_CMD_LENGTH
#define ECAT_E_FRAME_CMD_LENGTH ((EcatResult)0x8037u)
#endif
#ifndef ECAT_E_FRAME_INTERNAL_DATA
#define ECAT_E_FRAME_INTERNAL_DATA ((EcatResult)0x8038u)
#endif
#ifndef ECAT_E_EEPROM_WRITE
#define ECAT_E_EEPROM_WRITE ((EcatResult)0x8039u)
#endif
#ifndef ECAT_E_NOT_STARTED
#define ECAT_E_NOT_STARTED ((EcatResult)0x803Au)
#endif
#ifndef ECAT_E_ARRAY_BOUNDS
#define ECAT_E_ARRAY_BOUNDS ((EcatResult)0x803Bu)
#endif
#ifndef ECAT_E_FRAME_RECEIVE_TIMEOUT
// 0x803C is skipped, so the code before this one is 0x803B. A loop over the numeric range would
// meet a value with no row; walking the table avoids that.
#define ECAT_E_FRAME_RECEIVE_TIMEOUT ((EcatResult)0x803Du)
#endif
#ifndef ECAT_E_EEPROM_DENIED
#define ECAT_E_EEPROM_DENIED ((EcatResult)0x803Eu)
#endif
#ifndef ECAT_E_BUSY
#define ECAT_E_BUSY ((EcatResult)0x803Fu)
#endif
#ifndef ECAT_E_INVALID_TIME
#define ECAT_E_INVALID_TIME ((EcatResult)0x8040u)
#endif
#ifndef ECAT_E_ABORTED
#define ECAT_E_ABORTED ((EcatResult)0x8041u)
#endif
#ifndef ECAT_E_SLAVE_PI_REGION
#define ECAT_E_SLAVE_PI_REGION ((EcatResult)0x8042u)
#endif
#ifndef ECAT_E_DC_SYNC
#define ECAT_E_DC_SYNC ((EcatResult)0x8043u)
#endif
#ifndef ECAT_E_BAD_CONTEXT
#define ECAT_E_BAD_CONTEXT ((EcatResult)0x8044u)
#endif
#ifndef ECAT_E_NOT_PERMITTED
#define ECAT_E_NOT_PERMITTED ((EcatResult)0x8045u)
#endif
#ifndef ECAT_E_BAD_INI
#define ECAT_E_BAD_INI ((EcatResult)0x8046u)
#endif
#ifndef ECAT_E_BAD_OBJECT
#define ECAT_E_BAD_OBJECT ((EcatResult)0x8047u)
#endif
#ifndef ECAT_E_SUBSYSTEM_IO
#define ECAT_E_SUBSYSTEM_IO ((EcatResult)0x8048u)
#endif
#ifndef ECAT_E_FILE_OPEN
// File codes start at 0x8050 after a gap from 0x8048, and 0x8053 is skipped between reading and
// encoding.
#define ECAT_E_FILE_OPEN ((EcatResult)0x8050u)
#endif
#ifndef ECAT_E_FILE_WRITE
#define ECAT_E_FILE_WRITE ((EcatResult)0x8051u)
#endif
#ifndef ECAT_E_FILE_READ
#define ECAT_E_FILE_READ ((EcatResult)0x8052u)
#endif
#ifndef ECAT_E_ENCODE
#define ECAT_E_ENCODE ((EcatResult)0x8054u)
#endif
#ifndef ECAT_E_DECODE
#define ECAT_E_DECODE ((EcatResult)0x8055u)
#endif
#ifndef ECAT_E_ADAPTER_NOT_FOUND
#define ECAT_E_ADAPTER_NOT_FOUND ((EcatResult)0x8060u)
#endif
#ifndef ECAT_E_QUEUE_FULL
// The general queue code. A full queue in frame processing has its own code, ECAT_E_PF_QUEUE_FULL
// (0x8602), so a check for a full queue may have to name both.
#define ECAT_E_QUEUE_FULL ((EcatResult)0x8070u)
#endif
#ifndef ECAT_E_QUEUE_EMPTY
#define ECAT_E_QUEUE_EMPTY ((EcatResult)0x8071u)
#endif
#ifndef ECAT_E_COE_DATA_TYPE
// The 0x81xx block is not the whole of CoE: ECAT_E_COE_ABORTED is 0x8019, ECAT_E_COE_NOT_SUPPORTED
// is 0x8033, and the VoE code 0x8150 also falls inside the block. Compare with the names instead
// of masking the high byte.
#define ECAT_E_COE_DATA_TYPE ((EcatResult)0x8100u)
#endif
#ifndef ECAT_E_COE_READ_ONLY
#define ECAT_E_COE_READ_ONLY ((EcatResult)0x8101u)
#endif
#ifndef ECAT_E_COE_WRITE_ONLY
#define ECAT_E_COE_WRITE_ONLY ((EcatResult)0x8102u)
#endif
#ifndef ECAT_E_COE_INCOMPLETE_ENTRY
#define ECAT_E_COE_INCOMPLETE_ENTRY ((EcatResult)0x8103u)
#endif
#ifndef ECAT_E_COE_SDO_INFO_ERROR
#define ECAT_E_COE_SDO_INFO_ERROR ((EcatResult)0x8104u)
#endif
#ifndef ECAT_E_VOE_NOT_SUPPORTED
#define ECAT_E_VOE_NOT_SUPPORTED ((EcatResult)0x8150u)
#endif
#ifndef ECAT_E_MASTER_LOCKED
#define ECAT_E_MASTER_LOCKED ((EcatResult)0x8200u)
#endif
#ifndef ECAT_E_NO_RIGHTS
#define ECAT_E_NO_RIGHTS ((EcatResult)0x8201u)
#endif
#ifndef ECAT_E_USER_NOT_FOUND
#define ECAT_E_USER_NOT_FOUND ((EcatResult)0x8202u)
#endif
#ifndef ECAT_E_MASTER_NAME_NOT_FOUND
#define ECAT_E_MASTER_NAME_NOT_FOUND ((EcatResult)0x8203u)
#endif
#ifndef ECAT_E_CYCLIC_TASK_NOT_FOUND
#define ECAT_E_CYCLIC_TASK_NOT_FOUND ((EcatResult)0x8204u)
#endif
#ifndef ECAT_E_AOE_ERROR_CODE
// AoE can report a failure in two places, the error code in its header and the result field of the
// command response. This code stands for the first and ECAT_E_AOE_RESULT for the second, so a
// reply with a good header can still have failed.
#define ECAT_E_AOE_ERROR_CODE ((EcatResult)0x8300u)
#endif
#ifndef ECAT_E_AOE_RESULT
#define ECAT_E_AOE_RESULT ((EcatResult)0x8301u)
#endif
#ifndef ECAT_E_AOE_HEADER
#define ECAT_E_AOE_HEADER ((EcatResult)0x8302u)
#endif
#ifndef ECAT_E_AOE_NOT_SUPPORTED
#define ECAT_E_AOE_NOT_SUPPORTED ((EcatResult)0x8303u)
#endif
#ifndef ECAT_E_AOE_ROUTE_NOT_FOUND
#define ECAT_E_AOE_ROUTE_NOT_FOUND ((EcatResult)0x8304u)
#endif
#ifndef ECAT_E_SOE_NOT_SUPPORTED
// SoE shares the high byte 0x83 with AoE: 0x8304 is the last AoE code and 0x8310 the first SoE
// one. Masking with 0xFF00 therefore does not tell the two protocols apart.
#define ECAT_E_SOE_NOT_SUPPORTED ((EcatResult)0x8310u)
#endif
#ifndef ECAT_E_SOE_ERROR
#define ECAT_E_SOE_ERROR ((EcatResult)0x8311u)
#endif
#ifndef ECAT_E_SOE_HEADER
#define ECAT_E_SOE_HEADER ((EcatResult)0x8312u)
#endif
#ifndef ECAT_E_SOE_FRAGMENT_LEFT
#define ECAT_E_SOE_FRAGMENT_LEFT ((EcatResult)0x8313u)
#endif
#ifndef ECAT_E_OD_NO_OBJECT
#define ECAT_E_OD_NO_OBJECT ((EcatResult)0x8400u)
#endif
#ifndef ECAT_E_OD_OBJECT_EXISTS
#define ECAT_E_OD_OBJECT_EXISTS ((EcatResult)0x8401u)
#endif
#ifndef ECAT_E_OD_ENTRY_DESC_EXISTS
#define ECAT_E_OD_ENTRY_DESC_EXISTS ((EcatResult)0x8402u)
#endif
#ifndef ECAT_E_OD_ENTRY_DESC_CREATE
#define ECAT_E_OD_ENTRY_DESC_CREATE ((EcatResult)0x8403u)
#endif
#ifndef ECAT_E_OD_OBJECT_TYPE
#define ECAT_E_OD_OBJECT_TYPE ((EcatResult)0x8404u)
#endif
#ifndef ECAT_E_OD_ACCESS_TYPE
#define ECAT_E_OD_ACCESS_TYPE ((EcatResult)0x8405u)
#endif
#ifndef ECAT_E_OD_DATA_TYPE
#define ECAT_E_OD_DATA_TYPE ((EcatResult)0x8406u)
#endif
#ifndef ECAT_E_OD_ACCESS_DENIED
#define ECAT_E_OD_ACCESS_DENIED ((EcatResult)0x8407u)
#endif
#ifndef ECAT_E_OD_NOT_CREATED
#define ECAT_E_OD_NOT_CREATED ((EcatResult)0x8408u)
#endif
#ifndef ECAT_E_MBX_COE_SERVICE
// The mailbox codes 0x8409 to 0x840C lie between object dictionary codes, which resume at 0x840D.
// A range test from 0x8400 to 0x840F would count these four as dictionary errors.
#define ECAT_E_MBX_COE_SERVICE ((EcatResult)0x8409u)
#endif
#ifndef ECAT_E_MBX_SDO_HEADER
#define ECAT_E_MBX_SDO_HEADER ((EcatResult)0x840Au)
#endif
#ifndef ECAT_E_MBX_SDO_LENGTH
// The limit of 10 in the table text is the 2-byte CoE header plus the 8 bytes of a basic SDO
// request or response; a length of 9 cannot hold both.
#define ECAT_E_MBX_SDO_LENGTH ((EcatResult)0x840Bu)
#endif
#ifndef ECAT_E_MBX_INVALID_SIZE
#define ECAT_E_MBX_INVALID_SIZE ((EcatResult)0x840Cu)
#endif
#ifndef ECAT_E_OD_SUBINDEX_NOT_FOUND
#define ECAT_E_OD_SUBINDEX_NOT_FOUND ((EcatResult)0x840Du)
#endif
#ifndef ECAT_E_OD_VALUE_TOO_HIGH
#define ECAT_E_OD_VALUE_TOO_HIGH ((EcatResult)0x840Eu)
#endif
#ifndef ECAT_E_OD_VALUE_TOO_LOW
#define ECAT_E_OD_VALUE_TOO_LOW ((EcatResult)0x840Fu)
#endif
#ifndef ECAT_E_LIBRARY_INITIALIZED
// This block begins at 0x8509 and not at a round number, after a gap from 0x840F. The ascending
// order of the table allows such gaps, so a new code needs a unique number and a row in the right
// place, not the next number.
#define ECAT_E_LIBRARY_INITIALIZED ((EcatResult)0x8509u)
#endif
#ifndef ECAT_E_PI_REGION_OUTSIDE
#define ECAT_E_PI_REGION_OUTSIDE ((EcatResult)0x850Au)
#endif
#ifndef ECAT_E_PI_REGION_MAPPED
#define ECAT_E_PI_REGION_MAPPED ((EcatResult)0x850Bu)
#endif
#ifndef ECAT_E_PF_GENERAL
#define ECAT_E_PF_GENERAL ((EcatResult)0x8601u)
#endif
#ifndef ECAT_E_PF_QUEUE_FULL
#define ECAT_E_PF_QUEUE_FULL ((EcatResult)0x8602u)
#endif
#ifndef ECAT_E_PF_SCHEDULER_TRANSFER
#define ECAT_E_PF_SCHEDULER_TRANSFER ((EcatResult)0x8603u)
#endif
#ifndef ECAT_E_PF_PREPARE
#define ECAT_E_PF_PREPARE ((EcatResult)0x8604u)
#endif
#ifndef ECAT_E_PF_WAIT_TIMEOUT
// Two timeouts are told apart here: this one for waiting and 0x8606 for sending. Both differ from
// ECAT_E_FRAME_RECEIVE_TIMEOUT (0x803D), which concerns receiving.
#define ECAT_E_PF_WAIT_TIMEOUT ((EcatResult)0x8605u)
#endif
#ifndef ECAT_E_PF_SEND_TIMEOUT
#define ECAT_E_PF_SEND_TIMEOUT ((EcatResult)0x8606u)
#endif
#ifndef ECAT_E_PF_SCHEDULER_DESTROYED
#define ECAT_E_PF_SCHEDULER_DESTROYED ((EcatResult)0x8607u)
#endif
#ifndef ECAT_E_PF_CANCELED
#define ECAT_E_PF_CANCELED ((EcatResult)0x8608u)
#endif
#ifndef ECAT_E_PF_TOO_LONG
#define ECAT_E_PF_TOO_LONG ((EcatResult)0x8609u)
#endif
#ifndef ECAT_E_MBXREQ_WAITING
// Waiting and finished (0x8623) describe where a mailbox request stands, yet they carry the
// failure bit. Code that polls a request has to compare with these values before it tests the top
// bit, or a pending request looks like a broken one.
#define ECAT_E_MBXREQ_WAITING ((EcatResult)0x8620u)
#endif
#ifndef ECAT_E_MBXREQ_ERROR_DATA
#define ECAT_E_MBXREQ_ERROR_DATA ((EcatResult)0x8621u)
#endif
#ifndef ECAT_E_MBXREQ_NO_ERROR_DATA
#define ECAT_E_MBXREQ_NO_ERROR_DATA ((EcatResult)0x8622u)
#endif
#ifndef ECAT_E_MBXREQ_FINISHED
#define ECAT_E_MBXREQ_FINISHED ((EcatResult)0x8623u)
#endif
#ifndef ECAT_E_MBX_GENERAL
#define ECAT_E_MBX_GENERAL ((EcatResult)0x8630u)
#endif
#ifndef ECAT_E_MBX_SYNTAX
// The last digit of the codes 0x8631 to 0x8638 follows the detail code of an EtherCAT mailbox
// error reply: detail 1 gives 0x8631 and detail 8 gives 0x8638. Detail 2 has no define here, so
// adding the detail to 0x8630 yields 0x8632, a code without a row in the table.
#define ECAT_E_MBX_SYNTAX ((EcatResult)0x8631u)
#endif
#ifndef ECAT_E_MBX_CHANNEL
#define ECAT_E_MBX_CHANNEL ((EcatResult)0x8633u)
#endif
#ifndef ECAT_E_MBX_SERVICE
#define ECAT_E_MBX_SERVICE ((EcatResult)0x8634u)
#endif
#ifndef ECAT_E_MBX_HEADER
#define ECAT_E_MBX_HEADER ((EcatResult)0x8635u)
#endif
#ifndef ECAT_E_MBX_TOO_SHORT
#define ECAT_E_MBX_TOO_SHORT ((EcatResult)0x8636u)
#endif
#ifndef ECAT_E_MBX_NO_RESOURCES
#define ECAT_E_MBX_NO_RESOURCES ((EcatResult)0x8637u)
#endif
#ifndef ECAT_E_MBX_LENGTH
#define ECAT_E_MBX_LENGTH ((EcatResult)0x8638u)
#endif
#ifndef ECAT_E_MODULE_INIT
#define ECAT_E_MODULE_INIT ((EcatResult)0x8700u)
#endif
#ifndef ECAT_E_RPC_CONNECTION
#define ECAT_E_RPC_CONNECTION ((EcatResult)0x8801u)
#endif
#ifndef ECAT_E_RPC_PARSE
#define ECAT_E_RPC_PARSE ((EcatResult)0x8802u)
#endif
#ifndef ECAT_E_RPC_CHANNEL
#define ECAT_E_RPC_CHANNEL ((EcatResult)0x8803u)
#endif
#ifndef ECAT_E_RPC_LIBRARY
#define ECAT_E_RPC_LIBRARY ((EcatResult)0x8804u)
#endif
#ifndef ECAT_E_RPC_ENTRY_EMPTY
// Says that no further items could be retrieved, much like ECAT_S_NO_MORE_ITEMS, but with the
// failure bit set. A loop over remote entries that ends only on 0x0002 would take this for an
// error.
#define ECAT_E_RPC_ENTRY_EMPTY ((EcatResult)0x8805u)
#endif
#ifndef ECAT_E_SYSCALL
// Highest code and last row of the table. A larger code goes after it, and this row then needs a
// trailing backslash, or the macro ends before the new row. A define without a row still compiles,
// but the code then has no text.
#define ECAT_E_SYSCALL ((EcatResult)0x8806u)
#endif

/* X(name, text) in ascending code order; the lookup relies on that order. */
#define ECAT_RESULT_TABLE(X) \
  X(ECAT_S_OK, "No error") \
  X(ECAT_S_MORE_CALLS, "Buffer size limit for current call. Require more calls") \
  X(ECAT_S_NO_MORE_ITEMS, "No more items (for get next functions)") \
  X(ECAT_S_PI_ALREADY_SYNCED, "Process Image double buffer is already synchronized") \
  X(ECAT_S_NO_MORE_ITEMS_WAIT, "No more items, but wait for new events(mailbox)") \
  X(ECAT_S_TIMEOUT, "Timeout") \
  X(ECAT_S_THREAD_EXIT, "Thread exit code") \
  X(ECAT_S_SYNC_NEEDED, "Call need synchronization (internal)") \
  X(ECAT_S_REDUNDANCY_STATE, "Indicate network redundancy state") \
  X(ECAT_S_TRY_AGAIN, "Try again") \
  X(ECAT_S_STATE_CHANGED, "Object has changed its state.") \
  X(ECAT_S_PI_ACCESS_TOO_LATE, "PI access is to late, some bus data can be lost") \
  X(ECAT_S_PI_ACCESS_TOO_EARLY, "PI access is to fast, no bus data change since last access") \
  X(ECAT_E_OUTOFMEMORY, "Memory limit(usually can not allocate new memory)") \
  X(ECAT_E_INVALIDARG, "Function calls with invalid arguments") \
  X(ECAT_E_FAIL, "General error") \
  X(ECAT_E_NOTIMPL, "Function not implemented") \
  X(ECAT_E_XML_OPEN, "Can't open xml file") \
  X(ECAT_E_XML_INVALID, "Xml configuration file contains errors") \
  X(ECAT_E_NOT_CONFIGURED, "Master not configured. You must configure master before call") \
  X(ECAT_E_NOT_CONNECTED, "Master not connected. You must connect master before call") \
  X(ECAT_E_ALREADY_CONNECTED, "Master already connected") \
  X(ECAT_E_INVALID_SLAVE_INDEX, "Invalid slave index") \
  X(ECAT_E_INVALID_TRANSITION, "Invalid transition. Can't transit master to request state") \
  X(ECAT_E_DRIVER_LOAD, "Can't load driver") \
  X(ECAT_E_DRIVER_INIT, "Can't initialize driver") \
  X(ECAT_E_DRIVER_NOT_SUPPORTED, "Driver not supported") \
  X(ECAT_E_DRIVER_NOT_LOADED, "Driver not loaded") \
  X(ECAT_E_SEND_FRAME, "Can't send frame") \
  X(ECAT_E_RECEIVE_FRAME, "Can't receive frame") \
  X(ECAT_E_TRACE_OVERFLOW, "Trace buffer overflow") \
  X(ECAT_E_INCORRECT_TRANSITION, "Incorrect transition for current master state") \
  X(ECAT_E_TRANSITION, "Transition error") \
  X(ECAT_E_INVALIDPOINTER, "Invalid pointer") \
  X(ECAT_E_INVALID_COMMAND_TYPE, "Invalid command type") \
  X(ECAT_E_TRANSITION_FORBIDDEN, "Transition forbidden (can't send frames to the network)") \
  X(ECAT_E_TIMEOUT, "Call timeout") \
  X(ECAT_E_COE_ABORTED, "Mailbox CanOpen transition aborted") \
  X(ECAT_E_INVALID_WKC, "Invalid working counter received") \
  X(ECAT_E_INVALID_SLAVE_STATE, "Invalid slave state") \
  X(ECAT_E_SNAPSHOT_DATA_LOST, "Data lose at snapshot call") \
  X(ECAT_E_ACYCLIC_DATA_NOT_SET, "Acyclic cmd data is not set") \
  X(ECAT_E_RESERVED_CMD, "Can't add reserved cmd to command container") \
  X(ECAT_E_BUFFER_SIZE, "Buffer size limit") \
  X(ECAT_E_BUILD_TELEGRAM, "Can't build ecat telegram") \
  X(ECAT_E_BUILD_FRAME, "Can't build ecat frame") \
  X(ECAT_E_CONFIG_STATE, "Can't load configuration at current master state") \
  X(ECAT_E_CONFIG_VERIFY, "Can't load configuration because verification errors") \
  X(ECAT_E_READ_SLAVE_STATES, "Can't read slave states from network") \
  X(ECAT_E_SLAVE_TRANSITION, "Can't transit slave to request state") \
  X(ECAT_E_MASTER_INIT_CMDS, "Can't send master init commands") \
  X(ECAT_E_ALREADY_STARTED, "Master already started") \
  X(ECAT_E_THREAD_INIT, "Can't initialize thread") \
  X(ECAT_E_EEPROM_READ, "Error occurred while reading EEPROM") \
  X(ECAT_E_MBX_NOT_SUPPORTED, "Mailbox not supported") \
  X(ECAT_E_COE_NOT_SUPPORTED, "Mailbox CoE not supported") \
  X(ECAT_E_PI_ALREADY_UNLOCKED, "Process Image already unlocked") \
  X(ECAT_E_FRAME_SIZE, "Process frame error: invalid frame size") \
  X(ECAT_E_FRAME_TYPE, "Process frame error: unsupported EtherCAT frame type") \
  X(ECAT_E_FRAME_CMD_LENGTH, "Process frame error: invalid command length") \
  X(ECAT_E_FRAME_INTERNAL_DATA, "Process frame error: invalid internal data") \
  X(ECAT_E_EEPROM_WRITE, "Error occurred while writing EEPROM") \
  X(ECAT_E_NOT_STARTED, "Master not started. You must start master before call") \
  X(ECAT_E_ARRAY_BOUNDS, "Array bounds error exceeded") \
  X(ECAT_E_FRAME_RECEIVE_TIMEOUT, "Frame receive time-out") \
  X(ECAT_E_EEPROM_DENIED, "Access to EEPROM temporarily denied") \
  X(ECAT_E_BUSY, "Busy") \
  X(ECAT_E_INVALID_TIME, "Invalid time") \
  X(ECAT_E_ABORTED, "Call has been aborted") \
  X(ECAT_E_SLAVE_PI_REGION, "Slave PI region doesn't exist") \
  X(ECAT_E_DC_SYNC, "EtherCAT DC synchronization error") \
  X(ECAT_E_BAD_CONTEXT, "Bad context") \
  X(ECAT_E_NOT_PERMITTED, "Operation is not permitted") \
  X(ECAT_E_BAD_INI, "Bad Master INI file content") \
  X(ECAT_E_BAD_OBJECT, "Bad object") \
  X(ECAT_E_SUBSYSTEM_IO, "Can't send/receive data between Master subsystems") \
  X(ECAT_E_FILE_OPEN, "Can't open file") \
  X(ECAT_E_FILE_WRITE, "Can't write to file") \
  X(ECAT_E_FILE_READ, "Can't read from file") \
  X(ECAT_E_ENCODE, "Can't encode data") \
  X(ECAT_E_DECODE, "Can't decode data") \
  X(ECAT_E_ADAPTER_NOT_FOUND, "Ethernet adapter cannot be found.") \
  X(ECAT_E_QUEUE_FULL, "Queue has no resource to complete operation.") \
  X(ECAT_E_QUEUE_EMPTY, "Queue has no items to return.") \
  X(ECAT_E_COE_DATA_TYPE, "CoE: Unsupported CANOpen data type") \
  X(ECAT_E_COE_READ_ONLY, "CoE: Access to read only object") \
  X(ECAT_E_COE_WRITE_ONLY, "CoE: Access to write only object") \
  X(ECAT_E_COE_INCOMPLETE_ENTRY, "CoE: Incomplete object entry description") \
  X(ECAT_E_COE_SDO_INFO_ERROR, "CoE: SDO information error response") \
  X(ECAT_E_VOE_NOT_SUPPORTED, "Mailbox VoE not supported") \
  X(ECAT_E_MASTER_LOCKED, "Master is already locked") \
  X(ECAT_E_NO_RIGHTS, "No rights to complete this operation") \
  X(ECAT_E_USER_NOT_FOUND, "User not found in the configuration") \
  X(ECAT_E_MASTER_NAME_NOT_FOUND, "Master name cannot be found") \
  X(ECAT_E_CYCLIC_TASK_NOT_FOUND, "ENI cyclic task cannot be found") \
  X(ECAT_E_AOE_ERROR_CODE, "Error code in AoE header is received") \
  X(ECAT_E_AOE_RESULT, "Result in AoE command response not 0") \
  X(ECAT_E_AOE_HEADER, "Failed to build/parse AoE header") \
  X(ECAT_E_AOE_NOT_SUPPORTED, "Mailbox AoE not supported") \
  X(ECAT_E_AOE_ROUTE_NOT_FOUND, "AoE route not found") \
  X(ECAT_E_SOE_NOT_SUPPORTED, "Mailbox SoE not supported") \
  X(ECAT_E_SOE_ERROR, "Error bit in SoE response is true. See error code for more information") \
  X(ECAT_E_SOE_HEADER, "Failed to build/parse SoE header") \
  X(ECAT_E_SOE_FRAGMENT_LEFT, "SoE Fragment is left") \
  X(ECAT_E_OD_NO_OBJECT, "No object in OD") \
  X(ECAT_E_OD_OBJECT_EXISTS, "Object is already in OD") \
  X(ECAT_E_OD_ENTRY_DESC_EXISTS, "OD entry description already exists") \
  X(ECAT_E_OD_ENTRY_DESC_CREATE, "Failed to create OD entry description") \
  X(ECAT_E_OD_OBJECT_TYPE, "OD object type is invalid") \
  X(ECAT_E_OD_ACCESS_TYPE, "OD access type is invalid") \
  X(ECAT_E_OD_DATA_TYPE, "Invalid OD data type") \
  X(ECAT_E_OD_ACCESS_DENIED, "Access to OD denied") \
  X(ECAT_E_OD_NOT_CREATED, "OD has not been created") \
  X(ECAT_E_MBX_COE_SERVICE, "Mailbox error: not supported CoE service in CoE header") \
  X(ECAT_E_MBX_SDO_HEADER, "Mailbox error: invalid CoE SDO header") \
  X(ECAT_E_MBX_SDO_LENGTH, "Mailbox error: CoE SDO service with Len < 10") \
  X(ECAT_E_MBX_INVALID_SIZE, "Mailbox error: invalid size") \
  X(ECAT_E_OD_SUBINDEX_NOT_FOUND, "Sub-object not found in object") \
  X(ECAT_E_OD_VALUE_TOO_HIGH, "Entry value is more than maximum") \
  X(ECAT_E_OD_VALUE_TOO_LOW, "Entry value is less than minimum") \
  X(ECAT_E_LIBRARY_INITIALIZED, "Master library already initialized") \
  X(ECAT_E_PI_REGION_OUTSIDE, "The specified region is out of process image") \
  X(ECAT_E_PI_REGION_MAPPED, "The specified region of process image is already mapped") \
  X(ECAT_E_PF_GENERAL, "Process frame error: general error") \
  X(ECAT_E_PF_QUEUE_FULL, "Process frame error: queued is full") \
  X(ECAT_E_PF_SCHEDULER_TRANSFER, "Process frame error: can't transfer frame to scheduler") \
  X(ECAT_E_PF_PREPARE, "Process frame error: error preparing to send") \
  X(ECAT_E_PF_WAIT_TIMEOUT, "Process frame error: waiting timeout is expired") \
  X(ECAT_E_PF_SEND_TIMEOUT, "Process frame error: sending timeout is expired") \
  X(ECAT_E_PF_SCHEDULER_DESTROYED, "Process frame error: scheduler is destroyed") \
  X(ECAT_E_PF_CANCELED, "Process frame error: canceled") \
  X(ECAT_E_PF_TOO_LONG, "Process frame error: frame is too long") \
  X(ECAT_E_MBXREQ_WAITING, "Mailbox request is waiting for outcoming data") \
  X(ECAT_E_MBXREQ_ERROR_DATA, "Mailbox request answered with error data") \
  X(ECAT_E_MBXREQ_NO_ERROR_DATA, "Answer to mailbox request doesn't contain error data") \
  X(ECAT_E_MBXREQ_FINISHED, "Mailbox request is already finished") \
  X(ECAT_E_MBX_GENERAL, "Mailbox general error") \
  X(ECAT_E_MBX_SYNTAX, "Syntax of Mailbox Header is wrong") \
  X(ECAT_E_MBX_CHANNEL, "Wrong channel number is used for Mailbox") \
  X(ECAT_E_MBX_SERVICE, "The service in the mailbox protocol is not supported") \
  X(ECAT_E_MBX_HEADER, "The header of the mailbox protocol is wrong") \
  X(ECAT_E_MBX_TOO_SHORT, "Length of received mailbox data is too short") \
  X(ECAT_E_MBX_NO_RESOURCES, "Mailbox protocol cannot be processed because of limited resources") \
  X(ECAT_E_MBX_LENGTH, "The length of data is inconsistent") \
  X(ECAT_E_MODULE_INIT, "Master module initialization failed") \
  X(ECAT_E_RPC_CONNECTION, "Connection to remote side is not initialized or broken") \
  X(ECAT_E_RPC_PARSE, "Could not parse respond") \
  X(ECAT_E_RPC_CHANNEL, "Could not initialize RPC channel") \
  X(ECAT_E_RPC_LIBRARY, "Could not initialize library") \
  X(ECAT_E_RPC_ENTRY_EMPTY, "Entry content is empty. No additional items could be retrieved") \
  X(ECAT_E_SYSCALL, "System call failed")

/* Trace severities (bits) and locations (bits) with their printed names. */
#define ECAT_TRACE_SEVERITY_TRACE   0x0001u /* "T" */
// Severities are single bits so that they combine in a mask: 0x0002 | 0x0004 gives 0x0006,
// warnings and errors without plain traces. All three together are 0x0007.
#define ECAT_TRACE_SEVERITY_WARNING 0x0002u /* "W" */
#define ECAT_TRACE_SEVERITY_ERROR   0x0004u /* "E" */

// Locations start at 0x0020 and so share no bit with the severities 0x0001 to 0x0004. The two
// still travel in separate arguments and have separate masks, and a severity must not be passed
// where a location is expected.
#define ECAT_TRACE_LOCATION_MASTER        0x0020u
#define ECAT_TRACE_LOCATION_SLAVE         0x0040u
#define ECAT_TRACE_LOCATION_FRAME         0x0080u
#define ECAT_TRACE_LOCATION_COMMAND       0x0100u
#define ECAT_TRACE_LOCATION_MASTER_THREAD 0x0200u
#define ECAT_TRACE_LOCATION_LOADER        0x0400u
#define ECAT_TRACE_LOCATION_MAILBOX       0x0800u
// The next location is 0x4000, so bit 0x2000 has no name in this list. A mask built by ORing the
// named locations is 0xDFE0 and differs from 0xFFFF.
#define ECAT_TRACE_LOCATION_COE           0x1000u
#define ECAT_TRACE_LOCATION_AOE           0x4000u
// Takes the top bit of the 16-bit location words. A location above this one would need wider
// fields in the entry and the store as well as wider parameters.
#define ECAT_TRACE_LOCATION_SOE           0x8000u

/* Hit counters exist for levels 0 send, 1 receive, 2 working counter,
 * 3 parse; any other level (0xFFFF: none) counts nowhere. */
#define ECAT_ERROR_LEVEL_COUNT 4u
// Lies far above the last counted level, 3, so a plain comparison with ECAT_ERROR_LEVEL_COUNT
// sorts it out without a special case. It also fills the 16-bit level parameter exactly.
#define ECAT_ERROR_LEVEL_NONE  0xFFFFu

// At 256 bytes of text per entry this default comes to 8192 * 256 = 2,097,152 bytes, or 2 MiB, for
// the texts alone. Raising it raises the memory of every master, since each one has its own store.
#define ECAT_ERROR_DEFAULT_CAPACITY 8192u
#define ECAT_ERROR_TEXT_SIZE        256u  /* per entry buffer */
// A line of 254 characters and its terminator take 255 of the 256 bytes. This limit has to stay
// below ECAT_ERROR_TEXT_SIZE; at 256 there would be no room left for the terminator.
#define ECAT_ERROR_LINE_MAX         254u  /* characters of a stored line */
// One less than the limit for a single line. A text of 600 characters needs at least three
// entries, because two hold no more than 506, so one call can take several places in the store and
// push out several older lines.
#define ECAT_ERROR_SPLIT_PIECE_MAX  253u  /* characters per entry of a split text */

/* Trace mode bit 0: store lines. */
#define ECAT_TRACE_MODE_ENABLED 0x0001u

// Declared but left incomplete, since the store holds only a pointer to it. Code that includes
// this header cannot look into the lock, and the lock can change without altering the layout of
// the store.
struct tagEcatCriticalSection;

// One stored trace line. Copying the struct copies only the text pointer, so two copies share one
// buffer, and only one of them may count as its owner when the buffer is released.
typedef struct tagEcatErrorEntry {
  // One of the ECAT_TRACE_SEVERITY bits, in the form EcatErrorGetSeverityStrById takes.
  uint16_t severity;
  uint16_t location;
  // A pointer, not an array: sizeof on this field gives the pointer size, so writes have to be
  // bounded by ECAT_ERROR_TEXT_SIZE.
  char* text;           /* ECAT_ERROR_TEXT_SIZE bytes, owned by the entry */
  // After a reader has taken 100 characters of a 250-character line, this is 100 and the line
  // stays the oldest one. The position lives in the entry and not with the caller, so two readers
  // of one store would each get parts of the same line. While pieces remain, the reported length
  // can exceed the reader's buffer and must be compared with its size before it is used as the
  // index of the terminator.
  uint16_t readOffset;  /* where a reader fetching in pieces continues */
} tagEcatErrorEntry;

/* One per master. Mode, masks and capacity are 16-bit words that the API
 * reads and writes directly; the store itself touches them atomically. */
typedef struct tagEcatError {
  // Bit 0, ECAT_TRACE_MODE_ENABLED, decides whether lines are stored, so test that bit and not the
  // whole word: 0x0002 is nonzero but has storing off.
  uint16_t traceMode;
  // Indexed by the level argument, which must be below 4 before it is used here;
  // ECAT_ERROR_LEVEL_NONE as an index would reach far past the array. With the usual 4-byte
  // alignment the counters start at offset 4, after two bytes of padding behind traceMode.
  uint32_t hitCounters[ECAT_ERROR_LEVEL_COUNT];
  // A set of ECAT_TRACE_SEVERITY bits, held apart from locationMask so that severity and origin
  // can be chosen independently.
  uint16_t severityMask;
  uint16_t locationMask;
  // The two indexes, the count and the capacity are all 16 bits wide. With the largest capacity,
  // 65535, the last slot is 65534 and still fits; a wider capacity would need wider indexes too.
  uint16_t writeIndex;
  // Reading starts from the oldest line, so this marks the entry that the next
  // EcatErrorGetErrorDesc call is about.
  uint16_t oldestIndex;
  // In a ring, equal write and oldest positions can mean either empty or full, and the count tells
  // these apart. At 0 a read returns ECAT_S_NO_MORE_ITEMS.
  uint16_t count;
  uint16_t capacity;
  // Can still be unallocated after EcatErrorCreate has succeeded, because a failed allocation is
  // put off to the first write. Code that touches the array directly has to allow for that.
  tagEcatErrorEntry* entries;
  // Belongs to this store, so the store must not be copied by value: the copy would point to the
  // same lock and entries but keep its own indexes and count, and the two would drift apart.
  struct tagEcatCriticalSection* lock; /* "ECAT_ERROR_LOCK" */
} tagEcatError;

// The functions up to the matching end macro use only types that C knows and have distinct names,
// because C linkage rules out overloads. Keep both properties when adding one.
RAVN_EXTERN_C_BEGIN

RAVN_EXPORT const char* EcatErrorGetErrorMessage(EcatResult code);
// Takes one severity bit, not a mask. The results are the letters noted beside the defines, so
// 0x0004 gives "E".
RAVN_EXPORT const char* EcatErrorGetSeverityStrById(uint16_t severity);
// Expects a single ECAT_TRACE_LOCATION bit, as stored in the location field of an entry.
RAVN_EXPORT const char* EcatErrorGetLocationStrById(uint16_t location);

/* 0x8015 for no store, 0x8001 when the lock cannot be made. The entries are
 * allocated up front; when that fails the first write allocates them. */
RAVN_EXPORT EcatResult EcatErrorCreate(tagEcatError* store);
RAVN_EXPORT void EcatErrorClear(tagEcatError* store);
// Ends what EcatErrorCreate began. The struct itself comes from the caller, who passes a pointer
// to it in both calls and stays responsible for its memory.
RAVN_EXPORT void EcatErrorDestroy(tagEcatError* store);
// Pass ECAT_TRACE_MODE_ENABLED to have lines stored. With bit 0 clear the setters store nothing,
// but they still return 1 for a level below 4.
RAVN_EXPORT EcatResult EcatErrorSetTraceMode(tagEcatError* store, uint16_t mode, uint32_t* check);
/* Keeps the newest lines, oldest first. */
RAVN_EXPORT EcatResult EcatErrorSetMaxTraceCount(tagEcatError* store, uint16_t capacity);

/* 1 when the line was stored, else 1 if level < 4, else 0; 0 for no store. */
RAVN_EXPORT uint32_t EcatErrorSetError(tagEcatError* store, uint16_t severity, uint16_t location, uint16_t level,
                                       const char* format, va_list args);
// For callers that have the arguments at hand; EcatErrorSetError serves wrappers that already hold
// a va_list. A result of 1 does not prove that the line was stored: level 2 gives 1 even with
// tracing off, and only with ECAT_ERROR_LEVEL_NONE does 1 mean stored. The result is 0 or 1, so
// the narrower return type loses nothing. The arguments must match the format, as with printf.
RAVN_EXPORT uint8_t EcatMasterSetErrorEx(tagEcatError* store, uint16_t severity, uint16_t location, uint16_t level,
                                         const char* format, ...);
/* Stores an already formatted text of `length` characters, in 253-character
 * entries when long; the first carries the header. Same result rule. */
RAVN_EXPORT uint32_t EcatErrorSetErrorSplit(tagEcatError* store, uint16_t severity, uint16_t location,
                                            uint16_t level, const char* text, uint32_t length);
/* Oldest line first. Copies no terminator: the caller terminates with
 * *length. A line longer than the buffer comes in pieces; *length is the
 * part still unread. 2 when the store is empty. */
RAVN_EXPORT EcatResult EcatErrorGetErrorDesc(tagEcatError* store, uint16_t* severity, uint16_t* location,
                                             char* buffer, uint32_t bufferLength, uint32_t* length);

// What follows is for C++ only: namespaces are not part of C, and inline constexpr variables need
// C++17. C code gets the same rows by expanding ECAT_RESULT_TABLE itself.
RAVN_EXTERN_C_END

#ifdef __cplusplus
namespace ravn {

// One row of the table as data. Both strings are literals with static lifetime, so they can be
// kept without copying and must not be freed.
struct EcatResultText {
  // The row number is not the code. Rows 0 to 10 do hold codes 0x0000 to 0x000A, but row 11 holds
  // 0x0210 and row 13 holds 0x8001, so a row has to be found by comparing this field.
  EcatResult code;
  // The spelling of the macro, such as "ECAT_S_OK", made with the # operator, which does not
  // expand its argument. Passing the name through one more macro first would expand it and store
  // the text of the cast expression instead.
  const char* name;
  // The readable text from the second argument of X, meant for display. Compare the code and not
  // this text, since the wording may change.
  const char* text;
};

/* The table as data, for lookups, the RPC server and tests. */
inline constexpr EcatResultText kEcatResultTable[] = {
#define RAVN_ECAT_RESULT_ROW(name, text) {name, #name, text},
    ECAT_RESULT_TABLE(RAVN_ECAT_RESULT_ROW)
#undef RAVN_ECAT_RESULT_ROW
};

}  // namespace ravn
#endif

#endif /* RAVN_MASTER_ERROR_H */
