// A channel's card-side files. The host chooses the names, so a name is only
// ever a plain file name inside the channel's folder.
#include "ravnsim/card.h"

namespace ravnsim::card {

file_store::file_store(std::filesystem::path root) : root_(std::move(root)) {
  std::error_code ec;
  std::filesystem::create_directories(root_, ec);
}

std::optional<std::filesystem::path> file_store::resolve(std::string_view name) const {
  if (name.empty() || name.size() >= MAIL_FILE_NAME_MAX || name == "." || name == "..")
    return std::nullopt;
  for (const char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return std::nullopt;
  return root_ / std::string(name);
}

}  // namespace ravnsim::card
