// The adapter list with the executor's cache, and the mailbox batches over a
// scripted model of the master's mailbox requests.
#include <gtest/gtest.h>

#include <string>

#include "support/handler_fixture.h"
#include "support/mailbox_model.h"

using namespace rpctest;

namespace {
namespace batch_handlers_test {

class AdapterList : public HandlerFixture {
protected:
    void SetUp() override {
        HandlerFixture::SetUp();
        // The pointer is set even for an unknown name; the return value alone tells the handler
        // whether the driver exists. A null name counts as known, like "korax".
        ex.body.GetDriver = [this](const char* name, tagEcatDriver** d) {
            *d = reinterpret_cast<tagEcatDriver*>(&driver);
            return name == nullptr || std::string(name) == "korax";
        };
        ex.body.GetAdapterList = [this](tagEcatDriver*, uint16_t*** list, uint16_t* count) {
            // Rebuilt on each call because a test refills names in between, which can move the
            // strings that the old pointers referred to.
            pointers.clear();
            for (auto& n : names) pointers.push_back(reinterpret_cast<uint16_t*>(n.data()));
            *list = pointers.data();
            *count = static_cast<uint16_t>(pointers.size());
            // Returned after the list and count are filled in, so a test can report adapters and
            // an error together.
            return answer;
        };
    }
    Response list(const char* driver, uint32_t type = WB_ALLOC) {
        _ECAT_VALUE name = text(driver);
        // Counting from 0, the array is value 3 of the request, which is why the tests read the
        // list from bytes.at(3).
        return send({in_int(43), out_int(0x8003), name, array(type, EVT_IOT_OUT, {})});
    }
    // A list of names of the given lengths in units ('a', 'b', ...).
    void adapters(std::initializer_list<size_t> lengths) {
        names.clear();
        char16_t c = u'a';
        for (size_t n : lengths) {
            // The letter advances for an empty name too: lengths {0, 3} give "" and "bbb", not
            // "aaa".
            names.emplace_back(n, c++);
            // Makes the terminator part of the stored string, so {1, 2} is held as 2 and 3 units.
            names.back().push_back(0);
        }
    }
    static std::vector<uint8_t> units(const std::u16string& s) {
        std::vector<uint8_t> b;
        // Low byte first whatever the host's order: u'a' becomes 61 00.
        for (char16_t c : s) b.insert(b.end(), {uint8_t(c), uint8_t(c >> 8)});
        return b;
    }

