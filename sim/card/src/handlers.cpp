// What the stand-in answers by default: the card file commands on any ring and
// a few simple queries. Bus, slave and board commands come with the parts of
// the stand-in that model them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ravnsim/card.h"

namespace ravnsim::card {

namespace {

// A NUL-terminated name within the first `max` bytes of the payload.
std::optional<std::string_view> name_arg(const request &req, size_t max) {
  const auto *p = reinterpret_cast<const char *>(req.payload.data());
  const size_t n = std::min(max, req.payload.size());
  // The search stops at n, so a payload shorter than `max` is not read past its end. A payload
  // that starts with NUL gives an empty name, which file_store::resolve refuses; one with no NUL
  // gives nullopt.
  const void *nul = std::memchr(p, 0, n);
  if (!nul)
    return std::nullopt;
  // The view points into req.payload and is valid no longer than the request is.
  return std::string_view(p, static_cast<const char *>(nul) - p);
}

void close_file(channel &ch, ring_id r) {
  int &fd = ch.open_file(r);
  if (fd >= 0)
    ::close(fd);
  // `fd` refers to the ring's own entry, so later commands on the ring see -1 and a second close
  // does nothing.
  fd = -1;
}

reply file_open(channel &ch, const request &req) {
  // The mode sits at a fixed offset behind the name, so this length check must come before the
  // memcpy that reads it.
  if (req.payload.size() < offsetof(MAIL_FILE_OPEN_REQ, mode) + sizeof(uint16_t))
    return status(CARD_INVALID_ARGUMENT);
  const auto name = name_arg(req, MAIL_FILE_NAME_MAX);
  uint16_t mode;
  std::memcpy(&mode, req.payload.data() + offsetof(MAIL_FILE_OPEN_REQ, mode), sizeof mode);
  const auto path = name ? ch.files().resolve(*name) : std::nullopt;
  if (!path || (mode != MAIL_FILE_MODE_WRITE && mode != MAIL_FILE_MODE_READ))
    return status(CARD_INVALID_ARGUMENT);
  // A bad name or mode has returned by now and left the ring's earlier file open. If the open
  // below fails, the ring is left with no file.
  close_file(ch, req.ring);
  // O_NOFOLLOW: a link planted in the folder must not lead out of it.
  const int flags = mode == MAIL_FILE_MODE_WRITE ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
  const int fd = ::open(path->c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return status(CARD_CANNOT_OPEN_FILE);
  ch.open_file(req.ring) = fd;
  return status(CARD_OK);
}

reply file_write(channel &ch, const request &req) {
  const int fd = ch.open_file(req.ring);
  if (fd < 0)
    return status(CARD_GENERAL_ERROR);
  // write may take fewer bytes than asked, so the loop goes on from `done` until the payload is
  // out. An empty payload succeeds without a call. After a failure the bytes already written stay
  // in the file.
  size_t done = 0;
  while (done < req.payload.size()) {
    const ssize_t n = ::write(fd, req.payload.data() + done, req.payload.size() - done);
    if (n <= 0)
      return status(CARD_CANNOT_WRITE_FILE);
    done += static_cast<size_t>(n);
  }
  return status(CARD_OK);
}

reply file_read(channel &ch, const request &req) {
  const int fd = ch.open_file(req.ring);
  const auto max = arg<uint32_t>(req);
  if (!max)
    return status(CARD_INVALID_ARGUMENT);
  if (fd < 0)
    return status(CARD_GENERAL_ERROR);
  reply r;
  // The answer must fit one slot of the answer ring: a request for 5000 bytes with answer_room
  // 1000 gets at most 1000.
  r.data.resize(std::min(*max, req.answer_room));
  size_t got = 0;
  while (got < r.data.size()) {
    const ssize_t n = ::read(fd, r.data.data() + got, r.data.size() - got);
    if (n < 0)
      return status(CARD_GENERAL_ERROR);
    // End of file is no error: the answer is just shorter, or empty.
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  r.data.resize(got);
  return r;
}

reply file_size(channel &ch, const request &req) {
  struct stat st;
  const int fd = ch.open_file(req.ring);
  // The answer is 32 bits wide, so a file of 4 GiB or more is refused rather than reported with a
  // cut size.
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size > UINT32_MAX)
    return status(CARD_GENERAL_ERROR);
  return value(static_cast<uint32_t>(st.st_size));
}

reply file_close(channel &ch, const request &req) {
  close_file(ch, req.ring);
  return status(CARD_OK);
}

reply remove_file(channel &ch, const request &req) {
  const auto name = name_arg(req, req.payload.size());
  const auto path = name ? ch.files().resolve(*name) : std::nullopt;
  if (!path)
    return status(CARD_INVALID_ARGUMENT);
  return status(::unlink(path->c_str()) == 0 ? CARD_OK : CARD_CANNOT_OPEN_FILE);
}

std::string firmware_version(channel &ch) {
  // strnlen keeps the read within BAR2_TEXT_LEN bytes even when no NUL ends the version.
  const char *v = ch.owner().files(ch.board_no()).config()->version;
  return std::string(v, strnlen(v, BAR2_TEXT_LEN));
}

reply text(std::string_view s) {
  reply r;
  r.data.assign(s.begin(), s.end());
  // The closing NUL counts in the answer's length: "abc" is sent as 4 bytes.
  r.data.push_back(0);
  return r;
}

}  // namespace

std::string console_line(const request &req) {
  std::string line(req.payload.begin(), req.payload.end());
  // The cut at the first NUL must come before the trimming, which looks at the end of the text:
  // "version\r\n", a NUL and padding become "version". Leading spaces stay.
  line.erase(std::find(line.begin(), line.end(), '\0'), line.end());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

// The card's console. The stand-in knows a few harmless commands and runs
// nothing else; the bus side adds lsslave.
reply run_console_command(channel &ch, const request &req) {
  const std::string line = console_line(req);
  if (line == "version")
    return text(firmware_version(ch));
  if (line == "help")
    return text("echo <text>, version, help");
  if (line == ":help?")
    return text("version, help, echo, lsslave, :help?");
  // rfind limited to position 0 is a prefix test. "echo " with no text has lost its space in
  // console_line, so it ends as an unknown command.
  if (line.rfind("echo ", 0) == 0)
    return text(std::string_view(line).substr(5));
  reply r = text("unknown command");
  r.result = CARD_NOT_IMPLEMENTED;
  return r;
}

reply console_text(std::string_view s) { return text(s); }

void install_default_handlers(dispatcher &d) {
  // on() replaces the handler a code already has, so a part that brings its own version of one of
  // these must register it after this call.
  d.on(MAIL_CMD_FILE_OPEN, file_open);
  d.on(MAIL_CMD_FILE_WRITE, file_write);
  d.on(MAIL_CMD_FILE_READ, file_read);
  d.on(MAIL_CMD_FILE_SIZE, file_size);
  d.on(MAIL_CMD_FILE_CLOSE, file_close);
  d.on(MAIL_CMD_REMOVE_TEMP_FILE, remove_file);
  d.on(MAIL_CMD_RUN_COMMAND, run_console_command);

  d.on(MAIL_CMD_BUS_IS_RUNNING, [](channel &, const request &) { return value(uint32_t{0}); });
  d.on(MAIL_CMD_MASTER_STATE, [](channel &, const request &) { return value(uint8_t{1}); });
  d.on(MAIL_CMD_SLAVE_COUNT, [](channel &, const request &) { return value(uint16_t{0}); });
  d.on(MAIL_CMD_FIRMWARE_COMPILE_MSG, [](channel &ch, const request &) {
    return text("cardsim " + firmware_version(ch) + " stand-in firmware");
  });
  d.on(MAIL_CMD_READY_LOST_TIMEOUT_SET, [](channel &ch, const request &req) {
    const auto v = arg<uint32_t>(req);
    if (!v)
      return status(CARD_INVALID_ARGUMENT);
    ch.ready_lost_timeout = *v;
    return status(CARD_OK);
  });
  d.on(MAIL_CMD_READY_LOST_TIMEOUT_GET,
       [](channel &ch, const request &) { return value(ch.ready_lost_timeout.load()); });
  d.on(MAIL_CMD_AUTO_CLEAR_SET, [](channel &ch, const request &req) {
    const auto v = arg<uint32_t>(req);
    if (!v)
      return status(CARD_INVALID_ARGUMENT);
    ch.auto_clear = *v;
    return status(CARD_OK);
  });
  d.on(MAIL_CMD_AUTO_CLEAR_GET,
       [](channel &ch, const request &) { return value(ch.auto_clear.load()); });
  d.on(MAIL_CMD_TIMEOUT_TRIGGER_ON, [](channel &ch, const request &) {
    // serve_one tests this flag before it dispatches, so this request is still answered and the
    // silence starts with later ones, on both rings of the channel.
    ch.timeout_trigger = true;
    return status(CARD_OK);
  });
  d.on(MAIL_CMD_TIMEOUT_TRIGGER_OFF, [](channel &ch, const request &) {
    ch.timeout_trigger = false;
    return status(CARD_OK);
  });
}

}  // namespace ravnsim::card
