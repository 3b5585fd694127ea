// Chunked file download and upload through the mailbox against the simulated
// card's file store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ravn/api_status.h"
#include "support/card_env.h"

using namespace ravnsim::card;
using cardtest::card_env;
namespace fs = std::filesystem;

namespace {
namespace mailbox_files_itest {

// Moves files through the card's mailbox in both directions and checks three things against each
// other: the bytes on disk, the commands the card captured, and the status the host library
// returns. files_env starts the card, wraps the download and upload calls on the high module, and
// reaches straight into the card's folder, so a test can plant or read a file there without a
// transfer. Captures pile up for as long as an environment lives, so a test that checks a command
// sequence clears them first or reads them before its next call. An injected fault must be queued
// before the call it is meant to change.
constexpr uint32_t kChunk = MAIL_STAGING_SIZE;
constexpr uint32_t kTimeout = 5000;

// The standard fixes mt19937's output for a given seed, so a failing comparison fails again with
// the same bytes on the next run.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v)
    b = static_cast<uint8_t>(gen());
  return v;
}

// The stream is a temporary that closes at the end of the statement, so the data is in the file
// before the next call opens it. The parent directory must exist already, since ofstream creates
// none.
void write_file(const fs::path &p, const std::vector<uint8_t> &data) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                           static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as an empty vector, the same as an empty file.
std::vector<uint8_t> read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct files_env : card_env {
  files_env() {
    start();
    fs::create_directories(local());
  }
  fs::path local() const { return fs::path(dir) / "local"; }
  // The name is joined as it stands, so "../escape" gives a path in board0, one level above the
  // channel's folder.
  fs::path card_file(const std::string &name) const {
    return fs::path(dir) / "card" / "board0" / "ch0" / name;
  }
  mail_module &m() { return mail->high; }

  int download(const fs::path &from, const std::string &to, std::vector<float> *progress = nullptr) {
    return mailbox_file_download_nolock(&m(), from.c_str(), to.c_str(), progress ? record : nullptr,
                                        progress, kTimeout);
  }
  // As in download, the local path comes first and the card's name second, although the data flows
  // the other way.
  int upload(const fs::path &to, const std::string &from, std::vector<float> *progress = nullptr) {
    return mailbox_file_upload_nolock(&m(), to.c_str(), from.c_str(), progress ? record : nullptr,
                                      progress, kTimeout);
  }
  // Static, so it converts to the plain function pointer the library takes; the vector travels as
  // the user pointer u.
  static void record(void *u, float f) { static_cast<std::vector<float> *>(u)->push_back(f); }

  // Commands the card received, and the lengths of its FILE_WRITEs.
  std::vector<uint16_t> commands() {
    std::vector<uint16_t> out;
    for (const captured &c : ch().captures())
      out.push_back(c.cmd);
    return out;
  }
  std::vector<uint32_t> write_lengths() {
    std::vector<uint32_t> out;
    for (const captured &c : ch().captures())
      if (c.cmd == MAIL_CMD_FILE_WRITE)
        out.push_back(c.length);
    return out;
  }
};

TEST(CardFiles, DownloadAndUploadAreByteIdentical) {
  struct row {
    uint32_t size;
    std::vector<uint32_t> writes;
  };
  // The sizes sit on both sides of a chunk boundary. Exactly kChunk bytes must give one write with
  // no empty one after it, and one byte more gives a second write of length 1.
  const row rows[] = {
      {0, {}},
      {1, {1}},
      {kChunk - 1, {kChunk - 1}},
      {kChunk, {kChunk}},
      {kChunk + 1, {kChunk, 1}},
      {3 * kChunk + 7, {kChunk, kChunk, kChunk, 7}},
  };
  files_env env;
  for (const row &r : rows) {
    SCOPED_TRACE(r.size);
    env.ch().clear_captures();
    const auto data = random_bytes(r.size, r.size);
    const fs::path src = env.local() / ("src" + std::to_string(r.size));
    const fs::path back = env.local() / ("back" + std::to_string(r.size));
    write_file(src, data);

    std::vector<float> progress;
    ASSERT_EQ(env.download(src, "file.bin", &progress), 0);
    EXPECT_EQ(read_file(env.card_file("file.bin")), data);
    EXPECT_EQ(env.write_lengths(), r.writes);
    // One open, the chunks, one close: an empty file is an open and a close.
    std::vector<uint16_t> sequence(r.writes.size() + 2, MAIL_CMD_FILE_WRITE);
    // For kChunk + 1 bytes there are two writes, so the vector has four entries and its ends
    // become the open and the close. With no writes it has two, and both are replaced.
    sequence.front() = MAIL_CMD_FILE_OPEN;
    sequence.back() = MAIL_CMD_FILE_CLOSE;
    // Compared before the upload below, which adds commands of its own to the same captures.
    EXPECT_EQ(env.commands(), sequence);
    EXPECT_EQ(progress.size(), r.writes.size());
    // An empty file reports no progress, and back() on an empty vector is undefined.
    if (!progress.empty()) {
      EXPECT_EQ(progress.back(), 1.0f);
    }

    progress.clear();
    ASSERT_EQ(env.upload(back, "file.bin", &progress), 0);
    EXPECT_EQ(read_file(back), data);
    if (!progress.empty()) {
      EXPECT_EQ(progress.back(), 1.0f);
    }
  }
  // The open request carries the name and the mode.
  const captured open = env.ch().captures().front();
  // The captures left here are those of the last row, and its download came first, so the front
  // entry is that download's open.
  ASSERT_EQ(open.cmd, MAIL_CMD_FILE_OPEN);
  // The size has to match before the memcpy, which would otherwise read past a shorter payload.
  ASSERT_EQ(open.payload.size(), sizeof(MAIL_FILE_OPEN_REQ));
  MAIL_FILE_OPEN_REQ req;
  std::memcpy(&req, open.payload.data(), sizeof req);
  EXPECT_STREQ(req.name, "file.bin");
  EXPECT_EQ(req.mode, 'w');
}

TEST(CardFiles, DownloadRetries) {
  files_env env;
  // Two chunks, so a restart shows: after the refused first write, the second attempt has to send
  // both.
  const auto data = random_bytes(kChunk + 100, 1);
  const fs::path src = env.local() / "src";
  write_file(src, data);

  // One refused chunk: the second attempt starts over and succeeds.
  env.ch().inject(ring_id::high, {fault::kind::result, MAIL_CMD_FILE_WRITE, 1, 0, 0x8051});
  ASSERT_EQ(env.download(src, "f"), 0);
  EXPECT_EQ(read_file(env.card_file("f")), data);
  EXPECT_EQ(env.commands(),
            (std::vector<uint16_t>{MAIL_CMD_FILE_OPEN, MAIL_CMD_FILE_WRITE, MAIL_CMD_FILE_CLOSE,
                                   MAIL_CMD_FILE_OPEN, MAIL_CMD_FILE_WRITE, MAIL_CMD_FILE_WRITE,
                                   MAIL_CMD_FILE_CLOSE}));

  // Five refusals: the last status is returned, every opened file closed.
  env.ch().clear_captures();
  // Five faults cover exactly the attempts a download makes. A sixth attempt would find no fault
  // left and return 0 instead of 0x8051.
  env.ch().inject(ring_id::high, {fault::kind::result, MAIL_CMD_FILE_WRITE, 5, 0, 0x8051});
  EXPECT_EQ(env.download(src, "f"), 0x8051);
  const auto cmds = env.commands();
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), MAIL_CMD_FILE_OPEN), 5);
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), MAIL_CMD_FILE_CLOSE), 5);

  // An open the card refuses is not closed.
  env.ch().clear_captures();
  env.ch().inject(ring_id::high, {fault::kind::result, MAIL_CMD_FILE_OPEN, 5, 0, 0x8050});
  EXPECT_EQ(env.download(src, "f"), 0x8050);
  EXPECT_EQ(env.commands(), std::vector<uint16_t>(5, MAIL_CMD_FILE_OPEN));
}

