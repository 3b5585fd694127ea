// The "tcp_server" back-end over loopback TCP with the real host library on the simulated card
// in the test process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ravn/mivo.h"
#include "support/board_env.h"
#include "support/channel_env.h"
#include "tcp_bus.h"
#include "tcp_server.h"
#include "tulp_test_util.h"
#include "tulp_wire_values.h"
#include "workdir.h"

namespace {
namespace tcp_server_itest {

namespace fs = std::filesystem;
using testing::HasSubstr;

// A server on a loopback port of the kernel's choice, its card and its program directory.
struct server_env {
  // As a member, the card outlives the destructor's body, so the server is closed while the card
  // still exists.
  chantest::channel_env card;
  fs::path program_dir;
  __MIVO_IMPL *server = nullptr;
  uint16_t port = 0;

  // The program directory, the card and the bind address are set up before MIVO_Open starts the
  // server. Port 0 leaves the choice to the kernel, so the real port is asked for afterwards.
  explicit server_env(uint32_t workers = 2, bool with_card = true) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/mivo-tcp-server-XXXXXX";
    program_dir = mkdtemp(pattern);
    mivo_workdir::set_program_dir_override(program_dir.string());
    if (with_card) card.start();
    mivo_tcp_server_set_bind_address("127.0.0.1");
    EXPECT_EQ(MIVO_Open("tcp_server=0", workers, &server), 0);
    port = mivo_tcp_server_port(server);
    EXPECT_NE(port, 0);
  }
  ~server_env() {
    if (server != nullptr) {
      EXPECT_EQ(MIVO_Close(server), 0);
    }
    mivo_workdir::set_program_dir_override("");
    // With an error_code remove_all reports failure without throwing filesystem errors; an
    // exception leaving a destructor would end the test process.
    std::error_code ec;
    fs::remove_all(program_dir, ec);
  }
};

struct client {
  tulp_test::tcp_client bus;
  explicit client(uint16_t port) : bus(port) { bus.start(); }
  // The reply bytes and the bus status of one call.
  int32_t call(const std::string &request, std::string *reply, uint32_t limit_ms = 5000,
               uint8_t code = 0x28) {
    // Gives the query 1 MiB of room. length goes in as that capacity and comes back as the reply's
    // size, to which the string is then cut.
    reply->resize(1 << 20);
    uint32_t length = static_cast<uint32_t>(reply->size());
    const int32_t r = tulp_bus_query(bus.bus, 0, code, request.data(),
                                     static_cast<uint32_t>(request.size()), reply->data(), &length,
                                     limit_ms);
    reply->resize(length);
    return r;
  }
  // Checks only the bus status. The first value of the returned list is the call's own result,
  // which may still be an error such as MIVO_E_INVALID_ARG.
  std::vector<wire::value> ok(const std::string &request) {
    std::string reply;
    EXPECT_EQ(call(request, &reply), 0) << reply;
    return wire::parse_list(reply);
  }
};

// Needs no arguments, so it serves as a probe: a client without an open handle gets bus status 0
// and MIVO_E_INVALID_ARG in the list.
const std::string kProtocolType = wire::request("MIVO_ProtocolType", {});

// The base follows the C prefixes: 0x1450 is 4096 + 1024 + 80 = 5200, and 012 is octal 10. Larger
// numbers keep their low 16 bits, so 70000 becomes 4464, and "12ab" counts as 12. "0" and "abc"
// both give port 0 and differ only in the result.
TEST(TcpServer, PortTexts) {
  struct {
    const char *text;
    bool ok;
    uint16_t port;
  } const cases[] = {{"5200", true, 5200}, {"0x1450", true, 5200}, {"012", true, 10},
                     {"70000", true, 70000 & 0xFFFF}, {"", false, 0}, {"abc", false, 0},
                     {"0", true, 0}, {"12ab", true, 12}};
  for (const auto &c : cases) {
    // Starts at 1 so that the refused texts prove the parser writes 0.
    uint16_t port = 1;
    EXPECT_EQ(mivo_tcp_server_parse_port(c.text, &port), c.ok) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  // A non-null start value shows that a failed open sets the handle to null; it must not be
  // dereferenced.
  __MIVO_IMPL *h = reinterpret_cast<__MIVO_IMPL *>(1);
  EXPECT_EQ(MIVO_Open("tcp_server=", 1, &h), MIVO_E_INVALID_ARG);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(MIVO_Open("tcp_server=abc", 1, &h), MIVO_E_INVALID_ARG);
}

TEST(TcpServer, APortInUseFailsTheOpen) {
  server_env first(1, false);
  __MIVO_IMPL *second = nullptr;
  testing::internal::CaptureStdout();
  // The bind address set by server_env still applies, so both servers ask for the same address and
  // port. The error code equals the one for a bad port text; the printed "bind error." tells the
  // two apart.
  const std::string text = "tcp_server=" + std::to_string(first.port);
  EXPECT_EQ(MIVO_Open(text.c_str(), 1, &second), MIVO_E_INVALID_ARG);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("bind error."));
  EXPECT_EQ(second, nullptr);
  uint64_t native = 7;
  EXPECT_EQ(MIVO_NativeHandle(first.server, &native), 0);
  EXPECT_EQ(native, 0u);
  uint32_t type = 0;
  EXPECT_EQ(MIVO_ProtocolType(first.server, &type), MIVO_E_NOT_SUPPORTED);
}

TEST(TcpServer, WithoutWorkersNothingIsAnswered) {
  server_env env(0, false);
  client c(env.port);
  std::string reply;
  // No reply is expected, so the test waits out the whole limit; 300 ms keeps that short.
  EXPECT_EQ(c.call(kProtocolType, &reply, 300), TULP_BUS_E_TIMEOUT);
}

TEST(TcpServer, AnUnknownNameThenAValidCallOnOneConnection) {
  server_env env;
  client c(env.port);
  std::string reply;
  EXPECT_EQ(c.call(wire::request("MIVO_Foo", {}), &reply), 10);
  EXPECT_THAT(reply, HasSubstr("Key error: function 'MIVO_Foo' not find!"));
  EXPECT_EQ(reply.find('\x06'), std::string::npos) << "no half-encoded reply";
  // A list that does not decode: the reply is the text alone.
  EXPECT_EQ(c.call(wire::request("MIVO_Close", {wire::u(1)}), &reply), 10);
  // The same connection still works after two error replies.
  const auto v = c.ok(kProtocolType);
  EXPECT_EQ(v[0].number, MIVO_E_INVALID_ARG);
  // Text syntaxes get binjson replies.
  EXPECT_EQ(c.call("\"MIVO_ProtocolType\" []", &reply), 0);
  EXPECT_EQ(tulp_test::hex(reply), tulp_test::hex(wire::list({wire::i(MIVO_E_INVALID_ARG), wire::u(0)})));
  // A code without a handler.
  EXPECT_EQ(c.call(kProtocolType, &reply, 5000, 0x2C), TULP_BUS_E_CODE);
  EXPECT_EQ(reply, "");
}

TEST(TcpServer, TwoWorkersServeAThirdClientOnlyAfterAnotherLeaves) {
  server_env env(2, false);
  testing::internal::CaptureStdout();
  auto a = std::make_unique<client>(env.port);
  auto b = std::make_unique<client>(env.port);
  // One answered call each shows that both workers are taken before the third client connects. A
  // worker stays with its connection until the client leaves, even while that client is idle.
  a->ok(kProtocolType);
  b->ok(kProtocolType);
  client third(env.port);
  std::string reply;
  EXPECT_EQ(third.call(kProtocolType, &reply, 400), TULP_BUS_E_TIMEOUT);
  // Destroying the client drops its connection and frees a worker for the third.
  a.reset();
  EXPECT_EQ(third.call(kProtocolType, &reply, 5000), 0);
  b->ok(kProtocolType);
  testing::internal::GetCapturedStdout();
}

TEST(TcpServer, ADisconnectClosesTheHandleOnce) {
  // With a single worker, the next client is answered only after the worker is done with the
  // first, so its first reply also serves as the wait for the cleanup.
  server_env env(1);
  testing::internal::CaptureStdout();
  {
    // The client leaves at the end of this block without calling MIVO_Close, so the server has to
    // close the handle itself.
    client c(env.port);
    EXPECT_EQ(c.ok(wire::request("MIVO_Open", {wire::str("ecm=alias(0);"), wire::u(0)}))[0].number, 0);
    EXPECT_EQ(c.ok(wire::request("MIVO_IOPollSyncMode", {wire::u(1)}))[0].number, 0);
  }
  client next(env.port);
  EXPECT_EQ(next.ok(kProtocolType)[0].number, MIVO_E_INVALID_ARG) << "a new client has no handle";
  EXPECT_EQ(next.ok(wire::request("MIVO_Open", {wire::str("ecm=alias(0);"), wire::u(0)}))[0].number, 0);
  EXPECT_EQ(next.ok(wire::request("MIVO_HostGetStatus", {}))[0].number, 0);
  // Read while next is still connected, so the closing of its own handle cannot add to the count.
  const std::string out = testing::internal::GetCapturedStdout();
  size_t exits = 0;
  for (size_t at = out.find("thread exit."); at != std::string::npos; at = out.find("thread exit.", at + 1))
    ++exits;
  EXPECT_EQ(exits, 1u) << out;
}

}  // namespace tcp_server_itest
}  // namespace
