// The frame data logger: a thread drains the raw frame slots the master's
// send scheduler fills into ".emlog" files, optionally behind a trigger on a
// process-image variable with a ring of the frames before it. It reaches the
// system only through the hooks below, which the executor's back-end supplies
// (tests supply fakes).
//
// File format: records {u64 time, u16 length, length bytes}, little-endian,
// no gaps. Each file starts with a marker record (see kMarker) stamped 1000 ns
// before its first frame; every further record is a frame slot as taken.
//
// Trigger and ring: while waiting for the trigger every taken frame goes into
// the ring (a full ring drops its oldest). When the trigger fires the ring is
// written oldest first, with the file's marker and the size cut like any
// other write; those frames are the pre-trigger window and do not count
// toward the post-trigger limit, which is the ring's capacity counted from
// the first frame taken after the trigger. Each numbered file counts its own
// post-trigger frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "ravn/rpc/RPCExecutor.h"

class CDataLoggerEx : public virtual CRPCExecutor {
public:
    static constexpr uint32_t kSlotSize = 1528;  // one raw data-log slot
    static constexpr uint32_t kSlotCount = 2000;
    static constexpr uint32_t kBufferSize = kSlotSize * kSlotCount;  // 3,056,000
    // A slot is read only when it fits whole before the buffer's end.
    static constexpr uint32_t kOffsetLimit = kBufferSize - kSlotSize + 1;  // 3,054,473
    static constexpr uint16_t kMaxFrameLength = 1518;  // slot length word: frame + 4
    static constexpr uint32_t kRecordHeader = 10;      // u64 time, u16 length
    static constexpr uint32_t kNumberedFiles = 100;
    // The pre-trigger ring: ten of the master's frame buffers (30.6 MB), the
    // frames a file takes at once when the trigger fires. More only holds
    // memory the card cannot spare.
    static constexpr uint32_t kMaxPreTrigger = 10 * kSlotCount;
    static constexpr size_t kNameSize = 256;
    static constexpr uint64_t kMarkerLead = 1000;  // ns before the first frame
    static constexpr uint8_t kMarker[18] = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x78,
                                            0x90, 0x5A, 0xA5, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00};
    static constexpr uint32_t kMarkerRecordSize = kRecordHeader + sizeof kMarker;  // 28
    static constexpr uint64_t kIdleSleepNs = 1000000;
    static constexpr uint8_t kNumberedFlag = 0x80;  // trigger byte: numbered files
    static constexpr uint8_t kComparisonMask = 0x7F;

    enum Comparison : uint8_t {
        kEqual = 1,
        kNotEqual = 2,
        kLess = 3,
        kGreater = 4,
        kLessOrEqual = 5,
        kGreaterOrEqual = 6,
        kIsNaN = 7,
    };
    // CoE base data type codes of the trigger variable.
    enum VariableType : uint8_t {
        kBoolean = 1,
        kInteger8 = 2,
        kInteger16 = 3,
        kInteger32 = 4,
        kUnsigned8 = 5,
        kUnsigned16 = 6,
        kUnsigned32 = 7,
        kReal32 = 8,
        kReal64 = 17,
        kInteger64 = 21,
        kUnsigned64 = 27,
    };

    using ThreadFunction = void* (*)(void*);

    CDataLoggerEx();
    // Frees what a run left; the thread must be gone (the deriving class,
    // whose hooks the thread calls, ends and joins it first).
    ~CDataLoggerEx() override;

    // ---- hooks, in slot order -------------------------------------------------
    virtual EcatResult DataLoggerStartThread(ThreadFunction function, void* argument) = 0;
    // Waits until the thread confirmed its end; the logger ignores the result.
    virtual EcatResult DataLoggerWaitThreadExit() = 0;
    virtual void DataLoggerSetExitEvent() = 0;
    virtual EcatResult DataLoggerConfirmExit() = 0;
    virtual bool DataLoggerCheckExitEvent() = 0;
    // Monotonic ns; also the executor's operation of the same name.
    EcatResult EcatTimerNsGetCurTimeStamp(uint64_t* ns) override = 0;
    virtual EcatResult EcatTimerNsSleep(uint64_t ns) = 0;
    // The master copies every frame into buffer (size bytes of slots) until
    // EcatStopDataLogging has answered.
    virtual EcatResult EcatStartDataLogging(void* hMaster, uint8_t* buffer, uint32_t size, uint8_t timeSource) = 0;
    virtual EcatResult EcatStopDataLogging(void* hMaster) = 0;
    virtual EcatResult EcatIsDataLoggingStarted(void* hMaster, uint8_t* started) = 0;
    virtual EcatResult EcatGetVariable(const uint8_t* image, uint8_t* value, uint16_t bitSize, uint16_t bitOffset) = 0;
    virtual EcatResult EcatGetMasterFolderName(void* hMaster, char* name, uint16_t* length) = 0;
    virtual EcatResult EcatStartReadInputs(void* hMaster, uint8_t** image, uint16_t* size) = 0;
    virtual EcatResult EcatDoneReadInputs(void* hMaster) = 0;
    virtual EcatResult EcatStartWriteOutputs(void* hMaster, uint8_t** image, uint16_t* size) = 0;
    virtual EcatResult EcatDoneWriteOutputs(void* hMaster, const uint8_t* data, uint16_t size) = 0;
    virtual int EcatGenericFileClose(FILE* file) = 0;
    virtual FILE* EcatGenericFileOpen(const char* name, const char* mode) = 0;
    // The count of bytes written; fewer than length ends the run.
    virtual uint32_t EcatGenericFileWrite(FILE* file, const void* data, uint32_t length) = 0;

    // ---- operations ------------------------------------------------------------
    // trigger: bit 7 numbered files, bits 0-6 the comparison (0 none). value:
    // 8 compare bytes or null; fileName: null for the master's folder. A given
    // name in numbered mode holds at most one "%u" (optionally "%0Nu").
    EcatResult StartLogginEx(void* hMaster, uint8_t timeSource, uint32_t everyN, uint32_t windowMs, uint32_t sizeLimit,
                             uint32_t preTrigger, uint8_t variableType, uint8_t trigger, uint32_t bitOffset,
                             uint8_t inInputs, const uint8_t* value, const char* fileName);
    // Asks a running thread to end and waits for it; always 0.
    EcatResult StopLoggin();
    // Closes the current numbered file and opens the next; 0x8003 when it
    // cannot be opened (the run then ends).
    EcatResult RestartDataLogger();

    static void* DataLoggerThreadStarter(void* logger);
    void DataLoggerThread();
    // Evaluates the trigger once; 0x8003 when not waiting or the image
    // cannot be taken. Clears the waiting flag when it fires.
    EcatResult DataLoggerCheckCondition();
    void DataLoggerPreStorageAddFrame(const uint8_t* frame, uint32_t length);
    bool DataLoggerPreStorageRemoveFromHead(uint8_t* frame, uint32_t* length);
    // Takes the slot at *offset when it holds a frame: copies it (length +
    // 10 bytes) to record, frees it for the master and moves *offset on.
    // false when there is none; *offset is 0 again at the end or after a
    // slot with a bad length.
    static bool IsOffsetValid(uint8_t* buffer, uint32_t* offset, uint8_t* record, uint16_t* length, uint64_t* time);

    // 1 from a successful start until the thread ends.
    bool LoggingActive() const { return m_logging.load(std::memory_order_acquire) != 0; }