    // Only its address is used, as a driver handle; nothing may read it as a real tagEcatDriver.
    int driver = 0;
    std::vector<std::u16string> names;
    // A member and not a local of the callback, since the handler still reads through *list after
    // the callback has returned.
    std::vector<uint16_t*> pointers;
    EcatResult answer = ECAT_S_OK;
};

TEST_F(AdapterList, MultiStringThenTheCacheWhenTheDriverReportsNone) {
    adapters({1, 2});
    Response r = list("korax");
    EXPECT_EQ(r.result(), 0u);
    // The length 6 is needed because the literal holds zeros: a, 0, b, b, 0 and the closing 0.
    // Without it the string would end after the first letter.
    const std::vector<uint8_t> expected = units(std::u16string(u"a\0bb\0\0", 6));
    EXPECT_EQ(r.bytes.at(3), expected);  // 6 units, 12 bytes

    names.clear();
    // No names together with an error: the handler answers from the list cached by the first call
    // and reports 0, not 0x8003.
    answer = 0x8003u;
    r = list("korax");
    EXPECT_EQ(r.result(), 0u);
    EXPECT_EQ(r.bytes.at(3), expected);
}

TEST_F(AdapterList, EmptyNamesAndEmptyListsWithoutACache) {
    names.clear();
    Response r = list(nullptr);
    EXPECT_EQ(r.result(), 0u);
    // With nothing cached, an empty list is still a valid multi-string: the closing zero alone, 2
    // bytes.
    EXPECT_EQ(r.bytes.at(3), units(std::u16string(1, u'\0')));
    adapters({0, 3});
    r = list("korax");
    // The empty name is left out, since its lone terminator would read as the end of the list.
    // What remains is 3 letters, their terminator and the closing zero, 5 units.
    EXPECT_EQ(r.bytes.at(3), units(std::u16string(u"bbb\0\0", 5)));
    // An error with adapters reported: done, nothing sent.
    answer = 0x8003u;
    // Unlike the cache test, names still holds two entries here, so the same 0x8003 is passed on
    // and the cache is not used.
    r = list("korax");
    EXPECT_EQ(r.result(), 0x8003u);
    EXPECT_EQ(r.bytes.count(3), 0u);
}

TEST_F(AdapterList, LongListsAreAnsweredInFullButNotCached) {
    // A short list goes first so that the cache holds something the long one could wrongly
    // replace.
    adapters({3});
    list("korax");
    // Each name takes 300 units and a terminator, and the list one closing zero: 301 + 301 + 1 =
    // 603.
    adapters({300, 300});  // 603 units
    Response r = list("korax");
    EXPECT_EQ(r.bytes.at(3).size(), 2u * 603);
    names.clear();
    r = list("korax");
    EXPECT_EQ(r.bytes.at(3), units(std::u16string(u"aaa\0\0", 5)));  // the cache kept its list
}

TEST_F(AdapterList, UnknownDriverOrWrongOutputType) {
    EXPECT_EQ(list("other").result(), kInvalid);
    EXPECT_EQ(list("korax", EVT_WBLOB).result(), kInvalid);
    // Both refusals have to come before the driver is asked for its list.
    for (const auto& c : ex.calls()) EXPECT_NE(c.name, "GetAdapterList");
}

class MailboxBatch : public HandlerFixture {
protected:
    Response mailbox_send(std::initializer_list<uint32_t> ids, std::vector<uint8_t> bytes,
                          std::initializer_list<uint32_t> sizes) {
        // An id of 0 asks for a new request, any other names an existing one. The values given
        // here start at number 3 of the request, so the three filled outputs are 7 (indexes), 8
        // (sizes) and 9 (results).
        return call(126, {in_int(uint32_t(ids.size())), list32(ids), blob(EVT_IOT_IN, std::move(bytes)), list32(sizes),
                          filled(DW_ALLOC), filled(DW_ALLOC), filled(DW_ALLOC)});
    }
    Response mailbox_receive(std::initializer_list<uint32_t> ids, std::initializer_list<uint32_t> sizes,
                             uint32_t timeout_ms = 0) {
        // By the same numbering the outputs are 6 (indexes still open), 7 (the data), 8 (lengths
        // delivered) and 10 (results).
        return call(127, {in_int(uint32_t(ids.size())), list32(ids), list32(sizes), filled(DW_ALLOC), filled(B_ALLOC),
                          filled(DW_ALLOC), in_int(timeout_ms), filled(DW_ALLOC)});
    }
    static std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    std::vector<uint32_t> words(const Response& r, uint32_t n) {
        std::vector<uint32_t> out;
        // An output that is absent from the response reads as an empty list, so a comparison fails
        // instead of at() throwing.
        const auto& b = r.bytes.count(n) ? r.bytes.at(n) : std::vector<uint8_t>{};
        for (size_t i = 0; i + 4 <= b.size(); i += 4) out.push_back(get32(b, i / 4));
        return out;
    }
    void* handle_of(uint32_t index) { return ex.Index2Handle(index, EcatObjectTypeMailboxRequest); }

