// The "tcp" back-end against a scripted peer: what each operation sends, how it reads what
// comes back, and how it fails.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ravn/mivo.h"
#include "support/scripted_server.h"
#include "tcp_client.h"
#include "tulp_test_util.h"

namespace {
namespace tcp_client_test {

using tulp_test::ok;
using tulp_test::raw;
using tulp_test::scripted_reply;
using tulp_test::scripted_server;
using wire::i;
using wire::str;
using wire::u;

// The base of codes for failures of the remote call itself: 3 is added when an answer does not
// decode or fit, 10 when no connection is made or the server sends error 10. A code returned by
// the remote function, such as 5 or -1000001, passes through without it.
constexpr int32_t kRemote = 20000000;

// The part up to the first semicolon is used by the client; what follows is sent on as the text
// argument of the remote MIVO_Open.
std::string open_text(uint16_t port, const char* remote = "ecm=alias(0);") {
  return "tcp=127.0.0.1:" + std::to_string(port) + ";" + remote;
}

class TcpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The timeout belongs to the process and not to a handle, so each test sets it again before
    // connecting.
    MIVO_TcpClientSetConnectTimeout(3000);
    ASSERT_NE(server.port(), 0);
    ASSERT_EQ(MIVO_Open(open_text(server.port()).c_str(), 1, &h), 0);
    // Forgets the MIVO_Open request, so that tests can count and compare just the requests they
    // cause themselves.
    server.clear_requests();
  }
  void TearDown() override {
    // The handle stays null when the open in SetUp failed, and TearDown runs in that case too.
    if (h != nullptr) {
      EXPECT_EQ(MIVO_Close(h), 0);
    }
  }
  scripted_server server;
  __MIVO_IMPL* h = nullptr;
};

