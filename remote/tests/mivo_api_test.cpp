// The API layer on tables of its own: checks and dispatch of every operation
// (driven by the same list as the layer), the fall-backs between the path
// and memory forms, open-text parsing and the file helpers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "mivo_vt.h"

namespace fs = std::filesystem;

namespace {
namespace mivo_api_test {

// Arguments that pass every check of the layer: pointers to a zeroed buffer
// (an empty mode text), numbers 1.
alignas(8) uint8_t scratch[4096];

// The branch is chosen at compile time, because T(1) is no valid conversion for a pointer type.
template <typename T>
T valid_arg() {
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<T>(scratch);
  else
    return T(1);
}

// The function pointer is passed for its type alone: the parameters after the handle are deduced
// from it, and its value is not used.
template <typename R, typename... A>
std::tuple<A...> valid_args(R (*)(__MIVO_IMPL *, A...)) {
  return std::tuple<A...>(valid_arg<A>()...);
}

// Written by the stub operations. Tests set it to 0 before a call, so a 0 afterwards shows that no
// stub ran.
int last_slot = 0;

// Fills a slot with an operation that records its slot and answers 7000 + slot.
template <int Slot, typename R, typename... A>
void fill(R (*&member)(__MIVO_IMPL *, A...)) {
  // A lambda without captures converts to a plain function pointer. That is why the slot number is
  // a template argument and not a captured variable.
  member = [](__MIVO_IMPL *, A...) -> R {
    last_slot = Slot;
    return 7000 + Slot;
  };
}

// The operation list supplies the slot number and member name of each entry, so an operation added
// to the list gets its stub without a change here.
MIVO_PROTOCOL_VT all_filled() {
  MIVO_PROTOCOL_VT vt{};
  vt.name = "test";
#define FILL(slot, Name, params, args, check, form) fill<slot>(vt.Name);
  MIVO_OPERATIONS(FILL)
#undef FILL
  return vt;
}

int32_t close_only(__MIVO_IMPL *) {
  last_slot = 3;
  return 0;
}

// Calls MIVO_<Name> with h and valid arguments.
template <typename F>
int32_t call(F f, __MIVO_IMPL *h) {
  // Unpacks the tuple behind the handle, so one helper can call operations with any parameter
  // list.
  return std::apply([&](auto... a) { return f(h, a...); }, valid_args(f));
}

struct row {
  int slot;
  const char *name;
  int32_t (*call)(__MIVO_IMPL *h);
};
// The lambda hides the differing parameter lists behind one signature, which lets all operations
// stand in a single array.
#define ROW(slot, Name, params, args, check, form) \
  {slot, #Name, [](__MIVO_IMPL *h) { return call(MIVO_##Name, h); }},
const row kRows[] = {MIVO_OPERATIONS(ROW)};
#undef ROW

// The returned value shows that the stub's answer came back unchanged, and last_slot shows which
// stub ran: an operation in slot 23 must return 7023 and leave 23.
TEST(MivoDispatch, EveryOperationChecksItsHandleAndReachesItsSlot) {
  const MIVO_PROTOCOL_VT filled = all_filled();
  __MIVO_IMPL h{&filled, 0, nullptr};
  for (const row &r : kRows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.call(nullptr), MIVO_E_INVALID_ARG);
    last_slot = 0;
    EXPECT_EQ(r.call(&h), 7000 + r.slot);
    EXPECT_EQ(last_slot, r.slot);
  }
  // Called outside the loop over the table's rows; it must end in slot 33.
  EXPECT_EQ(call(MIVO_FileInfo, &h), 7033);
  EXPECT_EQ(call(MIVO_FileInfo, nullptr), MIVO_E_INVALID_ARG);
}

// The table has Close and no other operation. Each remaining call must notice the null slot and
// answer by itself, which last_slot staying 0 confirms.
TEST(MivoDispatch, AServerHandleAnswersNotSupportedButCloses) {
  MIVO_PROTOCOL_VT server{};
  server.name = "tcp_server";
  server.Close = close_only;
  __MIVO_IMPL h{&server, 0, nullptr};
  for (const row &r : kRows) {
    SCOPED_TRACE(r.name);
    last_slot = 0;
    EXPECT_EQ(r.call(&h), r.slot == 3 ? 0 : MIVO_E_NOT_SUPPORTED);
    EXPECT_EQ(last_slot, r.slot == 3 ? 3 : 0);
  }
  // Starts at 99 so that the 0 expected below must have been written by the call.
  uint64_t native = 99;
  EXPECT_EQ(MIVO_NativeHandle(&h, &native), 0);
  EXPECT_EQ(native, 0u);
  EXPECT_EQ(MIVO_NativeHandle(nullptr, &native), MIVO_E_INVALID_ARG);
}

// The handle has every listed operation filled, so a refusal can come only from the argument
// checks: a stub would have answered 7000 or more.
TEST(MivoDispatch, ExtraChecksComeFromTheTable) {
  const MIVO_PROTOCOL_VT filled = all_filled();
  __MIVO_IMPL h{&filled, 0, nullptr};
  uint8_t b[8];
  EXPECT_EQ(MIVO_ProtocolType(&h, nullptr), MIVO_E_INVALID_ARG);
  EXPECT_EQ(MIVO_BoardGetInfo(&h, nullptr, 160), MIVO_E_INVALID_ARG);
  EXPECT_EQ(MIVO_HostGetInfo(&h, nullptr, 32), MIVO_E_INVALID_ARG);
  EXPECT_EQ(MIVO_SlaveGetInfo(&h, 0, 0, nullptr, 56), MIVO_E_INVALID_ARG);
  EXPECT_EQ(MIVO_FileGetInfo(&h, "x", nullptr), MIVO_E_INVALID_ARG);
  EXPECT_EQ(MIVO_FileUpload(&h, "x", 0, nullptr, nullptr, nullptr, nullptr), MIVO_E_INVALID_ARG);
  EXPECT_EQ(MIVO_Init(&h, nullptr, nullptr, nullptr), MIVO_E_INVALID_ARG);
  // Data and length are looked at before the handle.
  EXPECT_EQ(MIVO_InitEx(nullptr, b, 0, nullptr, nullptr), MIVO_E_INVALID_ARG);
  EXPECT_EQ(MIVO_InitEx(&h, nullptr, 1, nullptr, nullptr), MIVO_E_INVALID_ARG);
  EXPECT_EQ(MIVO_LoadFirmwareEx(&h, b, 0, nullptr, nullptr), MIVO_E_INVALID_ARG);
  EXPECT_EQ(MIVO_LoadFirmwareEx(&h, nullptr, 1, nullptr, nullptr), MIVO_E_INVALID_ARG);
  // The mode text may hold 61 characters, not 62.
  const std::string mode61(61, 'm'), mode62(62, 'm');
  // 7034 means that the 61-character text passed the check and slot 34 was reached.
  EXPECT_EQ(MIVO_FileDownload(&h, "f", mode61.c_str(), b, 1, nullptr, nullptr), 7034);
  EXPECT_EQ(MIVO_FileDownload(&h, "f", mode62.c_str(), b, 1, nullptr, nullptr), MIVO_E_INVALID_ARG);
  // The null buffer is the reason for this refusal; an empty mode text counts among the valid
  // arguments above.
  EXPECT_EQ(MIVO_FileDownload(&h, "f", "", nullptr, 1, nullptr, nullptr), MIVO_E_INVALID_ARG);
}

// The two results tell the slots apart: without a mask the call lands in slot 23, with one in slot
// 24. The null handle must be refused on the way to the plain write too.
TEST(MivoDispatch, AMaskWriteWithoutMaskIsAPlainWrite) {
  const MIVO_PROTOCOL_VT filled = all_filled();
  __MIVO_IMPL h{&filled, 0, nullptr};
  uint8_t data[2] = {};
  EXPECT_EQ(MIVO_SlaveIOOutputMaskWrite(&h, 1, 1, nullptr, data, 2, 0), 7023);
  EXPECT_EQ(MIVO_SlaveIOOutputMaskWrite(&h, 1, 1, data, data, 2, 0), 7024);
  EXPECT_EQ(MIVO_SlaveIOOutputMaskWrite(nullptr, 1, 1, nullptr, data, 2, 0), MIVO_E_INVALID_ARG);
}

// ---- fall-backs -------------------------------------------------------------------------

struct temp_dir {
  fs::path path;
  // Initialised before the constructor's body runs, so it holds the directory to return to. The
  // current directory belongs to the whole process, so two of these objects must be nested, not
  // interleaved.
  fs::path old = fs::current_path();
  temp_dir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/mivo-api-XXXXXX";
    path = mkdtemp(pattern);
    fs::current_path(path);
  }
  // Leaves the directory before removing it, so the process is not left in a deleted one.
  ~temp_dir() {
    fs::current_path(old);
    fs::remove_all(path);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto &e : fs::directory_iterator(path))
      n.push_back(e.path().filename().string());
    return n;
  }
};

