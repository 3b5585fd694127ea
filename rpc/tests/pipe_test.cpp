// The message pipe over an in-memory channel: pieces, reassembly, rejected
// headers and the receive buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ravn/rpc/EcatPipe.h"
#include "ravn/rpc/socket_fc.h"
#include "support/socket_stub.h"

namespace {
namespace pipe_test {

// One channel (id 1) of 64 KiB each way, with what the pipe posted recorded
// post by post.
class MemoryChannel final : public rpctest::SocketThreadStub {
public:
    static constexpr uint64_t kMax = 65536;
    std::vector<std::vector<uint8_t>> posts;
    std::vector<unsigned> hints;  // of each post
    std::vector<uint8_t> incoming;
    // A limit for each single post, not a budget: posting does not reduce it, so 16 lets through
    // any number of posts of up to 16 bytes.
    uint64_t send_room = kMax;
    // Closing is only counted; the channel goes on accepting and delivering data afterwards.
    int closes = 0;

    // Takes a post whole or not at all. The size limit is tested before the room, so an oversized
    // post is told apart from one that may succeed later.
    int PostData(uint32_t id, const void* bytes, uint64_t n) override {
        if (id != 1) return FCS_UNKNOWN_CHANNEL;
        if (n > kMax) return FCS_TOO_LARGE;
        if (n > send_room) return FCS_NO_ROOM;
        const auto* p = static_cast<const uint8_t*>(bytes);
        posts.emplace_back(p, p + n);
        return 0;
    }
    int PostDataHint(uint32_t id, const void* bytes, uint64_t n, unsigned hint) override {
        const int result = PostData(id, bytes, n);
        // A refused post leaves no hint, so hints[i] belongs to posts[i] as long as the pipe posts
        // through this method.
        if (result == 0) hints.push_back(hint);
        return result;
    }
    int GetData(uint32_t id, void* buffer, uint64_t n) override {
        if (id != 1) return FCS_UNKNOWN_CHANNEL;
        if (n > kMax) return FCS_TOO_LARGE;
        // A request for more than is buffered fails and consumes nothing, so the caller can ask
        // again once more bytes have come.
        if (n > incoming.size()) return FCS_NO_ROOM;
        std::memcpy(buffer, incoming.data(), n);
        incoming.erase(incoming.begin(), incoming.begin() + static_cast<long>(n));
        return 0;
    }
    int CloseChannel(uint32_t) override {
        ++closes;
        return 0;
    }
    // Joins the posts into one byte stream, for tests that care about content and order but not
    // about where the posts were cut.
    std::vector<uint8_t> sent() const {
        std::vector<uint8_t> all;
        for (const auto& p : posts) all.insert(all.end(), p.begin(), p.end());
        return all;
    }
};

// Builds the 16 bytes of a header as they lie in memory. The endian field comes first in the
// struct but last here, so that most callers can leave it at 0.
std::vector<uint8_t> header(uint32_t ttlg, uint32_t tag, uint32_t size, uint32_t endian = 0) {
    const CEcatPipe::tagHeader h{endian, ttlg, tag, size};
    std::vector<uint8_t> out(sizeof h);
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

// The seed keeps messages of equal length apart: seed 0 starts 0, 31, 62 and seed 1 starts 1, 32,
// 63.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed);
    return out;
}

// Callers pass temporaries such as pattern(100), so the blob has to hold its own bytes by the end
// of the statement. The const_cast only satisfies the field's type.
CEcatBlob blob_of(const std::vector<uint8_t>& bytes) {
    return CEcatBlob(_EVT_BLOB{static_cast<uint32_t>(bytes.size()), const_cast<uint8_t*>(bytes.data())});
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

class PipeTest : public ::testing::Test {
protected:
    PipeTest() { pipe.SetSocketThread(&channel); }
    // What the pipe took from the channel as (tag, payload) entries.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> take() {
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
        for (auto& entry : pipe.InputList()) {
            out.emplace_back(entry.unUserData, std::vector<uint8_t>(entry.blob->data(), entry.blob->data() + entry.blob->size()));
            // The list holds owning pointers, so whoever takes an entry frees its blob; the
            // payload has been copied out just before.
            delete entry.blob;
        }
        // Without this, a later take or ReleaseAll would meet pointers already freed.
        pipe.InputList().clear();
        return out;
    }
    // Clock and channel stand before the pipe so that they are built first and destroyed last,
    // since the pipe is tied to both.
    ravn::rpc::ManualClock clock;
    MemoryChannel channel;
    CEcatPipe pipe{1, clock};
};

TEST_F(PipeTest, LongMessageLeavesInPiecesOf1440) {
    const auto payload = pattern(3000);
    CEcatBlob blob = blob_of(payload);
    EXPECT_EQ(pipe.SendData(blob, 77, false), 1);
    EXPECT_FALSE(blob.valid());  // taken over
    // The first step posts the header and one piece; each further step posts one piece. 3000 bytes
    // leave as 1440 + 1440 + 120.
    ASSERT_EQ(channel.posts.size(), 2u);
    EXPECT_EQ(channel.posts[0], header(1, 77, 3000));
    EXPECT_EQ(channel.posts[1].size(), 1440u);
    pipe.SendData(false);
    pipe.SendData(false);
    ASSERT_EQ(channel.posts.size(), 4u);
    EXPECT_EQ(channel.posts[2].size(), 1440u);
    EXPECT_EQ(channel.posts[3].size(), 120u);
    EXPECT_EQ(pipe.OutputQueued(), 0u);
    std::vector<uint8_t> expected = header(1, 77, 3000);
    append(expected, payload);
    EXPECT_EQ(channel.sent(), expected);
}

// The socket may hold back a post only while the pipe's next step brings
// more of the message; the last post of a message is never held back, and
// only a header whose first piece follows at once spares the wake. The last
// post with no message behind it wants no write notification.
TEST_F(PipeTest, OnlyPostsWithMoreOfTheirMessageBehindThemAreHinted) {
    constexpr unsigned kHeader = FCS_MORE | FCS_NEXT_AT_ONCE;
    constexpr unsigned kLast = FCS_QUEUE_EMPTY;
    struct Case {
        size_t size;
        bool all;
        std::vector<unsigned> hints;
    };
    // 3000 bytes in steps give a header, two pieces with more behind them and a last one. 1440
    // fills one piece exactly, so that piece is already the last. Sending all makes one post of
    // the payload, and with size 0 the header itself is the last post.
    const Case cases[] = {
        {3000, false, {kHeader, FCS_MORE, FCS_MORE, kLast}},
        {1440, false, {kHeader, kLast}},
        {100, false, {kHeader, kLast}},
        {3000, true, {kHeader, kLast}},
        {0, false, {kLast}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The cases share one channel, so what the previous one recorded has to go first.
        channel.posts.clear();
        channel.hints.clear();
        CEcatBlob blob = blob_of(pattern(c.size));
        pipe.SendData(blob, 1, c.all);
        while (pipe.OutputQueued() != 0) pipe.SendData(c.all);
        EXPECT_EQ(channel.hints, c.hints);
    }
}

TEST_F(PipeTest, AMessageWithAnotherBehindItStillWantsTheWriteNotification) {
    CEcatBlob first = blob_of(pattern(100));
    CEcatBlob second = blob_of(pattern(100, 1));
    // Less than the 16 bytes of a header, so not even the first post gets out.
    channel.send_room = 10;  // both wait in the pipe
    pipe.SendData(first, 1, false);
    pipe.SendData(second, 2, false);
    channel.send_room = MemoryChannel::kMax;
    while (pipe.OutputQueued() != 0) pipe.SendData(false);
    // The second post ends its message, so it has no FCS_MORE, but the other message is still
    // queued, so it has no FCS_QUEUE_EMPTY either.
    const std::vector<unsigned> expected{FCS_MORE | FCS_NEXT_AT_ONCE, 0u, FCS_MORE | FCS_NEXT_AT_ONCE, FCS_QUEUE_EMPTY};
    EXPECT_EQ(channel.hints, expected);
}

TEST_F(PipeTest, AStepNeverStartsTheNextMessageAndAllSendsTheWholeRest) {
    CEcatBlob first = blob_of(pattern(2000));
    CEcatBlob second = blob_of(pattern(3000, 1));
    // Posts the header and 1440 bytes, which leaves 560 for the next step.
    pipe.SendData(first, 1, false);
    pipe.SendData(second, 2, false);  // its step finishes the first message only
    ASSERT_EQ(channel.posts.size(), 3u);
    EXPECT_EQ(channel.posts[2].size(), 560u);
    // With true the limit of 1440 does not apply: the header is followed by all 3000 bytes in a
    // single post.
    pipe.SendData(true);
    ASSERT_EQ(channel.posts.size(), 5u);
    EXPECT_EQ(channel.posts[3], header(1, 2, 3000));
    EXPECT_EQ(channel.posts[4], pattern(3000, 1));
    EXPECT_EQ(pipe.OutputQueued(), 0u);
}

TEST_F(PipeTest, FullChannelKeepsThePieceForTheNextStep) {
    channel.send_room = 10;
    CEcatBlob blob = blob_of(pattern(100));
    pipe.SendData(blob, 5, false);
    EXPECT_TRUE(channel.posts.empty());
    // Exactly one header fits, but not the 100 bytes behind it.
    channel.send_room = 16;
    pipe.SendData(false);
    ASSERT_EQ(channel.posts.size(), 1u);  // the header; the piece did not fit
    channel.send_room = MemoryChannel::kMax;
    // Only the piece goes out now; the header already posted is not repeated.
    pipe.SendData(false);
    ASSERT_EQ(channel.posts.size(), 2u);
    EXPECT_EQ(channel.posts[1], pattern(100));
}

TEST_F(PipeTest, EmptyBlobAndDummyAreHeadersOnlyBetweenMessages) {
    CEcatBlob big = blob_of(pattern(3000));
    // 1560 bytes of this message are still unsent when the dummy and the empty blob are queued.
    pipe.SendData(big, 1, false);
    pipe.SendDummy();  // must not land inside the partly sent message
    CEcatBlob empty;
    pipe.SendData(empty, 9, false);
    while (pipe.OutputQueued() != 0) pipe.SendData(false);
    std::vector<uint8_t> expected = header(1, 1, 3000);
    append(expected, pattern(3000));
    append(expected, header(2, 0, 0));
    append(expected, header(1, 9, 0));
    EXPECT_EQ(channel.sent(), expected);
}

TEST_F(PipeTest, LoneHeaderWaitsForOneMoreByte) {
    channel.incoming = header(1, 3, 4);
    // Sixteen bytes are a complete header, yet the pipe leaves them in the channel until at least
    // 17 are buffered.
    EXPECT_FALSE(pipe.ProcessInputData(16));
    EXPECT_EQ(channel.incoming.size(), 16u);
    append(channel.incoming, {1, 2, 3, 4});
    // The argument is the total now buffered, 16 + 4, not just the bytes that are new.
    EXPECT_TRUE(pipe.ProcessInputData(20));
    const auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 3u);
    EXPECT_EQ(got[0].second, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(PipeTest, KeepAliveAndEmptyHeaderAreConsumedAndTheRequestBehindIsRead) {
    append(channel.incoming, header(2, 0, 0));
    // A header of size 0 is used up without an entry, so tag 8 does not appear in the results
    // below.
    append(channel.incoming, header(1, 8, 0));
    append(channel.incoming, header(1, 4, 3));
    append(channel.incoming, {7, 8, 9});
    append(channel.incoming, header(1, 5, 1));
    append(channel.incoming, {6});
    EXPECT_TRUE(pipe.ProcessInputData(channel.incoming.size()));
    EXPECT_TRUE(channel.incoming.empty());
    const auto got = take();
    ASSERT_EQ(got.size(), 2u);  // two messages, in order, in one call
    EXPECT_EQ(got[0].first, 4u);
    EXPECT_EQ(got[1].first, 5u);
    EXPECT_EQ(channel.closes, 0);
}

TEST_F(PipeTest, ForeignHeaderIsSwappedBeforeItIsTested) {
    // The endian field of 1 marks the other fields as byte-swapped. Tested unswapped, the size 2
    // would read as 33554432.
    append(channel.incoming, header(__builtin_bswap32(1), __builtin_bswap32(0x0A0B0C0D), __builtin_bswap32(2), 1));
    append(channel.incoming, {0xEE, 0xFF});
    pipe.ProcessInputData(channel.incoming.size());
    const auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 0x0A0B0C0Du);
    EXPECT_EQ(got[0].second.size(), 2u);
}

TEST_F(PipeTest, HeaderAboveTheMaximumClosesTheChannel) {
    pipe.SetMaxMessageSize(1000);
    channel.incoming = header(1, 1, 1001);
    // The pipe does not look at a header until one more byte follows it, so this byte is needed
    // for the size 1001 to be rejected.
    append(channel.incoming, {0});
    EXPECT_FALSE(pipe.ProcessInputData(channel.incoming.size()));
    EXPECT_EQ(channel.closes, 1);
    EXPECT_TRUE(take().empty());
}

TEST_F(PipeTest, PayloadArrivesInPiecesLargerThanOneChannelRead) {
    // A channel may hold up to twice its maximum I/O size; the pipe takes it
    // in reads the channel accepts.
    const auto payload = pattern(3 << 20, 5);
    std::vector<uint8_t> stream = header(1, 42, static_cast<uint32_t>(payload.size()));
    append(stream, payload);
    size_t at = 0;
    while (at < stream.size()) {
        // 131071 is one byte less than twice kMax. GetData refuses more than 65536 at once, so the
        // pipe has to split each arrival into several reads.
        const size_t n = std::min<size_t>(131071, stream.size() - at);
        channel.incoming.insert(channel.incoming.end(), stream.begin() + static_cast<long>(at),
                                stream.begin() + static_cast<long>(at + n));
        at += n;
        // The size includes whatever an earlier call left in the channel.
        pipe.ProcessInputData(channel.incoming.size());
    }
    EXPECT_EQ(channel.closes, 0);
    const auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, payload);
}

// Each completed payload leaves in its own block: entries not yet taken keep
// their bytes while the messages behind them are received.
TEST_F(PipeTest, EveryEntryKeepsItsOwnBytesWhileLaterMessagesArrive) {
    // Large and tiny payloads alternate, so a block reused or sized for a neighbour would show.
    const std::vector<std::vector<uint8_t>> payloads = {pattern(70000, 1), pattern(3, 2), pattern(5000, 3),
                                                        pattern(1, 4), pattern(200000, 5)};
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < payloads.size(); ++i) {
        append(stream, header(1, static_cast<uint32_t>(10 + i), static_cast<uint32_t>(payloads[i].size())));
        append(stream, payloads[i]);
    }
    // Reads that end inside headers and payloads alike.
    for (size_t at = 0; at < stream.size();) {
        // The 18th read ends at byte 73782: it completes the first two messages and stops inside
        // the payload of the third, while their entries stay in the list.
        const size_t n = std::min<size_t>(4099, stream.size() - at);
        channel.incoming.insert(channel.incoming.end(), stream.begin() + static_cast<long>(at),
                                stream.begin() + static_cast<long>(at + n));
        at += n;
        pipe.ProcessInputData(channel.incoming.size());
    }
    ASSERT_EQ(pipe.InputList().size(), payloads.size());
    for (const auto& entry : pipe.InputList()) {
        // A count of 1 means nothing else shares the block, and a capacity equal to the size means
        // a small message does not hold on to a large buffer.
        EXPECT_EQ(entry.blob->count(), 1u);
        EXPECT_EQ(entry.blob->capacity(), entry.blob->size());
    }
    const auto got = take();
    for (size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(got[i].first, 10 + i);
        EXPECT_EQ(got[i].second, payloads[i]) << "message " << i;
    }
    EXPECT_EQ(channel.closes, 0);
}

TEST_F(PipeTest, NoSocketThreadNoWork) {
    // This pipe never gets a socket thread: it still takes the blob into its queue, but it posts
    // nothing and reads nothing.
    CEcatPipe lone(1, clock);
    CEcatBlob blob = blob_of(pattern(4));
    EXPECT_EQ(lone.SendData(blob, 1, false), 1);
    EXPECT_EQ(lone.OutputQueued(), 1u);
    EXPECT_FALSE(lone.ProcessInputData(100));
    // Moves the time on so that a stale activity time would differ from the current one. The call
    // with 0 bytes must still refresh it.
    clock.advance(50);
    pipe.ProcessInputData(0);
    EXPECT_EQ(pipe.GetLastActivity(), clock.monotonic_ms());
}

TEST_F(PipeTest, ReleaseAllDropsQueuedAndReceived) {
    // Sets up each state that ReleaseAll has to free: a message with 3560 bytes unsent, a complete
    // one not yet taken, and one with 50 of its 100 bytes received.
    CEcatBlob blob = blob_of(pattern(5000));
    pipe.SendData(blob, 1, false);
    channel.incoming = header(1, 2, 1);
    append(channel.incoming, {1});
    append(channel.incoming, header(1, 3, 100));
    append(channel.incoming, pattern(50));
    pipe.ProcessInputData(channel.incoming.size());
    EXPECT_EQ(pipe.InputList().size(), 1u);
    pipe.ReleaseAll();  // LSan: nothing left behind
    EXPECT_EQ(pipe.OutputQueued(), 0u);
    EXPECT_TRUE(pipe.InputList().empty());
}

}  // namespace pipe_test
}  // namespace
