// <filesystem> and stat(): a directory made, a file written, its size and
// times read both ways, the directory listed and removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "row.h"

namespace fs = std::filesystem;

namespace {

void Run(QARO::APIRequest*, QARO::APIResponse* response) {
  std::error_code error;
  const fs::path dir = fs::temp_directory_path(error) / ("everyday-" + std::to_string(getpid()));
  fs::create_directories(dir / "sub", error);
  std::ofstream(dir / "file.txt") << "twelve bytes";
  // stat, lstat and fstat go through three older entry points of the C
  // library: each sees the same file.
  struct stat info {};
  struct stat link_info {};
  struct stat open_info {};
  const int fd = open((dir / "file.txt").c_str(), O_RDONLY | O_CLOEXEC);
  const bool stat_ok =
      stat((dir / "file.txt").c_str(), &info) == 0 && info.st_size == 12 && S_ISREG(info.st_mode) &&
      lstat((dir / "file.txt").c_str(), &link_info) == 0 && fd >= 0 && fstat(fd, &open_info) == 0 &&
      info.st_ino == link_info.st_ino && info.st_ino == open_info.st_ino &&
      info.st_dev == open_info.st_dev && info.st_mtime == open_info.st_mtime &&
      info.st_nlink == 1 && open_info.st_size == 12 && info.st_uid == getuid();
  if (fd >= 0) close(fd);
  const bool size_ok = fs::file_size(dir / "file.txt", error) == 12 && !error;
  fs::last_write_time(dir / "file.txt", fs::file_time_type::clock::now(), error);
  const bool time_ok = !error;
  int entries = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
    entries += entry.is_directory() || entry.is_regular_file();
  }
  const auto removed = fs::remove_all(dir, error);
  Report(response, stat_ok && size_ok && time_ok && entries == 2 && removed == 3,
         dir.string() + " " + error.message());
}

}  // namespace

EVERYDAY_MODULE("run", Run)
