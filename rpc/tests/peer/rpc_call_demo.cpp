// A caller of the call API that links only the host RPC library: starts a
// client by id to the port in argv[1], runs three commands by name and
// prints what came back; after a line on stdin (the server has been
// killed meanwhile) it waits for the connection to drop and calls again.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ravn/rpc/rpc_client.h"

namespace {
_ECAT_VALUE scalar(uint32_t type, uint32_t iot, uint32_t v) {
    _ECAT_VALUE value{type, iot, {}};
    value.array = {0, 0, nullptr};
    value.value = v;
    return value;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    uint16_t id = 0;
    if (EcatRPCStartClientEx("127.0.0.1", static_cast<unsigned>(std::atoi(argv[1])), &id) != 0) return 1;
    _ECAT_VALUE code = scalar(EVT_INT, EVT_IOT_IN, 0), result = scalar(EVT_INT, EVT_IOT_OUT, 0x8003),
                master = scalar(EVT_HANDLE, EVT_IOT_OUT, 0);
    uint32_t r = ExecuteRPCCommandEx(id, "CreateMaster", &code, &result, &master, nullptr);
    std::printf("CreateMaster %u %u %u\n", r, result.value, master.value);
    code.value = 8;
    result.value = 0x8003;
    master.iot = EVT_IOT_IN;
    _ECAT_VALUE state = scalar(EVT_INT, EVT_IOT_OUT, 0);
    r = ExecuteRPCCommandEx(id, "GetMasterState", &code, &result, &master, &state, nullptr);
    std::printf("GetMasterState %u %u 0x%X\n", r, result.value, state.value);
    code.value = 60;
    result.value = 0x8003;
    _ECAT_VALUE a = scalar(EVT_INT, EVT_IOT_OUT, 0), b = scalar(EVT_INT, EVT_IOT_OUT, 0);
    r = ExecuteRPCCommandEx(id, "GetMasterVersion", &code, &result, &a, &b, nullptr);
    std::printf("GetMasterVersion %u %u 0x%X 0x%X\n", r, result.value, a.value, b.value);
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
    for (int i = 0; i < 2500 && EcatRPCGetClientStateEx(id) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    code.value = 8;
    r = ExecuteRPCCommandEx(id, "GetMasterState", &code, &result, &master, &state, nullptr);
    std::printf("after kill 0x%X state %u\n", r, EcatRPCGetClientStateEx(id));
    EcatRPCStopClientEx(id);
    return 0;
}
