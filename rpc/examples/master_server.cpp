// master_server: one master served to remote tools over RPC, with a console
// on standard input. It stands in for the card firmware, which creates the
// master server on the card.
//   master_server name=value ...   (options: master_server --help)
// Prints "master_server: serving on port <n>" once it serves. Exit, SIGINT
// and SIGTERM stop the master and the server and end with 0; the end of
// standard input leaves it serving until a signal. Options it cannot serve
// print the usage and end with 2.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ravn/rpc/sample_server.h"

namespace {

// Kept apart from 1, which main returns when the signal descriptor, the master or the server
// cannot be made, so a calling script can tell a bad command line from a failed setup.
constexpr int kUsageExit = 2;
// Width of the port window listening_port accepts: with serverport 5000 it takes 5000 to 5999.
constexpr uint32_t kPortsScanned = 1000;

// One instance lives in main for the whole run. Console holds a reference to it and the QEL calls
// get a pointer to params, so a change made by a console command is what later commands and the
// shutdown in main see.
struct Settings {
    CEcatMasterServerParameters params;
    // Wider than a port number so that parse_u32 can fill it and the range check still sees a
    // value such as 70000 instead of a truncated one.
    uint32_t serverport = 5000;
    bool start = false;
};

// Only digits pass, which keeps out the signs, blanks and prefixes strtoull would accept. Ten
// characters is the length of 4294967295, so the number cannot overflow the 64-bit value, and the
// range check then refuses 4294967296 to 9999999999. On false *out is untouched.
bool parse_u32(const std::string& text, uint32_t* out) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Exact lower-case words only; on false *out keeps its former value.
bool parse_yes_no(const std::string& text, bool* out) {
    if (text != "yes" && text != "no") return false;
    *out = text == "yes";
    return true;
}

std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// For console output only: a code unit of 0x80 or more prints as '?', so a character stored as a
// surrogate pair shows as two of them.
std::string narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// The options this sample serves; false for anything else.
bool parse_options(int argc, char** argv, Settings* s) {
    // Defaults go in before the loop so that an argument can replace them. The help text repeats
    // them as literals, so a change here needs one there too.
    s->params.configfile = "test.xml";
    s->params.netadapter = u"rteth0";
    s->params.cycletime = 1000;
    s->params.subcycletime = 5000;
    s->params.autorecoverytimeout = 100;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The split is at the first '=', so a value may contain more of them: "processtask=a=b"
        // gives the name "processtask" and the value "a=b". When a name is repeated, the last one
        // wins.
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) return false;
        const std::string name = arg.substr(0, eq);
        const std::string value = arg.substr(eq + 1);
        bool ok = true;
        if (name == "serverport") {
            // The range test relies on parse_u32 having stored the number first; 0 and 65536 both
            // parse but are refused here.
            ok = parse_u32(value, &s->serverport) && s->serverport >= 1 && s->serverport <= 65535;
        } else if (name == "configfile") {
            ok = !value.empty();
            s->params.configfile = value;
        } else if (name == "netadapter") {
            ok = !value.empty();
            s->params.netadapter = widen(value);
        } else if (name == "redundnetadapter") {
            // An empty value is accepted, unlike for netadapter, and means the same as the
            // default: no second adapter.
            s->params.redundnetadapter = widen(value);
        } else if (name == "cycletime") {
            ok = parse_u32(value, &s->params.cycletime);
        } else if (name == "subcycletime") {
            ok = parse_u32(value, &s->params.subcycletime);
        } else if (name == "autorecoverytimeout") {
            ok = parse_u32(value, &s->params.autorecoverytimeout);
        } else if (name == "start") {
            ok = parse_yes_no(value, &s->start);
        } else if (name == "processtask") {
            s->params.processtask = value;
        } else if (name == "mode") {
            ok = value == "usermode";  // kernel mode has no master here
        } else {
            ok = false;
        }
        // Options before the bad one are already stored, so the caller must not use the settings
        // after false.
        if (!ok) return false;
    }
    return true;
}

// The options this program serves, with their defaults.
void print_help(FILE* out) {
    std::fputs(
        "usage: master_server [name=value ...]\n"
        "  configfile=FILE           the ENI the master loads at its start (default test.xml)\n"
        "  netadapter=NAME           the network adapter (default rteth0)\n"
        "  redundnetadapter=NAME     the second adapter of a redundant line (default none)\n"
        "  cycletime=US              the cycle time in microseconds (default 1000)\n"
        "  subcycletime=US           the mailbox cycle time in microseconds (default 5000)\n"
        "  autorecoverytimeout=MS    the auto-recovery time-out in milliseconds\n"
        "  start=yes|no              start the master at once (default no)\n"
        "  processtask=NAME          the process task\n"
        "  mode=usermode             the only mode served here\n"
        "  serverport=N              the first RPC port tried, 1 to 65535 (default 5000)\n"
        "SIGINT, SIGTERM or \"exit\" on standard input stop the master and the server (exit 0);\n"
        "options it cannot serve print the usage and end with 2.\n",
        out);
}

