// The RPC server over a fake back-end, for tests in other languages and
// trees. Every operation answers 0 and writes a fixed pattern per width into
// its scalar outputs (u8 0xA5, u16 0xA55A, u32 0xA5A55A5A); CreateMaster
// hands out one fake master. The records that the server moves whole come
// back filled, so that a client can check their byte order:
//   GetStatistics: word i = 0x11223300 + i;
//   GetDiagnostics: master record words 0x01020304 @0, 0x0506 @4, 0x0708 @6,
//     0x090A @8, 0x0B0C @10, 0x0D0E0F10 @44, 0x11121314 @112; slave record k:
//     0x21222300 + k @0, 0x31323334 @4, 0x41424344 @8, 0x51525354 @12,
//     0x61626364 @16, bytes 20-37 = 20 ... 37, 0x7172 @38;
//   GetLastFrames: min(n, 2) records, record k: 0xA0000000 + k, 0x0102,
//     0x1112131415161718, 0x2122232425262728, 0x3132333435363738, 0x0405,
//     0x0607, 0x41424344, 0x5152535455565758, 0x0809, 0x0A0B, 0x61626364,
//     0x7172737475767778, 0x81828384, 0x9192939495969798 (in field order);
//   GetProcessImageSnapshot: element i = 0x0102030405060700 + i.
// For the frame-capture tool: one adapter "net0"; the recorder file
// "wireshark" on slave 0xFFFF reads the byte stream of the file named second
// on the command line in pieces of at most the size asked, and FoEWrite logs
// "FoEWrite data <hex>" with the bytes it received. Options after the stream
// script the recorder as the card's behaves (see Script below).
// Listens on 127.0.0.1 from a port the system
// just handed out, prints the port, and logs one line per back-end call
// ("name arg ..." with the scalar arguments in decimal, "*" for pointers)
// to the file named on the command line. Ends when stdin closes.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/wire_client.h"

namespace {

void fill_records(rpctest::FakeBackend& b) {
    b.body.GetStatistics = [](void*, tagEcatStatistics* s) {
        auto* words = reinterpret_cast<uint32_t*>(s);
        for (uint32_t i = 0; i < sizeof *s / 4; ++i) words[i] = 0x11223300u + i;
        return ECAT_S_OK;
    };
    b.body.GetDiagnostics = [](void*, _ECAT_MASTER_DIAGNOSTIC_INFO* info, uint16_t n, uint16_t*,
                               _ECAT_SLAVE_DIAGNOSTIC_INFO* slaves) {
        *info = {};
        info->diagnosticWord = 0x01020304, info->lineState = 0x0506, info->foundCountA = 0x0708;
        info->foundCountB = 0x090A, info->reserved10 = 0x0B0C, info->reserved44 = 0x0D0E0F10;
        info->reserved112 = 0x11121314;
        for (uint16_t k = 0; k < n; ++k) {
            _ECAT_SLAVE_DIAGNOSTIC_INFO& d = slaves[k];
            d.flags = 0x21222300u + k, d.vendorId = 0x31323334, d.productCode = 0x41424344;
            d.revisionNumber = 0x51525354, d.serialNumber = 0x61626364;
            auto* bytes = reinterpret_cast<uint8_t*>(&d);
            for (int i = 20; i < 38; ++i) bytes[i] = uint8_t(i);
            d.zero = 0x7172;
        }
        return ECAT_S_OK;
    };
    b.body.GetLastFrames = [](void*, uint32_t n, uint32_t* count, _ECAT_FRAME_INFO* frames) {
        *count = n < 2 ? n : 2;
        for (uint32_t k = 0; k < *count; ++k)
            frames[k] = {0xA0000000u + k,         0x0102, 0x1112131415161718ull, 0x2122232425262728ull,
                         0x3132333435363738ull,   0x0405, 0x0607,                0x41424344,
                         0x5152535455565758ull,   0x0809, 0x0A0B,                0x61626364,
                         0x7172737475767778ull,   0x81828384, 0x9192939495969798ull};
        return ECAT_S_OK;
    };
    b.body.GetProcessImageSnapshot = [](void*, uint8_t, uint32_t, uint32_t, uint16_t, uint32_t n, uint64_t* values) {
        for (uint32_t i = 0; i < n; ++i) values[i] = 0x0102030405060700ull + i;
        return ECAT_S_OK;
    };
}

constexpr uint16_t kRecorderSlave = 0xFFFF;

constexpr EcatResult kNoCapture = 0x8052;  // also while the card saves it itself
constexpr size_t kNever = SIZE_MAX;

// Options after the stream:
//   recorder    the card's recorder: nothing to read until an 8-byte record
//               with a size above 64 starts the stream afresh (its save flag
//               set: reads answer 0x8052, the card keeps it); a size of 64 or
//               less stops it; opening again keeps the position.
//   end=<code>  reads after the whole stream answer this code, not 0 bytes.
//   drop=<n>    the read that passes byte n of the stream takes its bytes
//               and answers 0x8003, as the client reports a lost answer. Once.
//   restart=<n> as drop, and the master forgets its capture, as a restarted
//               server's would.
//   config=<file>  DownloadConfigAsString serves this text (checksum
//               "0x12345678" at offset 0xFFFFFFFF).
// Numbers take any base.
struct Script {
    bool recorder = false;
    EcatResult end = 0;
    size_t drop_at = kNever;
    bool forget = false;
    std::vector<uint8_t> config;
    bool has_config = false;
};

// The recorder's stream and the adapter list of the frame-capture tool.
struct Capture {
    std::vector<uint8_t> stream;
    size_t at = 0;
    bool open = false;
    bool capturing = false;
    bool saving = false;
    uint16_t net0[5] = {'n', 'e', 't', '0', 0};
    uint16_t* adapters[1] = {net0};
};

bool read_file(const char* path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    uint8_t chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    std::fclose(f);
    return true;
}

bool parse_script(int argc, char** argv, Script& script) {
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        const size_t eq = option.find('=');
        const std::string name = option.substr(0, eq);
        const char* value = eq == std::string::npos ? nullptr : argv[i] + eq + 1;
        if (name == "recorder" && value == nullptr) {
            script.recorder = true;
        } else if ((name == "end" || name == "drop" || name == "restart") && value != nullptr) {
            const unsigned long long n = std::strtoull(value, nullptr, 0);
            if (name == "end") script.end = static_cast<EcatResult>(n);
            if (name != "end") script.drop_at = static_cast<size_t>(n);
            if (name == "restart") script.forget = true;
        } else if (name == "config" && value != nullptr) {
            if (!read_file(value, script.config)) return false;
            script.has_config = true;
        } else {
            return false;
        }
    }
    return true;
}

