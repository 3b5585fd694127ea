// The frame-capture tool's calls, in its order, from a program that links
// only the host RPC library: connects to the port in argv[1], reads the
// recorder's stream into the file argv[2] and prints one line per step.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ravn/rpc/ecatrpc.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    EcatRPCStartup();  // its result does not matter here
    uint16_t id = 0;
    if (EcatRPCStartClientEx("127.0.0.1", static_cast<unsigned>(std::atoi(argv[1])), &id) != 0) return 1;
    EcatRPCSetCommandTimeoutEx(id, 4000);
    void* master = nullptr;
    std::printf("CreateMaster 0x%X\n", EcatRPCCreateMaster(id, &master));
    uint16_t** adapters = nullptr;
    uint16_t count = 0;
    const EcatResult listed = EcatRPCGetAdapterList(id, nullptr, &adapters, &count);
    std::printf("GetAdapterList 0x%X %u", listed, count);
    for (uint16_t k = 0; k < count; ++k) {
        std::printf(" ");
        for (const uint16_t* c = adapters[k]; *c != 0; ++c) std::printf("%c", static_cast<char>(*c));
        EcatRPCFree(adapters[k]);
    }
    EcatRPCFree(adapters);
    std::printf("\n");
    std::printf("FoEOpen 0x%X\n", EcatRPCFoEOpen(id, master, 0xFFFF, "wireshark", 0, 3));
    // The recorder's parameters: buffer size 16 MiB, then 0.
    uint8_t parameters[8] = {0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0};
    uint32_t length = sizeof parameters;
    std::printf("FoEWrite 0x%X %u\n", EcatRPCFoEWrite(id, master, 0xFFFF, parameters, &length), length);
    FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) return 1;
    std::vector<uint8_t> piece(16 * 1024);
    unsigned reads = 0;
    EcatResult r = 0;
    for (;;) {
        length = static_cast<uint32_t>(piece.size());
        r = EcatRPCFoERead(id, master, 0xFFFF, piece.data(), &length);
        if (r != 0 || length == 0 || length > piece.size()) break;
        std::fwrite(piece.data(), 1, length, out);
        ++reads;
    }
    std::fclose(out);
    std::printf("FoERead 0x%X %u pieces\n", r, reads);
    std::printf("FoEClose 0x%X\n", EcatRPCFoEClose(id, master, 0xFFFF));
    std::printf("FreeMaster 0x%X\n", EcatRPCFreeMaster(id, master));
    std::printf("StopClientEx 0x%X\n", EcatRPCStopClientEx(id));
    return 0;
}