// The label carries no newline, so the verdict ends the same line. A result that ECAT_FAILED does
// not flag prints as OK, even when it is not zero.
void report(const char* label, EcatResult r) {
    std::printf("%s", label);
    if (ECAT_FAILED(r))
        std::printf("FAILED (error code 0x%04X: %s)\n", static_cast<unsigned>(r), QELGetErrorDescription(r));
    else
        std::printf("OK\n");
}

// The port the server listens on: its listening socket is the only one of
// this process within the ports it scans from the configured one.
uint32_t listening_port(uint32_t first) {
    // Stays 0 when no socket matches, and main then prints port 0.
    uint32_t found = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return 0;
    while (const dirent* e = ::readdir(fds)) {
        // The entries "." and ".." convert to 0 and so fall out with the standard streams in the
        // test below. Descriptors that are not sockets fail getsockopt, and connected sockets
        // report 0 for SO_ACCEPTCONN.
        const int fd = std::atoi(e->d_name);
        int listening = 0;
        socklen_t size = sizeof listening;
        if (fd <= 2 || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0)
            continue;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
            continue;
        const uint32_t port = ntohs(address.sin_port);
        // The sum cannot wrap, because parse_options limits the first port to 65535.
        if (port >= first && port < first + kPortsScanned) found = port;
    }
    ::closedir(fds);
    return found;
}

void print_info(const Settings& s) {
    const CEcatMasterServerParameters& p = s.params;
    std::printf("Startup configuration (%s):\n", GetCurrentTimeStr().c_str());
    std::printf(" mode                : usermode\n");
    std::printf(" serverport          : %u\n", s.serverport);
    std::printf(" configfile          : %s\n", p.configfile.c_str());
    std::printf(" netadapter          : %s\n", narrow(p.netadapter).c_str());
    std::printf(" redundnetadapter    : %s\n", narrow(p.redundnetadapter).c_str());
    std::printf(" cycletime           : %u\n", p.cycletime);
    std::printf(" subcycletime        : %u\n", p.subcycletime);
    std::printf(" autorecoverytimeout : %u\n", p.autorecoverytimeout);
    std::printf(" start               : %s\n", QELGetBoolString(s.start));
    std::printf(" processtask         : %s\n", p.processtask.c_str());
    std::printf(" master started      : %s\n", QELGetBoolString(p.masterStarted != 0));
}

// Runs one command line at a time against handles it only borrows: main creates the server and the
// master, and frees them after the console loop has ended.
class Console {
public:
    Console(Settings& settings, void* server, void* master) : s_(settings), server_(server), master_(master) {}

    // False once the command asks to end.
    bool run(const std::string& line) {
        // Splits the line into a command word and the rest, with outer blanks removed and inner
        // ones kept: " lc my file.xml \r" gives "lc" and "my file.xml". Counting '\r' as a blank
        // lets input with CRLF line ends work.
        const size_t begin = line.find_first_not_of(" \t\r");
        if (begin == std::string::npos) return true;
        const size_t end = line.find_first_of(" \t\r", begin);
        const std::string word = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        const size_t rest_at = end == std::string::npos ? std::string::npos : line.find_first_not_of(" \t\r", end);
        std::string rest = rest_at == std::string::npos ? std::string() : line.substr(rest_at);
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.pop_back();
        CEcatMasterServerParameters& p = s_.params;
        if (word == "help" || word == "h") {
            PrintCommands(stdout);
        } else if (word == "exit" || word == "e") {
            // Only ends the loop; main then does the stopping and freeing, on the same path a
            // signal takes.
            return false;
        } else if (word == "info") {
            print_info(s_);
        } else if (word == "startrpc") {
            report("Start master server: ", EcatMasterServerStart(server_));
        } else if (word == "stoprpc") {
            report("Stop master server: ", EcatMasterServerStop(server_));
        } else if (word == "start") {
            QELStartMaster(server_, master_, &p);
        } else if (word == "stop") {
            QELStopMaster(master_, &p);
        } else if (word == "masterversion" || word == "mv") {
            // The version is printed as two 16-bit halves: 0x00020005 shows as 2.5.
            uint32_t version = 0;
            uint32_t build = 0;
            const EcatResult r = QELGetMasterVersion(server_, 0, &version, &build);
            if (ECAT_FAILED(r))
                report("Master version: ", r);
            else
                std::printf("Master version: %u.%u (build 0x%08X)\n", version >> 16, version & 0xFFFF, build);
        } else if (word == "printstat" || word == "ps") {
            tagEcatStatistics statistics{};
            const EcatResult r = QELGetStatistics(master_, 0, &statistics);
            if (ECAT_FAILED(r))
                report("Statistics: ", r);
            else
                print_statistics(stdout, statistics);
        } else if (word == "resetstat" || word == "rs") {
            report("Reset statistics: ", QELResetStatistics(master_, 0));
        } else if (word == "loadnewconfig" || word == "lc") {
            // A file after the command replaces the configured one.
            if (!rest.empty()) p.configfile = rest;
            // The new file name is stored before this call and stays even when the call fails, so
            // a later start is given that name.
            const EcatResult r = QELUpdateConfiguration(master_, &p);
            if (r == ECAT_E_INVALIDARG) report("Load new configuration: ", r);
        } else if (word == "slavecount" || word == "sc") {
            uint16_t count = 0;
            const EcatResult r = QELSSGetSlaveCount(master_, 0, &count);
            if (ECAT_FAILED(r))
                report("Slave count: ", r);
            else
                std::printf("Slave count: %u\n", count);
        } else if (word == "startpt") {
            report("Start process task: ", QELStartProcessTask(server_, master_, 0, p.processtask.c_str()));
        } else if (word == "stoppt") {
            report("Stop process task: ", QELStopProcessTask(server_, master_, 0, p.processtask.c_str()));
        } else if (word == "slaveinfo" || word == "si" || word == "setsettings" || word == "ss") {
            std::printf("'%s' is not offered by this sample\n", word.c_str());
        } else {
            std::printf("Unknown command '%s'; 'help' lists the commands\n", word.c_str());
        }
        // Standard output is fully buffered when it is a pipe, so without this a program driving
        // the console would wait for its answer.
        std::fflush(stdout);
        return true;
    }

private:
    Settings& s_;
    void* server_;
    void* master_;
};