    MailboxModel model{ex};
};

TEST_F(MailboxBatch, ThreeCoERequestsSentOnceAndCollectedTwice) {
    const std::vector<uint8_t> data = {0xD1, 0xD2, 0xD3, 0xD4};
    // Telegrams and data lie back to back, so the sizes {4, 0, 2} are what tells the handler where
    // the next telegram begins.
    Response r = mailbox_send({0, 0, 0},
                              join({telegram(0x21, 0x1001, 0x6040, 0), data, telegram(0x40, 0x1002, 0x1018, 1),
                                    telegram(0x31, 0x1003, 0x1C12, 0), {7, 8}}),
                              {4, 0, 2});
    EXPECT_EQ(r.result(), 0u);
    ASSERT_EQ(model.created.size(), 3u);
    std::vector<int> flags;
    for (auto* q : model.created) flags.push_back(q->flags);
    // Command byte 0x21 gives 1 and 0x40 gives 2; 0x31, which is 0x21 with bit 0x10 added, gives
    // 5, that is 1 + 4.
    EXPECT_EQ(flags, (std::vector<int>{1, 2, 5}));
    EXPECT_EQ(model.created[0]->index, 0x6040);
    EXPECT_EQ(model.created[1]->subindex, 1);
    EXPECT_EQ(model.created[2]->address, 0x1003);
    // Each data block follows its telegram; the upload went without data.
    EXPECT_EQ(model.created[0]->data, data);
    EXPECT_TRUE(model.created[1]->data.empty());
    EXPECT_EQ(model.created[2]->data, (std::vector<uint8_t>{7, 8}));
    EXPECT_EQ(words(r, 9), (std::vector<uint32_t>{7, 7, 7}));
    EXPECT_EQ(words(r, 8), (std::vector<uint32_t>{4, 0, 2}));
    const std::vector<uint32_t> ids = words(r, 7);
    ASSERT_EQ(ids.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(handle_of(ids[i]), model.created[i]);

    // First call: one finished, one not complete, one with more to read.
    model.complete(model.created[0], ECAT_S_OK, {0xA1, 0xA2, 0xA3, 0xA4});
    model.complete(model.created[2], ECAT_S_OK, std::vector<uint8_t>(12, 0xC0));
    r = mailbox_receive({ids[0], ids[1], ids[2]}, {8, 6, 8});
    EXPECT_EQ(r.result(), 0u);
    EXPECT_EQ(words(r, 10), (std::vector<uint32_t>{0, 7, 9}));
    EXPECT_EQ(words(r, 8), (std::vector<uint32_t>{4, 0, 8}));
    // A finished request returns index 0; the other two keep theirs for the next call.
    EXPECT_EQ(words(r, 6), (std::vector<uint32_t>{0, ids[1], ids[2]}));
    std::vector<uint8_t> got = r.bytes.at(7);
    // Each answer has a slot of the size asked for, not of the size delivered: 8 + 6 + 8 = 22. The
    // third answer therefore starts at 14, although the first filled only 4 bytes.
    ASSERT_EQ(got.size(), 22u);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 4), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0xA4}));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 14, got.end()), std::vector<uint8_t>(8, 0xC0));
    EXPECT_EQ(handle_of(ids[0]), nullptr);
    EXPECT_EQ(model.requests.size(), 2u);

    // Second call collects the rest.
    model.complete(model.created[1], ECAT_S_OK, {0xB1, 0xB2});
    r = mailbox_receive({ids[1], ids[2]}, {6, 8});
    EXPECT_EQ(words(r, 10), (std::vector<uint32_t>{0, 0}));
    // The third request had 12 bytes and gave 8 in the first call, so 4 are left.
    EXPECT_EQ(words(r, 8), (std::vector<uint32_t>{2, 4}));
    EXPECT_EQ(words(r, 6), (std::vector<uint32_t>{0, 0}));
    got = r.bytes.at(7);
    EXPECT_EQ(got[0], 0xB1);
    EXPECT_EQ(got[6], 0xC0);
    EXPECT_EQ(model.requests.size(), 0u);
    EXPECT_EQ(model.null_waits, 0);
}