TEST(TcpClientOpen, OpenSendsTheRemoteTextAndFlagsAndCloseSaysGoodbye) {
  scripted_server server;
  __MIVO_IMPL* h = nullptr;
  ASSERT_EQ(MIVO_Open(open_text(server.port()).c_str(), 1, &h), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(server.last_request(), wire::request("MIVO_Open", {str("ecm=alias(0);"), u(1)}));
  // Starts at 7 so that the 0 expected below must have been written by the call. A remote handle
  // has no native one to offer.
  uint64_t native = 7;
  EXPECT_EQ(MIVO_NativeHandle(h, &native), 0);
  EXPECT_EQ(native, 0u);
  EXPECT_EQ(MIVO_Close(h), 0);
  EXPECT_EQ(server.last_request(), wire::request("MIVO_Close", {}));
}

TEST(TcpClientOpen, TextTable) {
  // Ports are read as decimal or hexadecimal, 0x1450 being 5200, and are cut to 16 bits: 70000
  // minus 65536 leaves 4464. An address of 31 characters fits and one of 32 is refused. A text
  // without the colon or without the semicolon after the port is refused as well, while an empty
  // remote part is accepted.
  struct row {
    const char* text;
    bool ok;
    const char* ip;
    uint16_t port;
    const char* remote;
  } rows[] = {
      {"127.0.0.1:5200;ecm=alias(0);", true, "127.0.0.1", 5200, "ecm=alias(0);"},
      {"127.0.0.1:0x1450;x", true, "127.0.0.1", 5200, "x"},
      {"127.0.0.1:70000;", true, "127.0.0.1", 4464, ""},
      {"127.0.0.1:5200", false, "", 0, ""},
      {"127.0.0.1;5200;", false, "", 0, ""},
      {"1234567890123456789012345678901:1;", true, "1234567890123456789012345678901", 1, ""},
      {"12345678901234567890123456789012:1;", false, "", 0, ""},
  };
  for (const auto& r : rows) {
    mivo_tcp_target t{};
    EXPECT_EQ(mivo_tcp_parse_target(r.text, &t), r.ok) << r.text;
    // For a refused text the contents of the target are not defined by this table, so they are not
    // compared.
    if (!r.ok) continue;
    EXPECT_STREQ(t.ip, r.ip) << r.text;
    EXPECT_EQ(t.port, r.port) << r.text;
    EXPECT_STREQ(t.remote, r.remote) << r.text;
  }
}

TEST(TcpClientOpen, BadTextsMakeNoConnection) {
  scripted_server server;
  // Counted after the server has started, so its own sockets are part of the baseline and a
  // difference can only come from the client's attempt.
  const int before = tulp_test::open_descriptors();
  // A pointer that is neither null nor usable: the failing open has to overwrite it with null, or
  // callers could go on to use it.
  __MIVO_IMPL* h = reinterpret_cast<__MIVO_IMPL*>(1);
  // The port is a live one, so a connection would succeed if it were tried. An empty request list
  // therefore means that the text was rejected first.
  const std::string no_semicolon = "tcp=127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(MIVO_Open(no_semicolon.c_str(), 0, &h), MIVO_E_INVALID_ARG);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(MIVO_Open("tcp=12345678901234567890123456789012:1;", 0, &h), MIVO_E_INVALID_ARG);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(tulp_test::open_descriptors(), before);
}

TEST(TcpClientOpen, RefusedOpenTearsEverythingDown) {
  scripted_server server;
  // The server accepts the connection but answers the open with a failure code. The client must
  // hand that code back unchanged and undo what it had set up.
  server.script({raw(wire::list({i(-1000001)}))});
  const int before = tulp_test::open_descriptors();
  __MIVO_IMPL* h = nullptr;
  EXPECT_EQ(MIVO_Open(open_text(server.port(), "").c_str(), 0, &h), -1000001);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(server.last_request(), wire::request("MIVO_Open", {str(""), u(0)}));
  // The server's end of the connection closes once it sees the client gone.
  EXPECT_TRUE(tulp_test::wait_until([&] { return tulp_test::open_descriptors() == before; }))
      << tulp_test::open_descriptors() << " descriptors, " << before << " before";
}

TEST(TcpClientOpen, NoServerFailsAfterTheConnectTimeout) {
  uint16_t port = 0;
  {
    // Borrows a port and gives it up at the end of the block, which leaves a number on which
    // nothing is expected to listen.
    scripted_server gone;
    port = gone.port();
  }
  MIVO_TcpClientSetConnectTimeout(300);
  __MIVO_IMPL* h = nullptr;
  testing::internal::CaptureStdout();
  const auto t0 = std::chrono::steady_clock::now();
  const int32_t r = MIVO_Open(open_text(port).c_str(), 0, &h);
  const auto waited = std::chrono::steady_clock::now() - t0;
  const std::string out = testing::internal::GetCapturedStdout();
  // Restored before the checks, because the setting is shared by the whole process and later tests
  // would otherwise run with 300 ms.
  MIVO_TcpClientSetConnectTimeout(3000);
  EXPECT_EQ(r, kRemote + 10);
  EXPECT_EQ(h, nullptr);
  // A closed local port normally refuses at once, so a wait of at least 300 ms shows that the
  // client keeps trying until the timeout.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_NE(out.find("\n"), std::string::npos);
}

// ---- the slot table ------------------------------------------------------------------------

struct slot_row {
  const char* name;
  // Makes the call and sets its capacity first where it needs one. The rows are all built before
  // the first one runs, so setting a shared size variable while building them would leave just the
  // last value.
  std::function<int32_t(__MIVO_IMPL*)> call;
  std::string request;
  scripted_reply reply;
  int32_t result;
};

TEST_F(TcpClient, EverySlotSendsItsNameAndTypedArguments) {
  // Shared by the rows, each overwriting what an earlier one stored. The checks after the loop
  // therefore depend on the order of the rows.
  uint8_t buf[64] = {};
  uint32_t size = 0;
  uint32_t u32 = 0;
  uint16_t index = 0;
  MIVO_HOST_STATUS hs{};
  MIVO_SLAVE_STATUS ss{};
  MIVO_FILE_INFO fi{};
  // len is the capacity of both watchdog texts going in and their length coming out: 4 is sent and
  // 2 remains, as the scripted texts have two bytes each.
  uint32_t type = 0, timeout = 0, len = 4;
  const uint8_t addr[6] = {1, 0, 0x10, 0x60, 1, 0};
  // Exactly as long as MIVO_FILE_INFO, which is compared with it byte by byte at the end.
  const std::string info56(56, 'i');
  const std::vector<slot_row> rows = {
      {"ProtocolType", [&](auto h) { return MIVO_ProtocolType(h, &u32); },
       wire::request("MIVO_ProtocolType", {}), ok({u(3)}), 0},
      {"BoardGetInfo", [&](auto h) { return MIVO_BoardGetInfo(h, buf, 4); },
       wire::request("MIVO_BoardGetInfo", {u(4)}), ok({str("abcd")}), 0},
      {"Uninit", [&](auto h) { return MIVO_Uninit(h); }, wire::request("MIVO_Uninit", {}), ok(),
       0},
      {"HostGetInfo", [&](auto h) { return MIVO_HostGetInfo(h, buf, 2); },
       wire::request("MIVO_HostGetInfo", {u(2)}), ok({str("xy")}), 0},
      {"HostGetStatus", [&](auto h) { return MIVO_HostGetStatus(h, &hs); },
       wire::request("MIVO_HostGetStatus", {}), ok({u(1), u(0x80000000u)}), 0},
      {"HostSetStatus", [&](auto h) { return MIVO_HostSetStatus(h, 0xFFFFFFFFu); },
       wire::request("MIVO_HostSetStatus", {u(0xFFFFFFFFu)}), ok(), 0},
      {"IOInputRead",
       [&](auto h) {
         // Read by the call as the capacity to request and overwritten with the length received,
         // so it is set anew inside each call that uses it.
         size = 8;
         return MIVO_IOInputRead(h, -2, buf, &size, 7);
       },
       wire::request("MIVO_IOInputRead", {i(-2), u(8), u(7)}), ok({str("12345678")}), 0},
      {"IOOutputWrite", [&](auto h) { return MIVO_IOOutputWrite(h, 1, "ab", 2, 9); },
       wire::request("MIVO_IOOutputWrite", {i(1), str("ab"), u(9)}), ok(), 0},
      {"IOOutputRead",
       [&](auto h) {
         size = 3;
         return MIVO_IOOutputRead(h, 2, buf, &size, 0);
       },
       wire::request("MIVO_IOOutputRead", {i(2), u(3), u(0)}), ok({str("abc")}), 0},
      {"SlaveGetInfo", [&](auto h) { return MIVO_SlaveGetInfo(h, 5, 1, buf, 2); },
       wire::request("MIVO_SlaveGetInfo", {u(5), u(1), u(2)}), ok({str("zz")}), 0},
      {"SlaveGetStatus", [&](auto h) { return MIVO_SlaveGetStatus(h, 3, &ss); },
       wire::request("MIVO_SlaveGetStatus", {u(3)}), ok({u(3), u(0x11)}), 0},
      {"SlaveIOInputRead",
       [&](auto h) {
         size = 2;
         return MIVO_SlaveIOInputRead(h, 4, -1, buf, &size, 1);
       },
       wire::request("MIVO_SlaveIOInputRead", {u(4), i(-1), u(2), u(1)}), ok({str("qq")}), 0},
      {"SlaveIOOutputWrite", [&](auto h) { return MIVO_SlaveIOOutputWrite(h, 4, 1, "d", 1, 2); },
       wire::request("MIVO_SlaveIOOutputWrite", {u(4), i(1), str("d"), u(2)}), ok(), 0},
      {"SlaveIOOutputMaskWrite",
       [&](auto h) { return MIVO_SlaveIOOutputMaskWrite(h, 4, 1, "mm", "dd", 2, 2); },
       wire::request("MIVO_SlaveIOOutputMaskWrite", {u(4), i(1), str("mm"), str("dd"), u(2)}),
       ok(), 0},
      {"SlaveIOOutputRead",
       [&](auto h) {
         size = 1;
         return MIVO_SlaveIOOutputRead(h, 4, 1, buf, &size, 3);
       },
       wire::request("MIVO_SlaveIOOutputRead", {u(4), i(1), u(1), u(3)}), ok({str("r")}), 0},
      {"WatchDogConfig", [&](auto h) { return MIVO_WatchDogConfig(h, 2, 1, "MM", "SS", 2); },
       wire::request("MIVO_WatchDogConfig", {u(2), u(1), str("MM"), str("SS")}), ok(), 0},
      {"WatchDogQuery",
       [&](auto h) { return MIVO_WatchDogQuery(h, 2, &type, &timeout, buf, buf + 32, &len); },
       wire::request("MIVO_WatchDogQuery", {u(2), u(4)}),
       ok({u(1), u(100), str("mk"), str("st")}), 0},
      {"WatchDogEnable", [&](auto h) { return MIVO_WatchDogEnable(h, 50); },
       wire::request("MIVO_WatchDogEnable", {u(50)}), ok(), 0},
      {"WatchDogClear", [&](auto h) { return MIVO_WatchDogClear(h); },
       wire::request("MIVO_WatchDogClear", {}), ok(), 0},
      {"MailboxRead",
       [&](auto h) {
         size = 2;
         return MIVO_MailboxRead(h, 1, addr, 6, buf, &size, 100);
       },
       wire::request("MIVO_MailboxRead",
                     {u(1), str(std::string(reinterpret_cast<const char*>(addr), 6)), u(2),
                      u(100)}),
       ok({str("\x5a\x0a")}), 0},
      {"MailboxWrite", [&](auto h) { return MIVO_MailboxWrite(h, 6, addr, 2, "w", 1, 100); },
       wire::request("MIVO_MailboxWrite",
                     {u(6), str(std::string(reinterpret_cast<const char*>(addr), 2)), str("w"),
                      u(100)}),
       ok(), 0},
      {"MailboxQuery",
       [&](auto h) {
         // Room for 4 while the answer has 3 bytes. A shorter answer is accepted, and the size is
         // reduced to 3.
         size = 4;
         return MIVO_MailboxQuery(h, 7, addr, 1, "q", 1, buf, &size, 100);
       },
       wire::request("MIVO_MailboxQuery",
                     {u(7), str(std::string(reinterpret_cast<const char*>(addr), 1)), str("q"),
                      u(4), u(100)}),
       ok({str("ans")}), 0},
      {"FileGetInfo", [&](auto h) { return MIVO_FileGetInfo(h, "config.json", &fi); },
       wire::request("MIVO_FileGetInfo", {str("config.json")}), ok({str(info56)}), 0},
      {"SlaveFixAddr2Index", [&](auto h) { return MIVO_SlaveFixAddr2Index(h, 0xFFFF, &index); },
       wire::request("MIVO_SlaveFixAddr2Index", {u(0xFFFF)}), ok({u(0xFFFE)}), 0},
      {"IOPollSyncMode", [&](auto h) { return MIVO_IOPollSyncMode(h, 2); },
       wire::request("MIVO_IOPollSyncMode", {u(2)}), ok(), 0},
  };
  for (const auto& r : rows) {
    server.clear_requests();
    server.script({r.reply});
    EXPECT_EQ(r.call(h), r.result) << r.name;
    const auto requests = server.requests();
    // Stops at the first mismatch. If a call sent nothing, its scripted reply would stay queued
    // and answer the next row, making the later failures misleading.
    ASSERT_EQ(requests.size(), 1u) << r.name;
    // Compared as hexadecimal because the encoded requests contain unprintable bytes, which would
    // be unreadable in a failure message.
    EXPECT_EQ(tulp_test::hex(requests[0]), tulp_test::hex(r.request)) << r.name;
  }
  // What the rows decoded.
  EXPECT_EQ(u32, 3u);
  EXPECT_EQ(index, 0xFFFE);
  EXPECT_EQ(hs.ready, 1u);
  EXPECT_EQ(hs.error, 0x80000000u);
  EXPECT_EQ(ss.state, 3u);
  EXPECT_EQ(ss.error, 0x11u);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(timeout, 100u);
  EXPECT_EQ(len, 2u);
  // Left by MailboxQuery, the last row that writes to buf. The longer answers of earlier rows have
  // been overwritten at the front.
  EXPECT_EQ(std::memcmp(buf, "ans", 3), 0);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(&fi, info56.data(), 56), 0);
}

