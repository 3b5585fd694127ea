// A socket framework that does nothing; tests override what they watch.
#pragma once

#include "ravn/rpc/socket_fc.h"

namespace rpctest {

// Gives the socket thread interface fixed answers without opening a socket, starting a thread or
// keeping state, so a test overrides just the calls it watches. Calls that would hand out a port
// or channel id return -1 and leave the reference argument untouched, while starting, posting and
// closing report 0.
class SocketThreadStub : public CSocketThread {
public:
    int Start() override { return 0; }
    void Stop() override {}
    int PostOperation(uint32_t, uint64_t) override { return 0; }
    void SetTimeOut(uint32_t) override {}
    void SetNotificationHandler(CSocketThreadNotify*) override {}
    int OpenPort(uint16_t&, const char*) override { return -1; }
    int ClosePort(uint16_t) override { return 0; }
    int JoinMulticastGroup(const char*, uint16_t, uint32_t&) override { return -1; }
    int OpenUDPPort(uint16_t, uint32_t&) override { return -1; }
    int Connect(const char*, uint16_t, uint32_t&) override { return -1; }
    int CloseChannel(uint32_t) override { return 0; }
    int PostData(uint32_t, const void*, uint64_t) override { return 0; }
    int GetData(uint32_t, void*, uint64_t) override { return -1; }
    // The length argument is not written, so callers must go by the return code.
    int PeekData(uint32_t, void*, uint64_t&) override { return FCS_UNKNOWN_CHANNEL; }
    int ResetData(uint32_t, uint64_t) override { return 0; }
    void RemoveChannel(uint32_t) override {}
    void RemovePort(uint16_t) override {}
    void AddPort(CFSPort*) override {}
    void AddChannel(CFSChannel*) override {}
};

}  // namespace rpctest
