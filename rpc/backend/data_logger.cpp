/*
 * Drains captured frames from a shared buffer of fixed-size slots into record files on a thread of
 * its own. StartLogginEx checks its arguments, opens the file, allocates the buffers, starts the
 * thread and then gives the frame buffer to the master. The thread takes slots through
 * IsOffsetValid and either parks them in the ring while the trigger is pending or writes them
 * through write_record. From its start on, the thread owns the members; it also closes the file
 * and frees the buffers when it ends. StopLoggin only signals and waits, so cleanup has one place
 * once the thread runs.
 */
#include "data_logger.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "../src/wire_order.h"
#include "ravn/master/error.h"

namespace {

// Only bit 15 decides: 0x8003 is a failure, while a non-zero code without that bit still counts as
// success.
constexpr bool failed(EcatResult r) { return (r & 0x8000u) != 0; }

// The number's place in a file-name template: '%', an optional '0', at most
// three width digits, 'u'.
struct Conversion {
    // Index of the '%' and length of the whole conversion, so that at + length is where the text
    // after the number begins.
    size_t at = 0;
    size_t length = 0;
    bool zero = false;
    int width = 0;
};

// For "log%03u.x" with at = 3 this gives zero = true, width = 3 and length = 4. On false the
// result may be partly filled and must not be used.
bool parse_conversion(const char* text, size_t at, Conversion* c) {
    size_t i = at + 1;
    c->at = at;
    c->zero = text[i] == '0';
    if (c->zero) ++i;
    c->width = 0;
    for (int digits = 0; text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        // A fourth width digit is refused, which keeps the width at 999 or less. The leading '0'
        // flag was consumed before and does not count as a digit.
        if (digits == 3) return false;
        c->width = c->width * 10 + (text[i] - '0');
    }
    if (text[i] != 'u') return false;
    c->length = i + 1 - at;
    return true;
}

// A caller's template: no '%' at all, or exactly one number conversion. The
// name is never handed to a formatter, so nothing else may look like one.
bool template_acceptable(const char* name) {
    const char* first = std::strchr(name, '%');
    if (first == nullptr) return true;
    // A second '%' is refused wherever it stands, so "%%" does not pass as an escaped percent sign
    // either.
    if (std::strchr(first + 1, '%') != nullptr) return false;
    Conversion c;
    return parse_conversion(name, static_cast<size_t>(first - name), &c);
}

// The size in bits to extract from the process image. 0 marks an unknown type, which the trigger
// check takes as a variable that cannot fire.
uint8_t variable_bits(uint8_t type) {
    switch (type) {
        case CDataLoggerEx::kBoolean: return 1;
        case CDataLoggerEx::kInteger8:
        case CDataLoggerEx::kUnsigned8: return 8;
        case CDataLoggerEx::kInteger16:
        case CDataLoggerEx::kUnsigned16: return 16;
        case CDataLoggerEx::kInteger32:
        case CDataLoggerEx::kUnsigned32:
        case CDataLoggerEx::kReal32: return 32;
        case CDataLoggerEx::kReal64:
        case CDataLoggerEx::kInteger64:
        case CDataLoggerEx::kUnsigned64: return 64;
        default: return 0;
    }
}

// With a NaN on either side, only kNotEqual holds among the six ordinary comparisons. kIsNaN looks
// at the first operand alone, so the compare value has no effect there, and for integer types it
// is false.
template <class T>
bool holds(T a, T b, uint8_t comparison) {
    switch (comparison) {
        case CDataLoggerEx::kEqual: return a == b;
        case CDataLoggerEx::kNotEqual: return a != b;
        case CDataLoggerEx::kLess: return a < b;
        case CDataLoggerEx::kGreater: return a > b;
        case CDataLoggerEx::kLessOrEqual: return a <= b;
        case CDataLoggerEx::kGreaterOrEqual: return a >= b;
        case CDataLoggerEx::kIsNaN:
            if constexpr (std::is_floating_point_v<T>) return std::isnan(a);
            return false;
        default: return false;
    }
}

template <class T>
bool holds_at(const uint8_t* value, const uint8_t* compare, uint8_t comparison) {
    return holds(ravn::rpc::load<T>(value), ravn::rpc::load<T>(compare), comparison);
}

bool trigger_holds(uint8_t type, uint8_t comparison, const uint8_t* value, const uint8_t* compare) {
    switch (type) {
        // Only bit 0 of both bytes takes part, so a compare byte of 3 equals a value of 1.
        // Ordering comparisons on a boolean never hold.
        case CDataLoggerEx::kBoolean:
            if (comparison != CDataLoggerEx::kEqual && comparison != CDataLoggerEx::kNotEqual) return false;
            return holds<uint8_t>(value[0] & 1u, compare[0] & 1u, comparison);
        case CDataLoggerEx::kInteger8: return holds_at<int8_t>(value, compare, comparison);
        case CDataLoggerEx::kInteger16: return holds_at<int16_t>(value, compare, comparison);
        case CDataLoggerEx::kInteger32: return holds_at<int32_t>(value, compare, comparison);
        case CDataLoggerEx::kInteger64: return holds_at<int64_t>(value, compare, comparison);
        case CDataLoggerEx::kUnsigned8: return holds_at<uint8_t>(value, compare, comparison);
        case CDataLoggerEx::kUnsigned16: return holds_at<uint16_t>(value, compare, comparison);
        case CDataLoggerEx::kUnsigned32: return holds_at<uint32_t>(value, compare, comparison);
        case CDataLoggerEx::kUnsigned64: return holds_at<uint64_t>(value, compare, comparison);
        case CDataLoggerEx::kReal32: return holds_at<float>(value, compare, comparison);
        case CDataLoggerEx::kReal64: return holds_at<double>(value, compare, comparison);
        default: return false;
    }
}

}  // namespace