protected:
    // ---- state (the thread's while it runs) ------------------------------------
    std::atomic<uint8_t> m_logging{0};
    uint8_t* m_frameBuffer = nullptr;
    struct {
        uint8_t* slots = nullptr;
        uint32_t capacity = 0;
        uint32_t count = 0;
        uint32_t head = 0;
    } m_ring;
    uint32_t m_postTriggerLimit = 0;
    uint32_t m_postTriggerWritten = 0;
    uint8_t m_waiting = 0;
    void* m_master = nullptr;
    uint32_t m_maxFiles = 0;
    uint32_t m_fileNumber = 0;
    char m_template[kNameSize] = {};
    char m_fileName[kNameSize] = {};
    FILE* m_file = nullptr;
    uint32_t m_everyN = 0;
    uint32_t m_skip = 0;
    uint64_t m_windowNs = 0;
    uint64_t m_windowEnd = 0;
    uint64_t m_sizeLimit = 0;
    uint64_t m_bytesWritten = 0;
    struct {
        uint8_t type = 0;
        uint8_t comparison = 0;
        uint16_t bitOffset = 0;
        uint8_t inInputs = 0;
        uint8_t value[8] = {};
    } m_trigger;

private:
    bool write_record(const uint8_t* record, uint32_t length);
    bool write_cut(const void* data, uint32_t length);
    void free_buffers();
    EcatResult print_name(uint32_t number);
    // Held from the thread's start until the buffer is handed to the master,
    // so a run that ends at once cannot free the buffer before the master
    // receives it.
    std::mutex m_handOver;
};