TEST_F(TcpClient, LocalSlotsSendNothing) {
  // Both fields start at 7, so the 1 and the 0 expected below must have been written. The link
  // state is answered without asking the server.
  MIVO_LINK_STATUS link{7, 7};
  EXPECT_EQ(MIVO_LinkGetStatus(h, &link), 0);
  EXPECT_EQ(link.link, 1u);
  EXPECT_EQ(link.reserved, 0u);
  EXPECT_EQ(MIVO_LinkGetStatus(h, nullptr), MIVO_E_INVALID_ARG);
  EXPECT_EQ(MIVO_EventListen(h, nullptr, nullptr), MIVO_E_NOT_SUPPORTED);
  EXPECT_TRUE(server.requests().empty());
}

// ---- reply rules -----------------------------------------------------------------------------

TEST_F(TcpClient, MailboxReadFitsAtMost251DataBytes) {
  // Larger than the limit of 251, so it is the mailbox rule and not the caller's capacity that
  // refuses the second answer.
  uint8_t buf[300];
  uint32_t size = 300;
  server.script({ok({str(std::string(251, 'a'))})});
  EXPECT_EQ(MIVO_MailboxRead(h, 1, "a", 1, buf, &size, 1000), 0);
  EXPECT_EQ(size, 251u);
  // Set back because the successful read stored 251. The refused read must then leave 300 in
  // place.
  size = 300;
  server.script({ok({str(std::string(252, 'a'))})});
  testing::internal::CaptureStdout();
  EXPECT_EQ(MIVO_MailboxRead(h, 1, "a", 1, buf, &size, 1000), kRemote + 57);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(size, 300u);
}