// Reads console lines until "exit" or a stop signal; the end of input only
// leaves the signals to wait for.
void serve_console(Console& console, int signals) {
    // Holds the bytes after the last newline, since a read can end mid-line or bring several
    // lines: "in" followed by "fo\nst" runs "info" and keeps "st".
    std::string pending;
    bool input_open = true;
    for (;;) {
        // poll ignores a negative descriptor. Once input has ended, this keeps the closed stream
        // from waking the loop again and again.
        pollfd fds[2] = {{signals, POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the input, so a stop signal wins over commands still waiting. The signal
        // is not read from the descriptor, as the program ends anyway.
        if (fds[0].revents & POLLIN) return;
        // A pipe whose writer has gone can report POLLHUP without POLLIN; the read below then
        // returns 0 and closes the input.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[1024];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                // End of input and a read error are treated alike. A last line without a newline
                // still runs, so a bare "exit" at the end of a piped script ends the program.
                input_open = false;
                if (!pending.empty() && !console.run(pending)) return;
                pending.clear();
                continue;
            }
            pending.append(buffer, static_cast<size_t>(n));
            // The line is removed before it runs; after "exit", the lines left behind it are
            // dropped.
            for (size_t at; (at = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, at);
                pending.erase(0, at + 1);
                if (!console.run(line)) return;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "master_server";
    Settings settings;
    // Help is honoured only as the sole argument. Next to others it has no '=' and ends in the
    // usage text with exit code 2.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        print_help(stdout);
        return 0;
    }
    if (!parse_options(argc, argv, &settings)) {
        PrintUsage(stdout, program);
        return kUsageExit;
    }
    // The stop signals are read from a descriptor: blocked before the
    // library starts any thread, so every thread inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // The signals stay blocked for the whole run, so they do not kill the process but make this
    // descriptor readable, which serve_console polls.
    const int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);
    if (signals < 0) {
        std::printf("master_server: signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    void* master = nullptr;
    EcatResult r = QELCreateMaster(&master);
    if (ECAT_FAILED(r)) {
        report("master_server: create master: ", r);
        return 1;
    }
    void* server = nullptr;
    // The server is given the master's handle, so the master must exist first and is freed last,
    // here on failure as well as at the normal end.
    r = EcatMasterServerCreate(&server, 0, 1, settings.serverport, 0, master, nullptr);
    if (ECAT_FAILED(r)) {
        report("master_server: create master server: ", r);
        QELFreeMaster(master);
        return 1;
    }
    EcatMasterServerSetCmdCallback(server, RPCCommandCallback);
    // The outcome is not tested: the server goes on serving, and the console's start command can
    // be used later.
    if (settings.start) QELStartMaster(server, master, &settings.params);
    std::printf("master_server: serving on port %u\n", listening_port(settings.serverport));
    // Pushes the line out before the loop blocks in poll, for a parent process that waits for the
    // port on a pipe.
    std::fflush(stdout);

    Console console(settings, server, master);
    serve_console(console, signals);

    // Skipped when params does not mark the master as started, for example when no start was ever
    // asked for.
    if (settings.params.masterStarted != 0) QELStopMaster(master, &settings.params);
    EcatMasterServerStop(server);
    EcatMasterServerDelete(server);
    QELFreeMaster(master);
    ::close(signals);
    std::fflush(stdout);
    return 0;
}
