// The transfers of a remote caller against the served file functions over loopback TCP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/call_helpers.h"
#include "support/tcp_bus.h"
#include "tulp/helper_file_transfer.h"

namespace {
namespace file_transfer_itest {

namespace fs = std::filesystem;
using testing::HasSubstr;

// A server of the file functions on 0x28 whose connections work in `dir`.
struct file_server {
  std::string dir;
  tulp_test::tcp_server server;
  std::thread loop;

  // Runs on the loop thread. The merge gets payload and length by address, so they must not be
  // used until it has returned true.
  static void handle(void* user, tulp_connect* c, const void* payload, uint32_t length) {
    if (!tulp_connect_fc_merge(c, &payload, &length)) return;
    auto* self = static_cast<file_server*>(user);
    auto& conn = dynamic_cast<tulp_connect_user_data_item_array&>(*c->user);
    // Must come before the call below, which gets the same context.
    conn.context().user_data_get().get<tulp::transfer_workdir_item>(tulp::transfer_workdir_slot).path =
        self->dir + "/";
    tulp_test::call_result r =
        tulp_test::call(std::string(static_cast<const char*>(payload), length), conn.context());
    // Success is told by the error text alone. Any other text goes back under status 10, the value
    // both transfers return in AFailedOpenPrintsAndCallsNoCallback.
    if (r.error.text == "no exception")
      tulp_connect_response(c, 0, r.reply.data(), static_cast<uint32_t>(r.reply.size()));
    else
      tulp_connect_response(c, 10, r.error.text.data(), static_cast<uint32_t>(r.error.text.size()));
  }

  // The handler is registered before the thread starts. Both keep `this`, so the object must stay
  // at its address until the destructor has joined the thread.
  explicit file_server(std::string d) : dir(std::move(d)) {
    for (auto f : tulp::file_function_factories) f();
    tulp_bus_recv(server.bus, 0x28, handle, this);
    loop = std::thread([this] {
      tulp_connect_user_data_item_array conn;
      tulp_bus_message_loop(server.bus, &conn);
    });
  }
  // The loop has to be stopped first, or the join would keep waiting. A thread still joinable at
  // its destruction would end the process through std::terminate.
  ~file_server() {
    tulp_bus_stop(server.bus);
    loop.join();
  }
};

struct progress {
  struct step {
    uint32_t done, total;
    int8_t finished;
    int32_t status;
    bool operator==(const step&) const = default;
  };
  std::vector<step> steps;
  static void cb(void* user, uint32_t done, uint32_t total, int8_t finished, int32_t status) {
    static_cast<progress*>(user)->steps.push_back({done, total, finished, status});
  }
};

// googletest finds this by argument-dependent lookup and uses it in failure messages. The cast to
// int is needed because an int8_t streams as a character.
void PrintTo(const progress::step& s, std::ostream* os) {
  *os << "{" << s.done << "," << s.total << "," << int(s.finished) << "," << s.status << "}";
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // i * 7 alone repeats after 256 bytes. The shift adds one per 512 bytes, so byte 0 is 0 and byte
  // 512 is 1. A second chunk stored at offset 0 would be noticed, as byte 61439 is 112.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + (i >> 9));
  return s;
}

struct FileTransfer : testing::Test {
  fs::path dir;
  std::unique_ptr<file_server> server;
  std::unique_ptr<tulp_test::tcp_client> client;

