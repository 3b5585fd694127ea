// Caps on what a peer's scalars make the card do. The executor's handlers
// size a response buffer, or wait, by a count the request only names (the
// bytes are not on the wire), so one request could make the card allocate
// and send the message limit or hold the executor for hours. Each capped row
// answers 0x8002 with one line in the master's error store; everything below
// a cap goes to the executor's own handler unchanged.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "backend.h"
#include "ravn/master/frame.h"
#include "ravn/master/frame_logger.h"
#include "ravn/master/master.h"

namespace {

constexpr EcatResult kRefused = ECAT_E_INVALIDARG;
// A raw command is one datagram: its data fills at most one frame.
constexpr uint64_t kMaxCommandData = ECAT_FRAME_MAX_DATA;
// Handles the service keeps for its peers at once, each a record of the
// card (a raw command holds up to two copies of its data).
constexpr uint64_t kMaxHandles = 1024;
// A slave list names at most every slave a master can hold.
constexpr uint64_t kMaxListedSlaves = ECAT_MASTER_MAX_SLAVES;
// Connection pairs per call: the caller pages with the first pair.
constexpr uint64_t kMaxS2SPairs = 0xFFFF;
// A mailbox request's answer is one CoE transfer (16-bit count, 0xFFFF
// marks an unanswered upload).
constexpr uint64_t kMaxMailboxAnswer = 0xFFFE;
// A snapshot waits (interval + 1) * count cycles under the executor's lock:
// at most a minute at 1 ms, the executor's wait ceiling.
constexpr uint64_t kMaxSnapshotCycles = 60000;

uint64_t scalar(CRPCCommand& command, uint32_t n) {
    const _ECAT_VALUE* v = command.GetRcvCustomParam(n);
    return v != nullptr ? v->value : 0;
}

// The largest of the first count u32 elements of an array parameter.
uint64_t largest(CRPCCommand& command, uint32_t n, uint64_t count) {
    const _ECAT_VALUE* v = command.GetRcvCustomParam(n);
    if (v == nullptr || v->array.data == nullptr) return 0;
    const uint64_t present = v->array.length / 4u;
    uint64_t most = 0;
    for (uint64_t i = 0; i < count && i < present; ++i) {
        uint32_t element = 0;
        std::memcpy(&element, static_cast<const uint8_t*>(v->array.data) + 4u * i, 4);
        if (element > most) most = element;
    }
    return most;
}

}  // namespace

bool CRPCExecutorUserToUser::over_cap(void* m, const char* row, const char* what, uint64_t asked, uint64_t cap) {
    if (asked <= cap) return false;
    char text[160];
    const int n = std::snprintf(text, sizeof text, "RPC %s: %s %" PRIu64 " refused, at most %" PRIu64 ".", row, what,
                                asked, cap);
    if (m != nullptr && n > 0) RAVN_ENTRY(EcatAddTraceMessage)(m, text, static_cast<uint32_t>(n));
    return true;
}

