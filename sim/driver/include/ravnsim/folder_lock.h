// One card per simulation folder: a card serving a folder holds an advisory
// lock on its "card.lock" file, so that a second card or a fresh layout of the
// folder is refused instead of truncating files another process has mapped.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace ravnsim {

// Why a folder is taken: a card serves it for as long as it lives; a layout
// (simdrv create) lays its boards out and lets go.
enum class folder_use { serve, lay_out };

class folder_lock {
 public:
  // Takes the folder; null and "<dir> is served by process N" (or why the
  // lock file cannot be used) when it cannot. The lock file keeps the use
  // after the lock is gone, so that a card that ended can be told from a
  // folder that was only laid out.
  static std::unique_ptr<folder_lock> take(const std::string &dir, std::string *error,
                                           folder_use use = folder_use::serve);
  ~folder_lock();
  folder_lock(const folder_lock &) = delete;
  folder_lock &operator=(const folder_lock &) = delete;

 private:
  explicit folder_lock(int fd) : fd_(fd) {}
  int fd_;
};

// The process serving dir, 0 when none does.
pid_t folder_served_by(const std::string &dir);

// The card process that served dir last and has ended since, 0 when a card
// serves it now, or none served it since it was last laid out.
pid_t folder_card_ended(const std::string &dir);

// The line that says so: "no card stand-in: the cardsimd that served <dir>
// (process N) has ended; start cardsimd --dir <dir> again".
std::string card_ended_text(const std::string &dir, pid_t pid);

// Creates dir (mode 0770) when it is missing and its parent exists; false and
// the reason naming the folder otherwise.
bool ensure_folder(const std::string &dir, std::string *error);

}  // namespace ravnsim