CDataLoggerEx::CDataLoggerEx() = default;

CDataLoggerEx::~CDataLoggerEx() { free_buffers(); }

void CDataLoggerEx::free_buffers() {
    delete[] m_frameBuffer;
    m_frameBuffer = nullptr;
    delete[] m_ring.slots;
    m_ring.slots = nullptr;
    // With capacity and count at 0, adding to and removing from the ring do nothing, so the null
    // slot pointer is not touched. Calling this again is harmless.
    m_ring.capacity = m_ring.count = m_ring.head = 0;
}

EcatResult CDataLoggerEx::print_name(uint32_t number) {
    // The last '%' is the number's: a folder in front of the default
    // template may hold '%' of its own.
    const char* last = std::strrchr(m_template, '%');
    Conversion c;
    int n;
    if (last == nullptr || !parse_conversion(m_template, static_cast<size_t>(last - m_template), &c)) {
        // Without a conversion the name is the same for each number, so moving to the next file
        // reopens and truncates the same one.
        n = std::snprintf(m_fileName, sizeof m_fileName, "%s", m_template);
    } else {
        // The text before the number, the padded number and the text after it are passed as
        // arguments, so the template itself is not used as a format. "logmqel%03u.emlog" with
        // number 7 gives "logmqel007.emlog".
        n = std::snprintf(m_fileName, sizeof m_fileName, c.zero ? "%.*s%0*u%s" : "%.*s%*u%s", static_cast<int>(c.at),
                          m_template, c.width, number, m_template + c.at + c.length);
    }
    if (n < 0 || static_cast<size_t>(n) >= sizeof m_fileName) return ECAT_E_FAIL;
    return ECAT_S_OK;
}

