// The card master library of the process: its INI file, its initialisation
// and tear-down, and the check of the memory the R5 driver maps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <ravn/master/qel.h>

#include "master_backend.h"

namespace ravnsim::card {

// Board 0, channel 1 gives "Board0Channel1". The bus run creates its master by configuration name,
// so this text has to match both the section written by write_master_ini and
// master_options::config_name.
std::string master_config_name(unsigned board, unsigned channel) {
  return "Board" + std::to_string(board) + "Channel" + std::to_string(channel);
}

bool write_master_ini(const std::filesystem::path &path, const std::string &config,
                      const std::filesystem::path &folder, std::string_view extra, std::string *error) {
  // `extra` comes last, so its keys fall into the section of `config`. The folder gets a closing
  // slash: /tmp/a is written as DefaultFolder=/tmp/a/.
  std::string text = "[QELMaster]\nMasters=" + config + "\n\n[" + config + "]\nDefaultFolder=" +
                     folder.string() + "/\n" + std::string(extra);
  if (!text.empty() && text.back() != '\n') text += '\n';
  auto fail = [&](const char *what) {
    if (error) *error = path.string() + ": " + what + ": " + std::strerror(errno);
    return false;
  };
  // Owner-only: the file names the folders the master writes into.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create");
  // The mode given to open counts only when the file is created; this sets it on a file that was
  // already there.
  bool ok = ::fchmod(fd, 0600) == 0;
  // A write may take fewer bytes than asked: if 60 of 100 go out, the next pass sends the 40 from
  // offset 60.
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    done += ok ? static_cast<size_t>(n) : 0;
  }
  // The close runs after a failed write too, so the descriptor is not leaked, and its own error
  // makes the result false.
  if (::close(fd) != 0) ok = false;
  return ok || fail("cannot write");
}

std::unique_ptr<master_library> master_library::start(const std::filesystem::path &ini, uint32_t *code) {
  const uint32_t rc = QELMqelInit(ini.c_str());
  if (code) *code = rc;
  // Bit 15 marks a failure; a lower code still yields the object. On failure no object exists, so
  // QELMqelDestroy does not run.
  if ((rc & 0x8000u) != 0) return nullptr;
  // The constructor is private, which std::make_unique cannot reach.
  return std::unique_ptr<master_library>(new master_library());
}

master_library::~master_library() { QELMqelDestroy(); }

std::optional<std::string> korax_mem_refusal(const char *value) {
  if (value == nullptr || *value == '\0')
    return "KORAX_MEM is not set: name the file r5sim --mem serves";
  std::error_code ec;
  const std::filesystem::path path(value);
  // Links are resolved first, so a link that leads to /dev/mem is refused as well. A path that
  // does not exist yet is no error here.
  const auto real = std::filesystem::weakly_canonical(path, ec);
  // The R5 driver would map the machine's own physical memory.
  if ((!ec && real == "/dev/mem") || path == "/dev/mem")
    return std::string("KORAX_MEM names \"/dev/mem\": name the file r5sim --mem serves");
  const auto status = std::filesystem::status(path, ec);
  // Only something that exists and is not a regular file, such as a directory, is refused; a
  // missing file passes.
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    return "KORAX_MEM names " + path.string() + ", not a file: name the file r5sim --mem serves";
  return std::nullopt;
}

}  // namespace ravnsim::card