void write_file(const fs::path &p, const std::string &bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the path and memory operations of a fall-back table saw.
struct seen {
  // Tests assign an empty value before a call, so that nothing recorded by an earlier call can
  // satisfy a check.
  std::string path, bytes, temporary;
  unsigned mode = 0;
  std::vector<std::string> during;  // directory names during the call
  int calls = 0;
} saw;
// Set by a test that wants the directory listed during the call; null skips the listing.
temp_dir *dir_now = nullptr;

// Records everything while the call is running, since the temporary file is gone once the layer
// returns. The result 42, against 43 from memory_op, shows which form was used.
int32_t path_op(__MIVO_IMPL *, const char *path, MIVO_PROGRESS_CB cb, void *ctx) {
  ++saw.calls;
  saw.path = path;
  saw.bytes = read_file(path);
  struct stat st {};
  // lstat describes the entry itself: for a symbolic link it would give the link's mode, not that
  // of its target.
  if (lstat(path, &st) == 0)
    saw.mode = st.st_mode & 0777;
  if (dir_now)
    saw.during = dir_now->names();
  if (cb)
    cb(ctx, 1, 1, 1, 0);
  return 42;
}
// Copies by length and not up to a NUL, so embedded zero bytes remain visible to the test.
int32_t memory_op(__MIVO_IMPL *, const void *data, uint32_t length, MIVO_PROGRESS_CB cb, void *ctx) {
  ++saw.calls;
  saw.bytes.assign(static_cast<const char *>(data), length);
  if (cb)
    cb(ctx, length, length, 1, 0);
  return 43;
}

// Only the path operations are filled, so the memory calls have to write their data to a file and
// pass its name.
TEST(MivoFallBack, MemoryFormsGoThroughAnExclusiveTemporaryFile) {
  temp_dir d;
  dir_now = &d;
  MIVO_PROTOCOL_VT vt{};
  vt.name = "paths";
  vt.Init = path_op;
  vt.LoadFirmware = path_op;
  __MIVO_IMPL h{&vt, 0, nullptr};
  const std::string eni = "<EtherCATConfig/>";
  saw = {};
  EXPECT_EQ(MIVO_InitEx(&h, eni.data(), static_cast<uint32_t>(eni.size()), nullptr, nullptr), 42);
  EXPECT_EQ(saw.bytes, eni);
  EXPECT_EQ(saw.mode, 0600u);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(saw.path.rfind("config_file", 0), 0u) << saw.path;
  // The sole entry equals the path the operation received, so the file is a plain name in the
  // current directory and nothing else was created beside it.
  EXPECT_EQ(saw.during, std::vector<std::string>{saw.path});
  EXPECT_TRUE(d.names().empty()) << "removed after the call";

  saw = {};
  EXPECT_EQ(MIVO_LoadFirmwareEx(&h, "IMG", 3, nullptr, nullptr), 42);
  EXPECT_EQ(saw.bytes, "IMG");
  EXPECT_EQ(saw.path.rfind("fireware", 0), 0u);
  EXPECT_EQ(saw.path.substr(saw.path.size() - 4), ".bin");
  EXPECT_TRUE(d.names().empty());
  // The directory object ends with this test, so the global pointer must not outlast it.
  dir_now = nullptr;
}

TEST(MivoFallBack, ATakenTemporaryNameIsNeverOverwritten) {
  temp_dir d;
  MIVO_PROTOCOL_VT vt{};
  vt.name = "paths";
  vt.Init = path_op;
  __MIVO_IMPL h{&vt, 0, nullptr};
  // Links for the clock values the call may see all point at one victim. A
  // child plants them, so the processor clock of this process hardly moves.
  write_file(d.path / "victim", "keep");
  constexpr long kPlanted = 10000;
  // The links cover the numbers from here up to now + 9999. With now at 5000 that is
  // config_file5000 to config_file14999, and the first free name is config_file15000.
  const long now = static_cast<long>(std::clock());
  const pid_t child = fork();
  if (child == 0) {
    for (long n = now; n < now + kPlanted; ++n)
      if (symlink((d.path / "victim").c_str(), ("config_file" + std::to_string(n)).c_str()) != 0)
        _exit(1);
    // _exit skips the exit handlers and the flushing of buffers inherited from the parent, which
    // would otherwise run a second time in the child.
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  const long at_call = static_cast<long>(std::clock());
  saw = {};
  EXPECT_EQ(MIVO_InitEx(&h, "new", 3, nullptr, nullptr), 42);
  EXPECT_EQ(saw.bytes, "new");
  // Writing through one of the links would have replaced this text.
  EXPECT_EQ(read_file(d.path / "victim"), "keep");
  // The exact name is predictable only while the clock is still inside the planted range; beyond
  // it, the first name tried may already be free.
  if (at_call < now + kPlanted) {
    EXPECT_EQ(saw.path, "config_file" + std::to_string(now + kPlanted)) << "the next free number";
  }
  EXPECT_FALSE(fs::exists(d.path / saw.path)) << "removed after the call";
  // The 10000 links and the victim make 10001 entries; the temporary file must not be among them.
  EXPECT_EQ(d.names().size(), static_cast<size_t>(kPlanted) + 1) << "every planted link is left alone";
}

// The reverse case: only the memory operations are filled, so the path calls must read the file
// themselves. The zero byte in the middle shows that the full length of 3 is passed on, not a
// string length of 1.
TEST(MivoFallBack, PathFormsLoadTheFileIntoMemory) {
  temp_dir d;
  MIVO_PROTOCOL_VT vt{};
  vt.name = "memory";
  vt.InitEx = memory_op;
  vt.LoadFirmwareEx = memory_op;
  __MIVO_IMPL h{&vt, 0, nullptr};
  write_file("eni.xml", std::string("a\0b", 3));
  saw = {};
  EXPECT_EQ(MIVO_Init(&h, "eni.xml", nullptr, nullptr), 43);
  EXPECT_EQ(saw.bytes, std::string("a\0b", 3));
  saw = {};
  EXPECT_EQ(MIVO_LoadFirmware(&h, "eni.xml", nullptr, nullptr), 43);
  EXPECT_EQ(saw.bytes.size(), 3u);
  saw = {};
  EXPECT_EQ(MIVO_Init(&h, "missing.xml", nullptr, nullptr), MIVO_E_FILE_OPEN);
  EXPECT_EQ(MIVO_LoadFirmware(&h, "missing.bin", nullptr, nullptr), MIVO_E_FILE_OPEN);
  // A file that cannot be opened must end the call before the operation is reached.
  EXPECT_EQ(saw.calls, 0);
}

// No file "x" is created here, so getting "not supported" and not a file error shows that the
// missing operations are noticed first.
TEST(MivoFallBack, NeitherFormGivesNotSupported) {
  MIVO_PROTOCOL_VT vt{};
  vt.name = "none";
  __MIVO_IMPL h{&vt, 0, nullptr};
  EXPECT_EQ(MIVO_Init(&h, "x", nullptr, nullptr), MIVO_E_NOT_SUPPORTED);
  EXPECT_EQ(MIVO_InitEx(&h, "x", 1, nullptr, nullptr), MIVO_E_NOT_SUPPORTED);
  EXPECT_EQ(MIVO_LoadFirmware(&h, "x", nullptr, nullptr), MIVO_E_NOT_SUPPORTED);
  EXPECT_EQ(MIVO_LoadFirmwareEx(&h, "x", 1, nullptr, nullptr), MIVO_E_NOT_SUPPORTED);
}

// ---- library, open texts, file helpers -----------------------------------------------

TEST(MivoLibrary, InitOnceAndInfo) {
  EXPECT_EQ(MIVO_LibInit(), 0);
  // Repeating the initialisation must succeed as well.
  EXPECT_EQ(MIVO_LibInit(), 0);
  MIVO_LIB_INFO info;
  // Filled with 0xEE so that the zero bytes checked below must come from the call and not from the
  // test's own memory.
  std::memset(&info, 0xEE, sizeof info);
  // One byte less than the 88 that the call accepts.
  EXPECT_EQ(MIVO_LibGetInfo(&info, 87), MIVO_E_INVALID_ARG);
  EXPECT_EQ(MIVO_LibGetInfo(nullptr, 88), MIVO_E_INVALID_ARG);
  ASSERT_EQ(MIVO_LibGetInfo(&info, 88), 0);
  EXPECT_STREQ(info.version, "0.9.1");
  // "Mmm dd yyyy hh:mm:ss"
  EXPECT_EQ(std::strlen(info.build), 20u) << info.build;
  // The date takes 11 characters, so the space is at index 11; with the 8 of the time that makes
  // 20.
  EXPECT_EQ(info.build[11], ' ');
  EXPECT_STREQ(info.protocols, "ecm;tcp;tcp_server;");
  for (uint8_t b : info.reserved)
    EXPECT_EQ(b, 0);
  EXPECT_EQ(info.version[31], 0);
}

// An empty name or a text without '=' is an invalid argument, while a well-formed text with
// another name is an unknown protocol. "ec" and "ecmx" rule out matching by prefix in either
// direction, and "TCP" and "ECM" rule out ignoring case.
TEST(MivoLibrary, OpenTextsNameTheProtocolExactly) {
  struct {
    const char *text;
    int32_t expected;
  } const cases[] = {
      {"=abc", MIVO_E_INVALID_ARG},       {"ecm", MIVO_E_INVALID_ARG},
      {"foo=1", MIVO_E_UNKNOWN_PROTOCOL}, {"TCP=1", MIVO_E_UNKNOWN_PROTOCOL},
      {"ec=1", MIVO_E_UNKNOWN_PROTOCOL},  {"ecmx=1", MIVO_E_UNKNOWN_PROTOCOL},
      {"ECM=alias(0);", MIVO_E_UNKNOWN_PROTOCOL},
  };
  for (const auto &c : cases) {
    __MIVO_IMPL *h = nullptr;
    EXPECT_EQ(MIVO_Open(c.text, 0, &h), c.expected) << c.text;
    EXPECT_EQ(h, nullptr);
  }
  // "ecm" matches; its own parser refuses the rest of the text.
  testing::internal::CaptureStdout();
  __MIVO_IMPL *h = nullptr;
  EXPECT_EQ(MIVO_Open("ecm=bad", 0, &h), MIVO_E_INVALID_ARG);
  // The text after '=' reaches the protocol's parser unchanged, as the printed "bad" shows.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "BoardMsg not support:bad\r\nEcatOpen failed.(-1000001)\r\n");
  // Here the text is well formed; the missing place for the handle is what gets refused.
  EXPECT_EQ(MIVO_Open("ecm=alias(0);", 0, nullptr), MIVO_E_INVALID_ARG);
}

// The 5 bytes of "hello" need a capacity of 6. On success the capacity becomes the length without
// the terminator, so 6 turns into 5; after a failed open it keeps its 16.
TEST(MivoFiles, LoadNeedsRoomForTheTerminator) {
  temp_dir d;
  write_file("f", "hello");
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  uint64_t cap = 5;
  EXPECT_EQ(MIVO_LoadFileToMemory("f", buf, &cap), MIVO_E_BUFFER_SMALL);
  EXPECT_EQ(cap, 5u);
  cap = 6;
  ASSERT_EQ(MIVO_LoadFileToMemory("f", buf, &cap), 0);
  EXPECT_EQ(cap, 5u);
  EXPECT_STREQ(buf, "hello");
  cap = 16;
  EXPECT_EQ(MIVO_LoadFileToMemory("missing", buf, &cap), MIVO_E_FILE_OPEN);
  EXPECT_EQ(cap, 16u);
}

TEST(MivoFiles, SaveReportsWhatDidNotReachTheFile) {
  temp_dir d;
  EXPECT_EQ(MIVO_SaveFileFromMemory("out", "data", 4), 0);
  EXPECT_EQ(read_file("out"), "data");
  EXPECT_EQ(MIVO_SaveFileFromMemory("out", "x", 1), 0);
  EXPECT_EQ(read_file("out"), "x") << "replaced, not appended";
  // A missing parent directory is reported as an invalid argument, unlike the file-open error that
  // loading gives.
  EXPECT_EQ(MIVO_SaveFileFromMemory("no/such/dir/out", "x", 1), MIVO_E_INVALID_ARG);
  // A full disk shows as a short write.
  EXPECT_EQ(MIVO_SaveFileFromMemory("/dev/full", "data", 4), MIVO_E_SHORT_IO);
}

}  // namespace mivo_api_test
}  // namespace