EcatResult CDataLoggerEx::StartLogginEx(void* hMaster, uint8_t timeSource, uint32_t everyN, uint32_t windowMs,
                                        uint32_t sizeLimit, uint32_t preTrigger, uint8_t variableType,
                                        uint8_t trigger, uint32_t bitOffset, uint8_t inInputs, const uint8_t* value,
                                        const char* fileName) {
    // Refused before anything else: a running recording is left alone.
    if ((trigger & kComparisonMask) != 0 && preTrigger > kMaxPreTrigger) return ECAT_E_INVALIDARG;
    // From here on a running recording is ended, even if one of the checks below then refuses the
    // new start.
    if (LoggingActive()) StopLoggin();

    uint8_t started = 0;
    EcatResult r = IsMasterStarted(hMaster, &started);
    if (failed(r)) return r;
    if (!started) return ECAT_E_NOT_STARTED;
    // The stop above ignores the result of its wait, so a thread still running or buffers still
    // held show up here and must not be overwritten.
    if (LoggingActive() || m_frameBuffer != nullptr || m_ring.slots != nullptr) return ECAT_E_FAIL;

    const uint8_t comparison = trigger & kComparisonMask;
    const bool numbered = (trigger & kNumberedFlag) != 0;
    // The variable is read with a 16-bit offset: a larger one would silently
    // watch another variable.
    if (comparison != 0 && bitOffset > 0xFFFFu) return ECAT_E_INVALIDARG;
    if (fileName != nullptr) {
        if (numbered && !template_acceptable(fileName)) return ECAT_E_INVALIDARG;
        if (std::strlen(fileName) >= kNameSize) return ECAT_E_FAIL;
    }

    // ---- file name and file ----
    const char* leaf = numbered ? "logmqel%03u.emlog" : "logmqel.emlog";
    // A numbered run keeps the pattern in m_template and lets print_name derive m_fileName from
    // it; otherwise the name goes straight into m_fileName and any '%' in it is plain text.
    char* name = numbered ? m_template : m_fileName;
    if (fileName != nullptr) {
        std::memcpy(name, fileName, std::strlen(fileName) + 1);
    } else {
        char folder[kNameSize] = {};
        uint16_t length = sizeof folder;
        if (EcatGetMasterFolderName(hMaster, folder, &length) != ECAT_S_OK) return ECAT_E_FAIL;
        folder[kNameSize - 1] = '\0';
        const size_t folderLength = std::strlen(folder);
        if (folderLength == 0) return ECAT_E_FILE_OPEN;
        const size_t leafLength = std::strlen(leaf);
        // Folder and leaf are joined with nothing between them, so the folder has to bring its own
        // trailing separator. One byte stays for the terminator: the 17-character numbered leaf
        // allows a folder of at most 238 characters.
        if (folderLength + leafLength > kNameSize - 1) return ECAT_E_FAIL;
        std::memcpy(name, folder, folderLength);
        std::memcpy(name + folderLength, leaf, leafLength + 1);
    }
    m_maxFiles = numbered ? kNumberedFiles : 0;
    m_fileNumber = 0;
    if (numbered && print_name(0) != ECAT_S_OK) return ECAT_E_FAIL;
    m_file = EcatGenericFileOpen(m_fileName, "wb");
    if (m_file == nullptr) return ECAT_E_FILE_OPEN;

    auto close_file = [this] {
        EcatGenericFileClose(m_file);
        m_file = nullptr;
    };

    // ---- buffers ----
    m_frameBuffer = new (std::nothrow) uint8_t[kBufferSize]();
    if (m_frameBuffer == nullptr) {
        close_file();
        return ECAT_E_OUTOFMEMORY;
    }
    m_postTriggerLimit = 0;
    m_postTriggerWritten = 0;
    // A ring without a trigger would never be drained, so it needs both. The post-trigger limit
    // takes the same count: preTrigger = 50 keeps up to 50 frames before the trigger and ends the
    // file after 50 more. A limit of 0 means none.
    if (preTrigger != 0 && comparison != 0) {
        m_ring.slots = new (std::nothrow) uint8_t[static_cast<size_t>(preTrigger) * kSlotSize];
        if (m_ring.slots == nullptr) {
            close_file();
            free_buffers();
            return ECAT_E_OUTOFMEMORY;
        }
        m_ring.capacity = preTrigger;
        m_ring.count = m_ring.head = 0;
        m_postTriggerLimit = preTrigger;
    }

    m_windowNs = 0;
    m_windowEnd = 0;
    if (windowMs != 0) {
        uint64_t now = 0;
        r = EcatTimerNsGetCurTimeStamp(&now);
        if (failed(r)) {
            close_file();
            free_buffers();
            return r;
        }
        // Widened before multiplying: 5000 ms is 5,000,000,000 ns, which no longer fits in 32
        // bits.
        m_windowNs = uint64_t{windowMs} * 1000000u;
        m_windowEnd = now + m_windowNs;
    }

    m_everyN = everyN;
    m_skip = 0;
    m_sizeLimit = sizeLimit;
    m_bytesWritten = 0;
    m_trigger.type = variableType;
    m_trigger.comparison = comparison;
    m_trigger.bitOffset = static_cast<uint16_t>(bitOffset);
    m_trigger.inInputs = inInputs;
    std::memset(m_trigger.value, 0, sizeof m_trigger.value);
    // Eight bytes are read whatever the variable type, so a caller's value must be that long even
    // for a boolean.
    if (value != nullptr) std::memcpy(m_trigger.value, value, sizeof m_trigger.value);
    m_waiting = comparison != 0 ? 1 : 0;
    m_master = hMaster;
    // Set before the thread exists. Set afterwards, it could overwrite the 0 of a thread that
    // ended at once and leave the logger active for good.
    m_logging.store(1, std::memory_order_release);

    uint8_t* const buffer = m_frameBuffer;
    std::unique_lock<std::mutex> handOver(m_handOver);
    // No thread was created on this path, so its usual cleanup has to be done here.
    if (failed(DataLoggerStartThread(&CDataLoggerEx::DataLoggerThreadStarter, this))) {
        handOver.unlock();
        close_file();
        free_buffers();
        m_logging.store(0, std::memory_order_release);
        return ECAT_E_FAIL;
    }
    r = EcatStartDataLogging(hMaster, buffer, kBufferSize, timeSource);
    // Must come before StopLoggin: the ending thread locks this mutex too, and waiting for it with
    // the lock held would deadlock.
    handOver.unlock();
    if (failed(r)) {
        StopLoggin();
        return r;
    }
    return ECAT_S_OK;
}