// The configuration text in pieces, as the master hands it out.
void serve_config(rpctest::FakeBackend& b, const Script& script) {
    if (!script.has_config) return;
    b.body.DownloadConfigAsString = [&script](void*, char* text, uint32_t* length, uint32_t offset, uint8_t* last) {
        static const char kChecksum[] = "0x12345678";
        if (offset == 0xFFFFFFFFu) {
            if (*length < sizeof kChecksum) return kNoCapture;
            std::memcpy(text, kChecksum, sizeof kChecksum);
            *length = sizeof kChecksum;
            *last = 1;
            return ECAT_S_OK;
        }
        const size_t from = std::min<size_t>(offset, script.config.size());
        const size_t n = std::min<size_t>(*length, script.config.size() - from);
        if (n != 0) std::memcpy(text, script.config.data() + from, n);
        *length = static_cast<uint32_t>(n);
        *last = from + n == script.config.size() ? 1 : 0;
        return ECAT_S_OK;
    };
}

void serve_capture(rpctest::FakeBackend& b, Capture& capture, Script& script, FILE* log, std::mutex& log_lock) {
    b.body.GetDriver = [](const char*, tagEcatDriver** driver) {
        *driver = nullptr;
        return true;
    };
    b.body.GetAdapterList = [&capture](tagEcatDriver*, uint16_t*** list, uint16_t* count) {
        *list = capture.adapters;
        *count = 1;
        return ECAT_S_OK;
    };
    // Other slaves answer as every other operation does.
    b.body.FoEOpen = [&capture, &script](void*, uint16_t slave, const char*, uint32_t, uint16_t) {
        if (slave != kRecorderSlave) return ECAT_S_OK;
        capture.open = true;
        if (!script.recorder) capture.at = 0;
        return ECAT_S_OK;
    };
    b.body.FoEClose = [&capture](void*, uint16_t) {
        capture.open = false;
        return ECAT_S_OK;
    };
    b.body.FoEWrite = [&, log](void* m, uint16_t slave, uint8_t* data, uint32_t* size) {
        if (slave != kRecorderSlave) {
            b.fill(m, slave, data, size);
            return ECAT_S_OK;
        }
        std::string hex;
        char two[3];
        for (uint32_t i = 0; i < *size; ++i) {
            std::snprintf(two, sizeof two, "%02x", data[i]);
            hex += two;
        }
        std::lock_guard<std::mutex> guard(log_lock);
        std::fprintf(log, "FoEWrite data %s\n", hex.c_str());
        std::fflush(log);
        if (script.recorder && (*size == 4 || *size == 8)) {
            uint32_t words[2] = {0, 0};
            std::memcpy(words, data, *size);
            capture.capturing = words[0] > 64;
            capture.saving = capture.capturing && words[1] != 0;
            capture.at = 0;
        }
        return ECAT_S_OK;
    };
    b.body.FoERead = [&](void* m, uint16_t slave, uint8_t* data, uint32_t* size) {
        if (slave != kRecorderSlave) {
            b.fill(m, slave, data, size);
            return ECAT_S_OK;
        }
        if (!capture.open) return ECAT_E_INVALIDARG;
        if (script.recorder && (!capture.capturing || capture.saving)) return kNoCapture;
        const size_t n = std::min<size_t>(*size, capture.stream.size() - capture.at);
        if (n == 0 && script.end != 0) return script.end;
        if (n != 0) std::memcpy(data, capture.stream.data() + capture.at, n);
        const bool drop = capture.at < script.drop_at && script.drop_at <= capture.at + n;
        capture.at += n;
        *size = static_cast<uint32_t>(n);
        if (drop) {
            script.drop_at = kNever;
            if (script.forget) capture.capturing = false, capture.at = 0;
            *size = 0;
            return ECAT_E_FAIL;  // what the client reports for a lost answer
        }
        return ECAT_S_OK;
    };
}

}  // namespace

int main(int argc, char** argv) {
    Script script;
    if (argc < 2 || !parse_script(argc, argv, script)) {
        std::fprintf(stderr, "usage: rpc_fake_server <call log> [recorder stream [option ...]]\n");
        return 2;
    }
    Capture capture;
    if (argc >= 3 && !read_file(argv[2], capture.stream)) {
        std::perror(argv[2]);
        return 1;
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
    fill_records(fake.backend);
    serve_capture(fake.backend, capture, script, log, log_lock);
    serve_config(fake.backend, script);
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
