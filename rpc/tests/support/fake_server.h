// A server over a FakeBackend with a thread that runs one command every
// millisecond, as the master server's thread does.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "ravn/rpc/EcatServer.h"
#include "fake_backend.h"

namespace rpctest {

class RunningServer {
public:
    RunningServer() {
        server.Settings().bindAddress = "127.0.0.1";
        server.SetExecutor(&backend);
        backend.answer_with_pattern = true;
        backend.body.CreateMaster = [this](void** m) {
            *m = &backend.fake_master;
            return ECAT_S_OK;
        };
    }
    ~RunningServer() { stop(); }
    // Scans from port on; 0 on success.
    uint32_t start(uint16_t port) {
        server.SetPort(port);
        const uint32_t r = server.Start();
        if (r != 0) return r;
        stopping = false;
        runner = std::thread([this] {
            while (!stopping.load()) {
                backend.Run(server);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        return 0;
    }
    void stop() {
        stopping = true;
        if (runner.joinable()) runner.join();
        server.Stop();
    }

    FakeBackend backend;
    CEcatServer server;

private:
    std::thread runner;
    std::atomic<bool> stopping{false};
};

}  // namespace rpctest