TEST_F(TcpClient, CopyRuleRefusesMoreBytesThanAskedFor) {
  uint8_t buf[32];
  std::memset(buf, 0xEE, sizeof buf);
  // The stated capacity is 16 although the array holds 32. Should the 20 bytes be copied by
  // mistake, the 0xEE pattern would show it without the test itself overrunning its buffer.
  uint32_t size = 16;
  server.script({ok({str(std::string(20, 'x'))})});
  EXPECT_EQ(MIVO_IOOutputRead(h, 1, buf, &size, 0), kRemote + 3);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(buf[0], 0xEE);
  // A failure is returned as is, nothing copied.
  server.script({raw(wire::list({i(5), str("abc")}))});
  EXPECT_EQ(MIVO_IOOutputRead(h, 1, buf, &size, 0), 5);
  EXPECT_EQ(buf[0], 0xEE);
  // A null size sends 0 and stores nothing.
  server.script({ok({str("")})});
  EXPECT_EQ(MIVO_IOInputRead(h, 1, nullptr, nullptr, 0), 0);
  EXPECT_EQ(server.last_request(), wire::request("MIVO_IOInputRead", {i(1), u(0), u(0)}));
}

TEST_F(TcpClient, SlaveGetInfoZeroFillsAndChecksTheLength) {
  struct row {
    std::string reply;
    int32_t result;
    std::string buffer;
  } rows[] = {
      {wire::list({i(0), str("abcd")}), 0, "abcd"},
      {wire::list({i(9), str("abcd")}), 9, "abcd"},  // whole length: copied, result as is
      {wire::list({i(0), str("ab")}), kRemote + 3, std::string(4, '\0')},
      {wire::list({i(9), str("ab")}), 9, std::string(4, '\0')},
  };
  for (const auto& r : rows) {
    // Filled with question marks so that zeros prove the call cleared the buffer. With a short
    // answer it stays cleared; with a full-length answer the bytes are copied even when the remote
    // code is 9.
    char buf[4] = {'?', '?', '?', '?'};
    server.script({raw(r.reply)});
    // For the two-byte answers the remote code decides: 0 turns into the decoding failure, while 9
    // is more telling and is returned as it is.
    EXPECT_EQ(MIVO_SlaveGetInfo(h, 1, 0, buf, 4), r.result);
    EXPECT_EQ(std::string(buf, 4), r.buffer);
  }
}