// The event must be set before the wait, or the thread has no reason to end. Calling this from the
// logger thread would make it wait for itself.
EcatResult CDataLoggerEx::StopLoggin() {
    if (LoggingActive()) {
        DataLoggerSetExitEvent();
        DataLoggerWaitThreadExit();
    }
    return ECAT_S_OK;
}

// Runs on the logger thread. After file 99 the number wraps to 0, and "wb" then truncates the
// oldest file. On failure m_file may stay null, so the caller must stop writing.
EcatResult CDataLoggerEx::RestartDataLogger() {
    if (m_maxFiles == 0) return ECAT_E_FAIL;
    if (m_file != nullptr) {
        EcatGenericFileClose(m_file);
        m_file = nullptr;
    }
    m_fileNumber = (m_fileNumber + 1) % m_maxFiles;
    if (print_name(m_fileNumber) != ECAT_S_OK) return ECAT_E_FAIL;
    m_file = EcatGenericFileOpen(m_fileName, "wb");
    if (m_file == nullptr) return ECAT_E_FAIL;
    if (m_windowNs != 0) {
        uint64_t now = 0;
        EcatTimerNsGetCurTimeStamp(&now);
        m_windowEnd = now + m_windowNs;
    }
    // Zero bytes written makes write_record put the marker at the head of the new file.
    m_bytesWritten = 0;
    // Each file waits for the trigger anew. The ring is empty by now, since it was drained when
    // the trigger last fired.
    m_waiting = m_trigger.comparison != 0 ? 1 : 0;
    // Every file holds its own window after its trigger.
    m_postTriggerWritten = 0;
    return ECAT_S_OK;
}

void* CDataLoggerEx::DataLoggerThreadStarter(void* logger) {
    static_cast<CDataLoggerEx*>(logger)->DataLoggerThread();
    return nullptr;
}

// Cuts at the size limit even inside a record: with a limit of 100 and 90 bytes written, a 28-byte
// record yields 10 bytes. A cut still returns true; false means only that the file took fewer
// bytes than asked.
bool CDataLoggerEx::write_cut(const void* data, uint32_t length) {
    uint32_t n = length;
    if (m_sizeLimit != 0) {
        const uint64_t room = m_sizeLimit > m_bytesWritten ? m_sizeLimit - m_bytesWritten : 0;
        if (room < n) n = static_cast<uint32_t>(room);
    }
    if (n == 0) return true;
    const uint32_t written = EcatGenericFileWrite(m_file, data, n);
    m_bytesWritten += written;
    return written == n;
}

