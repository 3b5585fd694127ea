// The RPC server over a fake back-end, for tests in other languages and
// trees. Every operation answers 0 and writes a fixed pattern per width into
// its scalar outputs (u8 0xA5, u16 0xA55A, u32 0xA5A55A5A); CreateMaster
// hands out one fake master. Listens on 127.0.0.1 from a port the system
// just handed out, prints the port, and logs one line per back-end call
// ("name arg ..." with the scalar arguments in decimal, "*" for pointers)
// to the file named on the command line. Ends when stdin closes.
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "support/fake_server.h"
#include "support/wire_client.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: rpc_fake_server <call log>\n");
        return 2;
    }
    FILE* log = std::fopen(argv[1], "w");
    if (log == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::mutex log_lock;
    rpctest::RunningServer fake;
    fake.backend.on_call = [&](const rpctest::BackendCall& call) {
        std::lock_guard<std::mutex> guard(log_lock);
        std::fprintf(log, "%s", call.name.c_str());
        for (size_t i = 0; i < call.args.size(); ++i) {
            if (call.pointer[i]) {
                std::fprintf(log, " *");
            } else {
                std::fprintf(log, " %llu", static_cast<unsigned long long>(call.args[i]));
            }
        }
        std::fprintf(log, "\n");
        std::fflush(log);
    };
    if (fake.start(rpctest::fresh_port()) != 0) {
        std::fprintf(stderr, "rpc_fake_server: cannot listen (%s)\n", szError);
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(fake.server.GetPort()));
    std::fflush(stdout);
    char sink[64];
    while (read(STDIN_FILENO, sink, sizeof sink) > 0) {
    }
    fake.stop();
    std::fclose(log);
    return 0;
}
