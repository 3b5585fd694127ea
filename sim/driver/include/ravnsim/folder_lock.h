// One card per simulation folder: a card serving a folder holds an advisory
// lock on its "card.lock" file, so that a second card or a fresh layout of the
// folder is refused instead of truncating files another process has mapped.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace ravnsim {

class folder_lock {
 public:
  // Takes the folder; null and "<dir> is served by process N" (or why the
  // lock file cannot be used) when it cannot.
  static std::unique_ptr<folder_lock> take(const std::string &dir, std::string *error);
  ~folder_lock();
  folder_lock(const folder_lock &) = delete;
  folder_lock &operator=(const folder_lock &) = delete;

 private:
  explicit folder_lock(int fd) : fd_(fd) {}
  int fd_;
};

// The process serving dir, 0 when none does.
pid_t folder_served_by(const std::string &dir);

// Creates dir (mode 0770) when it is missing and its parent exists; false and
// the reason naming the folder otherwise.
bool ensure_folder(const std::string &dir, std::string *error);

}  // namespace ravnsim
