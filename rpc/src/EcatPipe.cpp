#include "ravn/rpc/EcatPipe.h"

#include <algorithm>

#include "ravn/rpc/socket_fc.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// A channel hands out at most its maximum I/O size per GetData; stream
// channels have 64 KiB, while they may hold up to twice that.
constexpr uint64_t kReadChunk = 65536;

uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }

}  // namespace

CEcatPipe::CEcatPipe(uint32_t channel, ravn::rpc::Clock& clock)
    : m_lastActivity(clock.monotonic_ms()), m_channel(channel), m_clock(clock) {}

CEcatPipe::~CEcatPipe() { ReleaseAll(); }

int CEcatPipe::SendData(CEcatBlob& blob, uint32_t userData, bool all) {
    auto entry = std::make_unique<tagOData>();
    entry->header = {m_endian, kData, userData, blob.size()};
    entry->blob.TakeOver(blob);
    Guard guard(m_lock);
    m_output.push_back(std::move(entry));
    send_step(all);
    return 1;
}

void CEcatPipe::SendData(bool all) {
    Guard guard(m_lock);
    send_step(all);
}

// Queued like a message, so it never lands inside a partly sent one.
void CEcatPipe::SendDummy() {
    auto entry = std::make_unique<tagOData>();
    entry->header = {m_endian, kKeepAlive, 0, 0};
    Guard guard(m_lock);
    m_output.push_back(std::move(entry));
    send_step(false);
}

void CEcatPipe::send_step(bool all) {
    for (;;) {
        if (m_output.empty() || m_pSocketThread == nullptr) return;
        tagOData& entry = *m_output.front();
        if (entry.headerPending) {
            // The first piece follows at once; a header that cannot be
            // followed (full buffer) finds the worker busy with that buffer.
            const unsigned hints = entry.header.size != 0 ? unsigned{FCS_MORE | FCS_NEXT_AT_ONCE} : last_hint();
            if (m_pSocketThread->PostDataHint(m_channel, &entry.header, sizeof entry.header, hints) != 0) return;
            entry.headerPending = false;
            continue;  // the first piece goes with the header
        }
        const uint32_t rest = entry.header.size - entry.sent;
        const uint32_t piece = all ? rest : std::min(rest, kPiece);
        // Pieces before the last are marked: the owner's next write
        // notification posts the next one.
        if (piece != 0) {
            const uint8_t* bytes = entry.blob.data() + entry.sent;
            const unsigned hints = piece < rest ? unsigned{FCS_MORE} : last_hint();
            if (m_pSocketThread->PostDataHint(m_channel, bytes, piece, hints) != 0) return;
        }
        entry.sent += piece;
        if (entry.sent >= entry.header.size) {
            entry.blob.Release();
            m_output.erase(m_output.begin());
        }
        return;
    }
}

// The hint of a message's last post: with no message behind it, the write
// notification would find nothing to post.
unsigned CEcatPipe::last_hint() const { return m_output.size() == 1 ? unsigned{FCS_QUEUE_EMPTY} : 0u; }

size_t CEcatPipe::OutputQueued() const {
    Guard guard(m_lock);
    return m_output.size();
}

void CEcatPipe::close_channel() {
    if (m_pSocketThread != nullptr) m_pSocketThread->CloseChannel(m_channel);
}

void CEcatPipe::free_buffer() { m_assembly.Release(); }

// The buffer grows with the bytes that arrived, never with what a header
// merely announces.
bool CEcatPipe::ensure_buffer(uint32_t bytes) {
    const uint32_t capacity = m_assembly.capacity();
    if (bytes <= capacity) return true;
    uint64_t grown = std::max<uint64_t>(uint64_t{capacity} * 2, 4096);
    grown = std::min<uint64_t>(std::max<uint64_t>(grown, bytes), m_payloadSize);
    return m_assembly.Reserve(static_cast<uint32_t>(grown));
}

bool CEcatPipe::ProcessInputData(uint64_t available) {
    if (m_pSocketThread == nullptr) return false;
    m_lastActivity = m_clock.monotonic_ms();
    if (available == 0) return false;
    uint64_t consumed = 0;
    while (consumed < available) {
        if (m_receiveState == 1) {
            // A lone header waits for one more byte.
            if (available - consumed <= sizeof(tagHeader)) break;
            tagHeader header;
            if (m_pSocketThread->GetData(m_channel, &header, sizeof header) != 0) {
                close_channel();
                return false;
            }
            consumed += sizeof header;
            if (header.endian != m_endian) {
                header.ttlg = bswap(header.ttlg);
                header.unUserData = bswap(header.unUserData);
                header.size = bswap(header.size);
            }
            // Keep-alives and empty messages are consumed and ignored; what
            // stands behind them is read at once.
            if (header.ttlg != kData || header.size == 0) continue;
            if (header.size > m_maxMessage) {
                free_buffer();
                close_channel();
                return false;
            }
            m_receiveState = 0;
            m_currentUserData = header.unUserData;
            m_payloadSize = header.size;
            m_received = 0;
            continue;
        }
        const uint64_t piece = std::min<uint64_t>({uint64_t{m_payloadSize} - m_received, available - consumed, kReadChunk});
        if (!ensure_buffer(m_received + static_cast<uint32_t>(piece))) {
            free_buffer();
            m_receiveState = 1;
            m_received = 0;
            close_channel();
            return false;
        }
        if (m_pSocketThread->GetData(m_channel, m_assembly.data() + m_received, piece) != 0) {
            m_receiveState = 1;
            m_received = 0;
            close_channel();
            return false;
        }
        m_received += static_cast<uint32_t>(piece);
        consumed += piece;
        if (m_received == m_payloadSize) {
            auto* whole = new CEcatBlob();
            m_assembly.SetSize(m_payloadSize);
            whole->TakeOver(m_assembly);
            m_input.push_back({m_currentUserData, whole});
            m_receiveState = 1;
            m_received = 0;
        }
    }
    return consumed != 0;
}

void CEcatPipe::ReleaseAll() {
    for (tagIData& entry : m_input) delete entry.blob;
    m_input.clear();
    {
        Guard guard(m_lock);
        m_output.clear();
    }
    free_buffer();
    m_received = 0;
    m_payloadSize = 0;
}