bool CDataLoggerEx::write_record(const uint8_t* record, uint32_t length) {
    if (m_bytesWritten == 0) {
        uint8_t marker[kMarkerRecordSize];
        // A record starts with its time, so a first frame at 5000 ns gives a marker time of 4000
        // ns.
        const uint64_t time = ravn::rpc::load<uint64_t>(record) - kMarkerLead;
        const uint16_t markerLength = sizeof kMarker;
        std::memcpy(marker, &time, sizeof time);
        std::memcpy(marker + 8, &markerLength, sizeof markerLength);
        std::memcpy(marker + kRecordHeader, kMarker, sizeof kMarker);
        if (!write_cut(marker, sizeof marker)) return false;
    }
    return write_cut(record, length);
}

void CDataLoggerEx::DataLoggerThread() {
    // Large enough for the longest record: 10 header bytes plus 1518 frame bytes make 1528.
    uint8_t record[kSlotSize];
    uint32_t offset = 0;
    auto now = [this] {
        uint64_t t = 0;
        EcatTimerNsGetCurTimeStamp(&t);
        return t;
    };
    auto next_file_or_end = [this] { return m_maxFiles != 0 && RestartDataLogger() == ECAT_S_OK; };

    while (!DataLoggerCheckExitEvent()) {
        // Checked once per pass before a frame is taken, so the frame taken in the pass that fires
        // is already the first one after the trigger.
        if (m_waiting) {
            DataLoggerCheckCondition();
            if (!m_waiting) {
                // With a trigger, the time window counts from its firing and not from the start of
                // the run.
                if (m_windowNs != 0) m_windowEnd = now() + m_windowNs;
                uint32_t length = 0;
                bool written = true;
                while (written && DataLoggerPreStorageRemoveFromHead(record, &length))
                    written = write_record(record, length);
                if (!written) break;
            }
        }
        if (!m_waiting && m_windowNs != 0 && now() > m_windowEnd) {
            if (!next_file_or_end()) break;
            continue;
        }
        // The size limit ends the run in numbered mode too; only the time window and the
        // post-trigger limit lead to a next file.
        if (m_sizeLimit != 0 && m_bytesWritten >= m_sizeLimit) break;
        if (!m_waiting && m_postTriggerLimit != 0 && m_postTriggerWritten >= m_postTriggerLimit) {
            if (!next_file_or_end()) break;
            continue;
        }

        uint16_t length = 0;
        uint64_t time = 0;
        if (!IsOffsetValid(m_frameBuffer, &offset, record, &length, &time)) {
            EcatTimerNsSleep(kIdleSleepNs);
            continue;
        }
        // With everyN = 3 the first frame is kept and sets m_skip to 1, the next two raise it to 2
        // and then back to 0, and the fourth is kept. Dropped frames have already freed their
        // slots. The thinning comes before the ring, so the ring holds thinned frames as well.
        if (m_everyN > 1) {
            if (m_skip != 0) {
                if (++m_skip >= m_everyN) m_skip = 0;
                continue;
            }
            m_skip = 1;
        }
        const uint32_t size = kRecordHeader + length;
        if (m_waiting) {
            DataLoggerPreStorageAddFrame(record, size);
            continue;
        }
        // A short write (a full disk) ends the run rather than losing frames
        // while reporting success.
        if (!write_record(record, size)) break;
        ++m_postTriggerWritten;
    }

    // A start still handing the buffer to the master finishes first, so the
    // buffer is taken back before it is freed.
    { std::lock_guard<std::mutex> handOver(m_handOver); }
    uint8_t started = 0;
    // If the master cannot say whether it is logging, it is stopped anyway, because it must not
    // write into the buffer freed next.
    if (EcatIsDataLoggingStarted(m_master, &started) != ECAT_S_OK || started != 0) EcatStopDataLogging(m_master);
    free_buffers();
    if (m_file != nullptr) {
        EcatGenericFileClose(m_file);
        m_file = nullptr;
    }
    // Cleared only after buffers and file are released, so a new start that sees 0 finds nothing
    // left over. The confirmation comes last because it lets the waiting caller go on, and no
    // member is used after it.
    m_logging.store(0, std::memory_order_release);
    DataLoggerConfirmExit();
}