#define RAVN_CAPPED_HANDLER(row, what, asked, cap)                                                     \
    uint32_t CRPCExecutorUserToUser::row(CRPCCommand& command, _ECAT_VALUE& result, _ECAT_VALUE& master) { \
        if (over_cap(Index2Handle(master.value, EcatObjectTypeMaster), #row, what, asked, cap)) {     \
            result.value = kRefused;                                                                  \
            return 0;                                                                                 \
        }                                                                                             \
        return CRPCExecutor::row(command, result, master);                                            \
    }

// p5: the records of the ring a switch-on (p3 1, p4 bit 0 clear) allocates;
// the master refuses it too, but says so only once it runs.
RAVN_CAPPED_HANDLER(EnableFrameLogger, "a ring of",
                    scalar(command, 3) != 0 && (scalar(command, 4) & 1u) == 0 ? scalar(command, 5) : 0,
                    ECAT_FRAME_LOGGER_MAX_COUNT)
// p5: the length of the buffer the handler makes.
RAVN_CAPPED_HANDLER(EcatMasterCommandGetData, "a length of", scalar(command, 5), kMaxCommandData)
// A row that makes a handle: refused once the service keeps its most, and
// for a raw command (p5 its data length) past one frame's datagram.
uint32_t CRPCExecutorUserToUser::EcatMasterCommandCreate(CRPCCommand& command, _ECAT_VALUE& result,
                                                         _ECAT_VALUE& master) {
    void* m = Index2Handle(master.value, EcatObjectTypeMaster);
    if (over_cap(m, "EcatMasterCommandCreate", "a length of", scalar(command, 5), kMaxCommandData) ||
        over_cap(m, "EcatMasterCommandCreate", "a handle numbered", uint64_t(Count()) + 1, kMaxHandles)) {
        result.value = kRefused;
        return 0;
    }
    return CRPCExecutor::EcatMasterCommandCreate(command, result, master);
}

RAVN_CAPPED_HANDLER(SlaveODCreateObject, "a handle numbered", uint64_t(Count()) + 1, kMaxHandles)
// p7: the pairs each of the three lists the handler makes holds.
RAVN_CAPPED_HANDLER(GetS2SConnections, "a count of", scalar(command, 7), kMaxS2SPairs)
// p5: the answer size of each of the p3 requests, summed into one buffer.
RAVN_CAPPED_HANDLER(EcatMailboxReceive, "an answer size of", largest(command, 5, scalar(command, 3)),
                    kMaxMailboxAnswer)
// p6 interval, p7 count.
RAVN_CAPPED_HANDLER(GetPISnapshot, "a wait in cycles of", (scalar(command, 6) + 1) * scalar(command, 7),
                    kMaxSnapshotCycles)
RAVN_CAPPED_HANDLER(GetProcessImageSnapshot, "a wait in cycles of", (scalar(command, 6) + 1) * scalar(command, 7),
                    kMaxSnapshotCycles)

// The slave-list rows: p3 (p4 behind a master word or record) is the count
// of listed slaves, each a loop pass and a record of the answer.
RAVN_CAPPED_HANDLER(GetSlavesState, "a list of", scalar(command, 3), kMaxListedSlaves)
RAVN_CAPPED_HANDLER(GetSlavesState2, "a list of", scalar(command, 3), kMaxListedSlaves)
RAVN_CAPPED_HANDLER(SSGetSIIContent, "a list of", scalar(command, 3), kMaxListedSlaves)
RAVN_CAPPED_HANDLER(ReadEEPROM, "a list of", scalar(command, 3), kMaxListedSlaves)
RAVN_CAPPED_HANDLER(ReadEEPROMByFixAddress, "a list of", scalar(command, 3), kMaxListedSlaves)
RAVN_CAPPED_HANDLER(WriteEEPROM, "a list of", scalar(command, 3), kMaxListedSlaves)
RAVN_CAPPED_HANDLER(WriteEEPROMByFixAddress, "a list of", scalar(command, 3), kMaxListedSlaves)
RAVN_CAPPED_HANDLER(ReadMemory, "a list of", scalar(command, 3), kMaxListedSlaves)
RAVN_CAPPED_HANDLER(WriteMemory, "a list of", scalar(command, 3), kMaxListedSlaves)
RAVN_CAPPED_HANDLER(UpdateChecksum, "a list of", scalar(command, 3), kMaxListedSlaves)
RAVN_CAPPED_HANDLER(GetDLStatus, "a list of", scalar(command, 3), kMaxListedSlaves)
RAVN_CAPPED_HANDLER(GetDLStatusByFixAddress, "a list of", scalar(command, 3), kMaxListedSlaves)
RAVN_CAPPED_HANDLER(GetSlaveActivePos, "a list of", scalar(command, 3), kMaxListedSlaves)
RAVN_CAPPED_HANDLER(GetDiagnosticStates, "a list of", scalar(command, 4), kMaxListedSlaves)
RAVN_CAPPED_HANDLER(GetDiagnostics, "a list of", scalar(command, 4), kMaxListedSlaves)

#undef RAVN_CAPPED_HANDLER