TEST(CardFiles, DownloadGuards) {
  files_env env;
  const fs::path src = env.local() / "src";
  write_file(src, {1, 2, 3});
  EXPECT_EQ(env.download(src, std::string(128, 'n')), PCI_ERR_NAME_TOO_LONG);
  // The name is refused on the host before anything is sent; 127 characters is the longest that
  // passes.
  EXPECT_TRUE(env.ch().captures().empty());
  EXPECT_EQ(env.download(src, std::string(127, 'n')), 0);
  EXPECT_EQ(env.download(env.local() / "missing", "f"), PCI_ECAT_CANNOT_OPEN_FILE);

  // Read permission is all a download needs.
  fs::permissions(src, fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(env.download(src, "ro"), 0);
  EXPECT_EQ(read_file(env.card_file("ro")), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(CardFiles, UploadReplacesALongerLocalFile) {
  files_env env;
  const auto data = random_bytes(100, 2);
  write_file(env.card_file("short"), data);
  const fs::path dst = env.local() / "dst";
  // Longer than the 100 bytes to come: if the upload did not truncate, 9900 'X' bytes would remain
  // behind them.
  write_file(dst, std::vector<uint8_t>(10000, 'X'));
  ASSERT_EQ(env.upload(dst, "short"), 0);
  EXPECT_EQ(read_file(dst), data);
}

TEST(CardFiles, UploadStopsOnAnEmptyAnswerBeforeTheEnd) {
  files_env env;
  write_file(env.card_file("f"), random_bytes(2 * kChunk, 3));
  // The card announces two chunks and then has nothing to send.
  env.ch().inject(ring_id::high, {fault::kind::result, MAIL_CMD_FILE_READ, 1, 0, 0});
  // An answer with status 0 and no data cannot bring the transfer nearer its end, so the upload
  // gives up with an error rather than asking again.
  EXPECT_EQ(env.upload(env.local() / "dst", "f"), PCI_ECAT_GENERAL_ERROR);
  // The file was open on the card when the transfer failed, so the close must still go out.
  EXPECT_EQ(env.commands().back(), MAIL_CMD_FILE_CLOSE);
}

TEST(CardFiles, UploadReturnsTheCardsStatus) {
  files_env env;
  EXPECT_EQ(env.upload(env.local() / "dst", "missing"), 0x8050);
  write_file(env.card_file("f"), {1});
  // The fault counts for one request, so it is used up by the next upload and the two after it
  // fail for their own reasons.
  env.ch().inject(ring_id::high, {fault::kind::result, MAIL_CMD_FILE_SIZE, 1, 0, 0x8003});
  EXPECT_EQ(env.upload(env.local() / "dst", "f"), 0x8003);
  EXPECT_EQ(env.upload(env.local() / "dst", std::string(128, 'n')), PCI_ERR_NAME_TOO_LONG);
  EXPECT_EQ(env.upload(env.local() / "no-dir" / "dst", "f"), PCI_ECAT_CANNOT_OPEN_FILE);
}

TEST(CardFiles, UploadCreatesPlainDataFiles) {
  files_env env;
  write_file(env.card_file("f"), {1, 2});
  struct row {
    mode_t umask;
    mode_t mode;
  };
  // The modes follow from a create mode of 0666 with the umask bits taken out: 0666 & ~022 is
  // 0644, and 0666 & ~077 is 0600.
  for (const row r : {row{022, 0644}, row{0, 0666}, row{077, 0600}}) {
    // The umask only acts when a file is created, so each row needs a new name. to_string prints
    // decimal: 022 gives "dst18".
    const fs::path dst = env.local() / ("dst" + std::to_string(r.umask));
    const mode_t old = umask(r.umask);
    const int st = env.upload(dst, "f");
    // The umask belongs to the whole process, so it is restored before the ASSERT, which leaves
    // the test on failure.
    umask(old);
    ASSERT_EQ(st, 0);
    struct stat s;
    ASSERT_EQ(stat(dst.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, r.mode) << std::oct << r.umask;
  }
}

TEST(CardFiles, CardNamesStayInTheChannelFolder) {
  files_env env;
  const fs::path src = env.local() / "src";
  write_file(src, {1, 2, 3});
  for (const char *name : {"../escape", "..", ".", "a/b", "/tmp/abs", "", "tab\tname"}) {
    SCOPED_TRACE(name);
    // The source exists and is readable, so the refusal can only come from the card name.
    EXPECT_EQ(env.download(src, name), 0x8002);
    EXPECT_EQ(env.upload(env.local() / "dst", name), 0x8002);
  }
  EXPECT_FALSE(fs::exists(env.card_file("../escape")));
  EXPECT_FALSE(fs::exists(fs::path("/tmp/abs")));
  // A link planted in the folder is not followed.
  fs::create_symlink(src, env.card_file("link"));
  // The link's target exists, so following it would succeed; the status is the one a missing file
  // gets.
  EXPECT_EQ(env.upload(env.local() / "dst", "link"), 0x8050);
}

TEST(CardFiles, RemoveTempFile) {
  files_env env;
  write_file(env.card_file("__foe_temp.bin"), {1});
  uint32_t len = 0;
  const char name[] = "__foe_temp.bin";
  // sizeof counts the terminating zero, so 15 bytes go out for the 14 characters. This request
  // takes the low module, unlike the transfers above.
  EXPECT_EQ(mailbox_query_ex(&env.mail->low, MAIL_CMD_REMOVE_TEMP_FILE, name, sizeof name,
                             nullptr, &len, kTimeout, nullptr, nullptr),
            0);
  EXPECT_FALSE(fs::exists(env.card_file("__foe_temp.bin")));
  const char outside[] = "../board1";
  EXPECT_EQ(mailbox_query_ex(&env.mail->low, MAIL_CMD_REMOVE_TEMP_FILE, outside, sizeof outside,
                             nullptr, nullptr, kTimeout, nullptr, nullptr),
            0x8002);
}

}  // namespace mailbox_files_itest
}  // namespace