TEST_F(TcpClient, DiagnoseCountRules) {
  MIVO_HOST_STATUS hs{};
  MIVO_SLAVE_DIAGNOSE recs[4] = {};
  // Two records of 28 bytes. The bytes at 0 and 28 are the low ends of the two fixed addresses, so
  // they read back as 0x11 and 0x22 on a little-endian machine.
  std::string two(56, '\0');
  two[0] = 0x11;
  two[28] = 0x22;
  const auto reply = wire::list({i(0), u(1), u(2), str(two)});
  // Capacity 0: the count only.
  uint32_t count = 0;
  server.script({raw(reply)});
  EXPECT_EQ(MIVO_Diagnose(h, &hs, recs, &count), 0);
  // The number of records available is reported even though none was asked for. A caller can use
  // it to size the array for a second call.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(recs[0].fixed_address, 0u);
  EXPECT_EQ(server.last_request(), wire::request("MIVO_Diagnose", {u(0)}));
  // Null count: capacity 0 sent, status still set.
  server.script({raw(reply)});
  EXPECT_EQ(MIVO_Diagnose(h, &hs, recs, nullptr), 0);
  EXPECT_EQ(hs.ready, 1u);
  EXPECT_EQ(hs.error, 2u);
  // Room for them: copied.
  count = 4;
  server.script({raw(reply)});
  EXPECT_EQ(MIVO_Diagnose(h, &hs, recs, &count), 0);
  // The count goes in as room for 4 and comes out as the 2 records really stored.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(recs[0].fixed_address, 0x11u);
  EXPECT_EQ(recs[1].fixed_address, 0x22u);
  EXPECT_EQ(MIVO_Diagnose(h, nullptr, recs, &count), MIVO_E_INVALID_ARG);
  EXPECT_EQ(MIVO_Diagnose(h, &hs, nullptr, &count), MIVO_E_INVALID_ARG);
}

