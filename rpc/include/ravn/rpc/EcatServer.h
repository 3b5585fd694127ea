// The master's RPC server on TCP: one pipe per connection, requests to the
// command executor, responses back on the connection they came from.
//
// The service is unauthenticated: whoever reaches the port can drive the
// master. Bind it to an address only trusted peers reach.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ravn/rpc/EcatPipe.h"
#include "ravn/rpc/RPCExecutor.h"
#include "ravn/rpc/socket_fc.h"

// Read at Start.
struct tagEcatServerSettings {
    std::string bindAddress;  // dotted IPv4; empty listens on every address
    uint32_t maxConnections = 100;
    uint32_t maxMessageSize = CEcatPipe::kDefaultMaxMessage;
    uint32_t queuedPerConnection = CRPCExecutor::kDefaultQueueLimit;
};

class CEcatServer : public CSocketThreadNotify, public CRPCSenderBase {
public:
    static constexpr uint16_t kDefaultPort = 5000;
    static constexpr unsigned kPortsTried = 1000;

    CEcatServer();
    ~CEcatServer() override;
    CEcatServer(const CEcatServer&) = delete;
    CEcatServer& operator=(const CEcatServer&) = delete;

    // 0, 0xFFFFFFFF for port 0 or a server already started, or the failure
    // of the worker's start or of the last port tried.
    uint32_t Start();
    void Stop();
    uint32_t Restart(uint16_t port);

    bool SendCommand(unsigned channel, CRPCCommand& command) override;
    bool SendCommandAsBlob(unsigned channel, CEcatBlob& blob, unsigned userData) override;

    // Removes connections idle beyond the keep-alive limit, pings the others;
    // channel 0 means all.
    void CheckChannelAlive(unsigned channel);
    CEcatPipe* GetPipe(unsigned channel);
    void AddChannel(unsigned channel);
    void RemoveChannel(unsigned channel);
    void RemoveAllChannels();

    void OnFail(uint32_t id, int error) override;
    void OnIdle(uint32_t id) override;
    void OnOperation(uint32_t code, uint64_t data) override;
    void OnAccept(uint16_t port, uint32_t id, const sockaddr_in& peer) override;
    void OnConnect(uint32_t id) override;
    void OnRead(uint32_t id, uint64_t buffered) override;
    void OnWrite(uint32_t id, uint64_t pending_before) override;
    void OnCloseChannel(uint32_t id, bool by_peer) override;

    uint16_t GetPort() const { return m_port; }
    void SetPort(uint16_t port) { m_port = port; }
    void SetExecutor(CRPCExecutor* executor);
    CRPCExecutor* GetExecutor() const { return m_executor; }
    tagEcatServerSettings& Settings() { return m_settings; }
    size_t ChannelCount();

private:
    uint16_t m_port = kDefaultPort;
    std::map<uint32_t, std::unique_ptr<CEcatPipe>> m_channels;
    CFSocketThread* m_thread = nullptr;
    int64_t m_keepAlive = 3000;
    std::recursive_mutex m_lock;
    CRPCExecutor* m_executor = nullptr;
    tagEcatServerSettings m_settings;
};