  void SetUp() override {
    char p[] = "/tmp/tulp-transfer-XXXXXX";
    dir = mkdtemp(p);
    server = std::make_unique<file_server>(dir.string());
    client = std::make_unique<tulp_test::tcp_client>(server->server.port);
    client->start();
  }
  // Reverse of SetUp: the client goes first, the server then joins its thread, and the directory
  // is removed when no request can still write to it.
  void TearDown() override {
    client.reset();
    server.reset();
    fs::remove_all(dir);
  }
  // A missing file also gives an empty string, so the download of 0 bytes needs its own check that
  // the file exists.
  std::string content(const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(FileTransfer, DownloadsCutIntoChunksOf61439) {
  // 61440 is one full chunk and 1 byte; 122878 is 2 * 61439, and no empty third chunk follows. A
  // closing step with finished 1 repeats the total, and for 0 bytes it is the one step.
  struct {
    uint32_t size;
    std::vector<progress::step> steps;
  } const cases[] = {
      {0, {{0, 0, 1, 0}}},
      {61440, {{61439, 61440, 0, 0}, {61440, 61440, 0, 0}, {61440, 61440, 1, 0}}},
      {122878, {{61439, 122878, 0, 0}, {122878, 122878, 0, 0}, {122878, 122878, 1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data = pattern(c.size);
    progress p;
    EXPECT_EQ(tulp_remote_file_download(client->bus, 0, 0x28, "config_file", "wb", data.data(),
                                        c.size, progress::cb, &p),
              0);
    EXPECT_EQ(p.steps, c.steps);
    EXPECT_TRUE(fs::exists(dir / "config_file"));
    EXPECT_EQ(content("config_file"), data);
  }
}

TEST_F(FileTransfer, UploadStopsAtTheEndOfTheFile) {
  const std::string data = pattern(100000);
  std::ofstream(dir / "big", std::ios::binary) << data;
  std::string buffer(200000, '\0');
  uint32_t size = 200000;
  progress p;
  EXPECT_EQ(tulp_remote_file_upload(client->bus, 0, 0x28, "big", 0, buffer.data(), &size,
                                    progress::cb, &p),
            0);
  EXPECT_EQ(size, 100000u);
  EXPECT_EQ(buffer.substr(0, size), data);
  // The total stays at the 200000 requested. The second chunk brings 100000 - 61439 = 38561 bytes
  // and carries finished 1 itself, with no separate closing step as in a download.
  const std::vector<progress::step> want = {{61439, 200000, 0, 0}, {100000, 200000, 1, 0}};
  EXPECT_EQ(p.steps, want);

  // From an offset, into a buffer smaller than the rest.
  size = 10;
  // size goes in as the room in the buffer and comes back as the bytes read. Here both are 10, for
  // bytes 500 to 509. Null is accepted for the callback.
  EXPECT_EQ(tulp_remote_file_upload(client->bus, 0, 0x28, "big", 500, buffer.data(), &size,
                                    nullptr, nullptr),
            0);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(buffer.substr(0, 10), data.substr(500, 10));
}

TEST_F(FileTransfer, AFailedOpenPrintsAndCallsNoCallback) {
  progress p;
  uint32_t size = 10;
  char buf[10];
  testing::internal::CaptureStdout();
  const int32_t up = tulp_remote_file_upload(client->bus, 0, 0x28, "missing", 0, buf, &size,
                                             progress::cb, &p);
  const int32_t down = tulp_remote_file_download(client->bus, 0, 0x28, "../escape", "wb", buf, 10,
                                                 progress::cb, &p);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(up, 10);
  EXPECT_EQ(down, 10);
  EXPECT_EQ(size, 10u);
  EXPECT_TRUE(p.steps.empty());
  // The text two lines down does not contain this one, since a parenthesis follows the name there,
  // so two separate messages must be printed.
  EXPECT_THAT(out, HasSubstr("missing open failed."));
  EXPECT_THAT(out, HasSubstr("remote file(missing) open failed."));
  EXPECT_THAT(out, HasSubstr("remote file(../escape) open failed."));
  EXPECT_FALSE(fs::exists(dir.parent_path() / "escape"));
}

// A server that answers every call of the transfers with fixed replies.
struct scripted_server {
  tulp_test::tcp_server server;
  std::thread loop;
  std::string open_reply, write_reply;

  static void handle(void* user, tulp_connect* c, const void* payload, uint32_t length) {
    if (!tulp_connect_fc_merge(c, &payload, &length)) return;
    auto* self = static_cast<scripted_server*>(user);
    const std::string request(static_cast<const char*>(payload), length);
    // An empty list in binjson, the reply to calls that neither open nor write.
    std::string reply = "\x06\x07";
    if (request.find("remote_file_open") != std::string::npos) reply = self->open_reply;
    if (request.find("remote_file_write") != std::string::npos) reply = self->write_reply;
    tulp_connect_response(c, 0, reply.data(), static_cast<uint32_t>(reply.size()));
  }
  scripted_server(std::string open, std::string write)
      : open_reply(std::move(open)), write_reply(std::move(write)) {
    tulp_bus_recv(server.bus, 0x28, handle, this);
    loop = std::thread([this] { tulp_bus_message_loop(server.bus, nullptr); });
  }
  ~scripted_server() {
    tulp_bus_stop(server.bus);
    loop.join();
  }
};

TEST(FileTransferFaults, HandleZeroAndShortWritesAreFailures) {
  // Handle 0 after an open without error: nothing is written, no callback.
  {
    scripted_server s("\x06\x03\x00\x07", "\x06\x03\x02\x07");
    tulp_test::tcp_client c(s.server.port);
    c.start();
    progress p;
    testing::internal::CaptureStdout();
    EXPECT_EQ(tulp_remote_file_download(c.bus, 0, 0x28, "f", "wb", "abc", 3, progress::cb, &p), 3);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("remote file(f) open failed."));
    EXPECT_TRUE(p.steps.empty());
  }
  // Handle 5, and the server says it wrote 1 byte of 3: the chunk fails with 3.
  {
    // In both replies 06 and 07 enclose a list and 03 marks a zigzag integer: 0a is 5, 02 is 1.
    scripted_server s("\x06\x03\x0a\x07", "\x06\x03\x02\x07");
    tulp_test::tcp_client c(s.server.port);
    c.start();
    progress p;
    EXPECT_EQ(tulp_remote_file_download(c.bus, 0, 0x28, "f", "wb", "abc", 3, progress::cb, &p), 3);
    // done counts the 3 bytes sent, not the 1 reported, and both steps carry the failure status.
    const std::vector<progress::step> want = {{3, 3, 0, 3}, {3, 3, 1, 3}};
    EXPECT_EQ(p.steps, want);
  }
}

TEST(ClientTemplate, PacksNameAndArgumentsInBinjson) {
  tulp_client_basic<256, 256> call;
  EXPECT_EQ(call.pack_request("f", uint32_t{1}, tulp::make_view("ab")), 0);
  const std::string packed(reinterpret_cast<char*>(call.request.data), call.request.length);
  // 05 02 66 is the string "f" with its length 1 in zigzag form. The list between 06 and 07 holds
  // 03 02, the number 1, and 05 04 61 62, the string "ab".
  EXPECT_EQ(tulp_test::hex(packed), "0502660603020504616207");
  // A reply that is not a list of the outputs' types decodes with 3.
  std::memcpy(call.reply, "\x06\x05\x00\x07", 4);
  call.reply_length = 4;
  int32_t out = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(call.get_result(out), 3);
  EXPECT_FALSE(testing::internal::GetCapturedStdout().empty());
}

}  // namespace file_transfer_itest
}  // namespace