EcatResult CDataLoggerEx::DataLoggerCheckCondition() {
    if (!m_waiting) return ECAT_E_FAIL;
    uint8_t* image = nullptr;
    uint16_t size = 0;
    const bool inputs = m_trigger.inInputs != 0;
    const EcatResult r =
        inputs ? EcatStartReadInputs(m_master, &image, &size) : EcatStartWriteOutputs(m_master, &image, &size);
    if (failed(r)) return ECAT_E_FAIL;
    // The variable must lie inside the image: the extraction has no bound.
    const uint8_t bits = variable_bits(m_trigger.type);
    // The sum is formed in 32 bits so that a high offset cannot wrap. In a 4-byte image a 16-bit
    // variable may start at bit 16 at the latest, as 16 + 16 = 32.
    if (bits != 0 && image != nullptr && uint32_t{m_trigger.bitOffset} + bits <= uint32_t{size} * 8u) {
        uint8_t value[8] = {};
        if (!failed(EcatGetVariable(image, value, bits, m_trigger.bitOffset)) &&
            trigger_holds(m_trigger.type, m_trigger.comparison, value, m_trigger.value))
            m_waiting = 0;
    }
    // Each successful take of the image is paired with its done call, whether or not the trigger
    // fired.
    if (inputs)
        EcatDoneReadInputs(m_master);
    else
        EcatDoneWriteOutputs(m_master, nullptr, 0);
    return ECAT_S_OK;
}

// With capacity 3, head 0 and count 2 the frame goes to slot 2. Once full with head 1, it replaces
// slot 1, the oldest, and head moves to 2.
void CDataLoggerEx::DataLoggerPreStorageAddFrame(const uint8_t* frame, uint32_t length) {
    if (m_ring.capacity == 0 || length > kSlotSize) return;
    uint32_t index;
    if (m_ring.count < m_ring.capacity) {
        index = (m_ring.head + m_ring.count) % m_ring.capacity;
        ++m_ring.count;
    } else {
        index = m_ring.head;
        m_ring.head = (m_ring.head + 1) % m_ring.capacity;
    }
    std::memcpy(m_ring.slots + static_cast<size_t>(index) * kSlotSize, frame, length);
}

// The record's own length word at byte 8 gives its size, so the ring stores no lengths. The frame
// buffer must hold a full slot.
bool CDataLoggerEx::DataLoggerPreStorageRemoveFromHead(uint8_t* frame, uint32_t* length) {
    if (m_ring.count == 0) return false;
    const uint8_t* slot = m_ring.slots + static_cast<size_t>(m_ring.head) * kSlotSize;
    *length = kRecordHeader + ravn::rpc::load<uint16_t>(slot + 8);
    std::memcpy(frame, slot, *length);
    m_ring.head = (m_ring.head + 1) % m_ring.capacity;
    --m_ring.count;
    return true;
}

bool CDataLoggerEx::IsOffsetValid(uint8_t* buffer, uint32_t* offset, uint8_t* record, uint16_t* length,
                                  uint64_t* time) {
    // The last slot starts at 1999 * 1528 = 3,054,472 and still passes; the next offset,
    // 3,056,000, wraps to 0. The wrap reports no frame, so the caller comes back for slot 0.
    if (*offset >= kOffsetLimit) {
        *offset = 0;
        return false;
    }
    // 1528 is a multiple of 8, so each slot keeps the buffer's alignment, which the atomic 64-bit
    // access needs.
    uint8_t* slot = buffer + *offset;
    // The master writes the time word last (release) and reuses a slot only
    // once it reads 0 again.
    std::atomic_ref<uint64_t> stamp(*reinterpret_cast<uint64_t*>(slot));
    const uint64_t t = stamp.load(std::memory_order_acquire);
    if (t == 0) return false;  // the rest may be half written
    const uint16_t n = ravn::rpc::load<uint16_t>(slot + 8);
    if (n == 0) return false;
    // Bounds the copy below: a longer frame would run past the caller's record.
    if (n > kMaxFrameLength) {
        *offset = 0;
        return false;
    }
    std::memcpy(record, &t, sizeof t);
    std::memcpy(record + 8, &n, sizeof n);
    std::memcpy(record + kRecordHeader, slot + kRecordHeader, n);
    // Must follow the copies: once the master sees 0 it may refill the slot, and release order
    // keeps the reads above ahead of that.
    stamp.store(0, std::memory_order_release);
    *offset += kSlotSize;
    *length = n;
    *time = t;
    return true;
}