TEST_F(MailboxBatch, StaleOrForeignIndexTouchesNoOtherRequest) {
    Response r = mailbox_send({0, 0}, join({telegram(0x40, 0x1001, 0x1000, 0), telegram(0x40, 0x1002, 0x1000, 0)}), {0, 0});
    const std::vector<uint32_t> ids = words(r, 7);
    // The model delivers this answer during a wait, so the request still counts as pending until
    // one happens.
    model.complete(model.created[1], ECAT_S_OK, {1});
    const uint32_t foreign = object;  // a dictionary object's index
    const int waits = model.waits;
    // One index that names no request and one that belongs to another object type. Even with 50 ms
    // to spend, neither may lead to a wait.
    r = mailbox_receive({0xBEEF, foreign}, {4, 4}, 50);
    EXPECT_EQ(words(r, 10), (std::vector<uint32_t>{kInvalid, kInvalid}));
    EXPECT_EQ(words(r, 6), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(model.waits, waits);  // no wait, which could complete another request
    EXPECT_TRUE(model.is_pending(model.created[1]));
    EXPECT_EQ(handle_of(ids[0]), model.created[0]);
    EXPECT_EQ(ex.Index2Handle(foreign, EcatObjectTypeDictionaryObject), &dictionary_object);

    // An index given twice: the second finds its request gone.
    r = mailbox_receive({ids[1], ids[1]}, {1, 1});
    EXPECT_EQ(words(r, 10), (std::vector<uint32_t>{0, kInvalid}));

    // Sending on a stale index: 0x8002 for it alone.
    r = mailbox_send({ids[1], ids[0]}, {}, {0, 0});
    EXPECT_EQ(words(r, 9), (std::vector<uint32_t>{kInvalid, ECAT_E_BUSY}));  // the second is pending: busy
    // The busy entry gets index 0 back as well.
    EXPECT_EQ(words(r, 7), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(model.null_waits, 0);
}

TEST_F(MailboxBatch, FailuresDestroyTheRequestAndReleaseItsIndex) {
    model.addresses = {0x1001};
    // Unknown station: the create's error, nothing written; an upload with
    // data would be refused, so the handler writes it without.
    Response r = mailbox_send({0, 0}, join({telegram(0x40, 0x2000, 0x1000, 0), {9, 9}, telegram(0x40, 0x1001, 0x1000, 0), {9, 9}}),
                              {2, 2});
    // The failed create adds nothing to model.created, so created[0] is the second entry's
    // request. Its result 7 also shows that the first entry's two data bytes were skipped
    // correctly.
    EXPECT_EQ(words(r, 9), (std::vector<uint32_t>{kInvalid, 7}));
    EXPECT_EQ(words(r, 7)[0], 0u);
    EXPECT_TRUE(model.created[0]->data.empty());

    // A write refused by the model: destroyed and released.
    const uint32_t id = words(r, 7)[1];
    model.complete(model.created[0], 0x8032u);
    r = mailbox_receive({id}, {4});
    EXPECT_EQ(words(r, 10), (std::vector<uint32_t>{0x8032u}));
    EXPECT_EQ(handle_of(id), nullptr);
    EXPECT_TRUE(model.requests.empty());
}

TEST_F(MailboxBatch, TimeOutsBoundThePassesAndTheyPause) {
    Response r = mailbox_send({0}, telegram(0x40, 0x1001, 0x1000, 0), {0});
    const uint32_t id = words(r, 7)[0];
    // Time-out 0: exactly one pass.
    int waits = model.waits;
    r = mailbox_receive({id}, {4}, 0);
    EXPECT_EQ(model.waits - waits, 1);
    EXPECT_EQ(words(r, 10), (std::vector<uint32_t>{7}));
    EXPECT_EQ(words(r, 6), (std::vector<uint32_t>{id}));

    // 20 ms of the model's time, one ms per time-stamp read, one pass each.
    waits = model.waits;
    mailbox_receive({id}, {4}, 20);
    EXPECT_EQ(model.waits - waits, 20);

    // The executor's ceiling and the request's execution time-out end it earlier.
    ex.SetWaitCeiling(5);
    waits = model.waits;
    mailbox_receive({id}, {4}, 0xFFFFFFFF);
    EXPECT_EQ(model.waits - waits, 5);
    // Back to the default, so that the 5 ms ceiling cannot be what ends the next wait.
    ex.SetWaitCeiling(CRPCExecutor::kDefaultWaitCeilingMs);

    waits = model.waits;
    std::vector<_ECAT_VALUE> own{in_int(1), list32({id}), list32({4}), filled(DW_ALLOC), filled(B_ALLOC),
                                 filled(DW_ALLOC), in_int(0xFFFFFFFF), filled(DW_ALLOC)};
    // Built by hand because mailbox_receive cannot pass an execution time-out, here 3.
    send(standard(127, master, own), 3);
    EXPECT_EQ(model.waits - waits, 3);
}

TEST_F(MailboxBatch, EmptyBatches) {
    Response r = mailbox_send({}, {}, {});
    EXPECT_EQ(r.result(), 0u);
    r = mailbox_receive({}, {}, 0);
    EXPECT_EQ(r.result(), 0u);
    // A batch with one pending entry makes one pass at time-out 0; an empty batch makes none.
    for (const auto& c : ex.calls()) EXPECT_NE(c.name, "EcatMailboxWait");
}

}  // namespace batch_handlers_test
}  // namespace
