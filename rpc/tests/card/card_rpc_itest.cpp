// The framework as the card library carries it: a request goes out through a
// pipe, the other side answers it as the server's executor does.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "ravn/master/result.h"  // both result headers in one program
#include "ravn/rpc/EcatPipe.h"
#include "ravn/rpc/Serialize.h"
#include "ravn/rpc/socket_fc.h"
#include "../support/loopback.h"

namespace {
namespace card_rpc_itest {

// Keeps one pipe per side; answers requests (server) or collects responses.
class Side final : public CSocketThreadNotify {
public:
    explicit Side(bool answers) : m_answers(answers) { thread.SetNotificationHandler(this); }
    // The socket thread calls back into this object and uses the pipe, the lock and the condition
    // variable. Those are destroyed before the thread member, so it has to be stopped first.
    ~Side() override { thread.Stop(); }

    void OnFail(uint32_t, int) override {}
    void OnIdle(uint32_t) override {}
    void OnOperation(uint32_t, uint64_t) override {}
    void OnAccept(uint16_t, uint32_t id, const sockaddr_in&) override { make_pipe(id); }
    void OnConnect(uint32_t id) override {
        make_pipe(id);
        notify();
    }
    // Runs under m_lock, because the test's thread reads the pipe and the responses too. One read
    // may complete several messages, so the list is drained.
    void OnRead(uint32_t, uint64_t buffered) override {
        std::lock_guard<std::mutex> guard(m_lock);
        pipe->ProcessInputData(buffered);
        auto& input = pipe->InputList();
        while (!input.empty()) {
            // Copied out before the erase, which would leave a reference dangling. The copy still
            // carries the blob pointer, and with it the duty to delete it.
            CEcatPipe::tagIData entry = input.front();
            input.erase(input.begin());
            if (m_answers) {
                CRPCCommand command;
                command.SetRcvData(*entry.blob);
                // Stops at the first step that fails, in which case no answer is sent. The
                // response goes out under the request's id, by which the client matches it.
                if (command.RcvSet().DeSerializeData() != CSerialize::kDecodeFailed &&
                    command.CreateResponseFromRcvData(0x1234) && command.SendSet().SerializeData())
                    pipe->SendData(command.SendSet().GetBlob(), command.GetId(), false);
                delete entry.blob;
            } else {
                // The blob is not deleted here: it passes to the test, which frees it after
                // reading.
                responses.push_back(entry);
            }
        }
        m_cv.notify_all();
    }
    void OnWrite(uint32_t, uint64_t) override {
        std::lock_guard<std::mutex> guard(m_lock);
        if (pipe) pipe->SendData(false);
    }
    void OnCloseChannel(uint32_t, bool) override {}

    // The predicate runs with m_lock held, so it may look at the pipe and the responses but must
    // not take the lock itself. Returns false if it does not hold within 10 seconds.
    template <class Pred>
    bool wait(Pred pred) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cv.wait_for(lock, std::chrono::seconds(10), pred);
    }

    CFSocketThread thread;
    std::unique_ptr<CEcatPipe> pipe;
    std::vector<CEcatPipe::tagIData> responses;
    std::mutex m_lock;

private:
    void make_pipe(uint32_t id) {
        std::lock_guard<std::mutex> guard(m_lock);
        pipe = std::make_unique<CEcatPipe>(id);
        pipe->SetSocketThread(&thread);
    }
    // Takes the lock afresh, which works because make_pipe has released it by then; std::mutex
    // can't be locked twice by one thread.
    void notify() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_cv.notify_all();
    }
    bool m_answers;
    std::condition_variable m_cv;
};

TEST(CardRpc, StartWithoutAHandlerFails) {
    CFSocketThread thread;
    EXPECT_EQ(thread.Start(), -1);
}

TEST(CardRpc, RequestIsAnsweredWithItsValuesAndTheReturnValue) {
    Side server(true), client(false);
    uint16_t port = 0;
    uint32_t id = 0;
    ASSERT_TRUE(rpctest::start_and_connect(server.thread, client.thread, port, id));
    ASSERT_TRUE(client.wait([&] { return client.pipe != nullptr; }));

    CRPCCommand request;
    ASSERT_TRUE(request.CreateRequest("GetMasterState"));
    _ECAT_VALUE_EX code{EcatRPCValueCustom, {EVT_INT, EVT_IOT_IN, {}}};
    code.value.array = {0, 0, nullptr};
    // The server's answer carries this parameter back, so the 8 is checked again at the end.
    code.value.value = 8;
    request.SendSet().AddValue(code);
    ASSERT_TRUE(request.SendSet().SerializeData());
    // The accepted side may not be added yet: keep stepping until it left.
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::mutex> guard(client.m_lock);
            // The message is handed over once, in the first round; later rounds just push what is
            // still queued. At 2 ms a round this goes on for about 2 seconds at least before
            // giving up.
            if (i == 0) client.pipe->SendData(request.SendSet().GetBlob(), request.GetId(), false);
            if (client.pipe->OutputQueued() == 0) break;
            client.pipe->SendData(false);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(client.wait([&] { return !client.responses.empty(); }));
    CEcatPipe::tagIData answer = client.responses.front();
    EXPECT_EQ(answer.unUserData, request.GetId());
    request.SetRcvData(*answer.blob);
    delete answer.blob;
    ASSERT_EQ(request.RcvSet().DeSerializeData(), 5u);
    EXPECT_STREQ(request.GetRcvCmdName()->str, "GetMasterState");
    EXPECT_EQ(request.GetRcvCmdId()->value, request.GetId());
    // The value the server side passed to CreateResponseFromRcvData.
    EXPECT_EQ(request.GetRcvCmdRetValue()->value, 0x1234u);
    EXPECT_EQ(request.GetRcvCustomParam(0)->value, 8u);
    EXPECT_EQ(request.GetRcvCmdExecutionTimeout(), nullptr);
}

}  // namespace card_rpc_itest
}  // namespace