TEST_F(TcpClient, RemotePrefixAloneIsALocalName) {
  MIVO_FILE_INFO fi{};
  server.script({ok({str(std::string(56, '\0'))})});
  EXPECT_EQ(MIVO_FileGetInfo(h, "remote/", &fi), 0);
  EXPECT_EQ(server.last_request(), wire::request("MIVO_FileGetInfo", {str("remote/")}));
  // The call before copied the whole 56-byte record, reserved part included. This pattern shows
  // that the next one sets single fields and leaves that part alone.
  std::memset(fi.reserved, 0x5A, sizeof fi.reserved);
  server.script({raw(wire::list({wire::boolean(false), u(123), u(1), u(2)}))});
  // With a name after it, the prefix is removed and another function is called. Its answer is four
  // plain values with no return code in front.
  EXPECT_EQ(MIVO_FileGetInfo(h, "remote/x", &fi), 0);
  EXPECT_EQ(server.last_request(), wire::request("remote_file_get_info", {str("x")}));
  EXPECT_EQ(fi.dir, 0u);
  EXPECT_EQ(fi.size, 123u);
  EXPECT_EQ(fi.create_time, 1u);
  EXPECT_EQ(fi.modify_time, 2u);
  EXPECT_EQ(fi.reserved[0], 0x5A);
}

TEST_F(TcpClient, DecodingErrorsArePrintedAndReturned) {
  uint32_t type = 0;
  // One value too many, a text where a number belongs, and a missing output. All three give the
  // same code, and none may be taken for success despite the leading 0.
  for (const auto& reply : {wire::list({i(0), u(1), u(2)}), wire::list({i(0), str("1")}),
                            wire::list({i(0)})}) {
    server.script({raw(reply)});
    testing::internal::CaptureStdout();
    EXPECT_EQ(MIVO_ProtocolType(h, &type), kRemote + 3);
    EXPECT_FALSE(testing::internal::GetCapturedStdout().empty());
  }
}

TEST_F(TcpClient, ErrorReplyTextIsPrintedAsData) {
  scripted_reply r;
  // The error number of the reply is added to the remote base, which gives 20000010.
  r.error = 10;
  r.reply = "bad %s%n call";
  server.script({r});
  testing::internal::CaptureStdout();
  EXPECT_EQ(MIVO_Uninit(h), kRemote + 10);
  // The percent signs come from the peer and must appear unchanged. Used as a format string, the
  // text would make printf read arguments that were never passed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "bad %s%n call\n");
}

// ---- progress --------------------------------------------------------------------------------

TEST(TcpClientProgress, Converters) {
  EXPECT_EQ(mivo_tcp_file_progress(50, 1000), 500u);
  // 100 times 4,000,000,000 does not fit in 32 bits, so the product has to be formed in a wider
  // type before dividing.
  EXPECT_EQ(mivo_tcp_file_progress(100, 4000000000u), 4000000000u);
  EXPECT_EQ(mivo_tcp_file_progress(50, 100000000u), 50000000u);  // past 42,949,672
  // Pushing the file takes the first four fifths of the firmware scale, so a push of 1000 bytes
  // ends at 800.
  EXPECT_EQ(mivo_tcp_firmware_push_progress(1000), 800u);
  EXPECT_EQ(mivo_tcp_firmware_push_progress(4000000000u), 3200000000u);
  EXPECT_EQ(mivo_tcp_firmware_progress(0, 1000), 800u);
  EXPECT_EQ(mivo_tcp_firmware_progress(100, 1000), 1000u);
  // The remaining fifth follows the server's percentage: 80,000,000 plus half of 20,000,000 gives
  // 90,000,000.
  EXPECT_EQ(mivo_tcp_firmware_progress(50, 100000000u), 90000000u);
  // Single precision, truncated: only 53 and 59 do not come back whole.
  for (uint32_t p = 0; p <= 100; ++p) {
    const float f = static_cast<float>(p) / 100.0f;
    // At 53 the product falls just short of the whole number and is cut to 52, and 59 becomes 58
    // in the same way. The other values from 0 to 100 come back exactly.
    const uint32_t expected = (p == 53 || p == 59) ? p - 1 : p;
    EXPECT_EQ(mivo_tcp_init_progress(f), expected) << p;
  }
}

struct report {
  uint32_t done, total;
  int8_t state;
  int32_t error;
};
void record(void* ctx, uint32_t done, uint32_t total, int8_t state, int32_t error) {
  static_cast<std::vector<report>*>(ctx)->push_back({done, total, state, error});
}

// The four bytes of the number as they lie in memory, which is how the feedback frames in these
// tests carry a progress word.
std::string word(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST_F(TcpClient, FileDownloadFeedbackAndFinalReport) {
  std::vector<report> reports;
  scripted_reply r = ok();
  // Percentages sent before the reply. The client turns them into bytes of the 1000 being sent, so
  // they are reported as 500 and 1000.
  r.feedback = {word(50), word(100)};
  server.script({r});
  const std::string data(1000, 'd');
  EXPECT_EQ(MIVO_FileDownload(h, "a.txt", "wb", data.data(), 1000, record, &reports), 0);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].done, 500u);
  EXPECT_EQ(reports[1].done, 1000u);
  // The closing report is told apart by state 1 and not by its count, which is 0 for a download.
  // MIVO_InitEx closes with 100 of 100 instead.
  EXPECT_EQ(reports[2].done, 0u);
  EXPECT_EQ(reports[2].state, 1);
  EXPECT_EQ(server.last_request(),
            wire::request("MIVO_FileDownload", {str("a.txt"), str("wb"), str(data)}));
}

TEST_F(TcpClient, InitExPushesThenReportsTheServersFeedback) {
  std::vector<report> reports;
  float half = 0.5f;
  uint32_t half_word;
  // Moves the bits of the float into an integer without converting the value, as word() takes an
  // integer and the client expects the float's pattern.
  std::memcpy(&half_word, &half, 4);
  scripted_reply init = ok();
  init.feedback = {word(half_word)};
  // The push: open (handle 1), one write of 3 bytes, close; then the remote Init.
  server.script({raw(wire::list({u(1)})), raw(wire::list({u(3)})), raw(wire::list({})), init});
  EXPECT_EQ(MIVO_InitEx(h, "eni", 3, record, &reports), 0);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Whatever the caller passed in, the configuration is pushed first and the remote Init is then
  // given this fixed name, so it has to be the last of the four requests.
  EXPECT_EQ(requests[3], wire::request("MIVO_Init", {str("config_file")}));
  // A lower bound, since the push may add reports of its own. The checks below therefore count
  // from the end: first the server's 0.5 as 50, then the closing report.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[reports.size() - 2].done, 50u);
  EXPECT_EQ(reports.back().done, 100u);
  EXPECT_EQ(reports.back().total, 100u);
  EXPECT_EQ(reports.back().state, 1);
  EXPECT_EQ(reports.back().error, 0);
}

// ---- concurrency -----------------------------------------------------------------------------

TEST_F(TcpClient, TwoThreadsEachGetTheirOwnReply) {
  // Answers by the content of the request. The two threads' calls can arrive in either order, so a
  // queue of scripted replies could hand one thread the other's answer through no fault of the
  // client.
  server.respond_with([](const std::string& request) {
    for (uint32_t slave : {1u, 2u})
      if (request == wire::request("MIVO_SlaveGetStatus", {u(slave)}))
        return ok({u(slave), u(slave * 10)});
    return ok();
  });
  // Both workers add to it, so it is atomic, and the single check happens after they have been
  // joined.
  std::atomic<int> bad{0};
  auto worker = [&](uint32_t slave) {
    for (int n = 0; n < 50; ++n) {
      MIVO_SLAVE_STATUS st{};
      // State and error both depend on the slave number, 1 with 10 and 2 with 20, so a reply
      // delivered to the wrong thread is noticed.
      if (MIVO_SlaveGetStatus(h, slave, &st) != 0 || st.state != slave || st.error != slave * 10)
        ++bad;
    }
  };
  // Both threads share the one handle and thus one connection, which is what puts the matching of
  // replies to calls to the test.
  std::thread a(worker, 1), b(worker, 2);
  a.join();
  b.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace tcp_client_test
}  // namespace
