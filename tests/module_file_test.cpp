// The module-file reader against a file that another process writes while
// it is read: the reader's pause hook changes the file through a second
// descriptor between the size being taken and the bytes being read, which
// a mapping would turn into SIGBUS on the first page past a shrunk end.
#include "module_reading/module_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/scratch_directory.h"

namespace {

// What the pause does to the file at `g_path`, through its own descriptor.
enum class Change { kNone, kHalved, kEmptied, kGrown };
Change g_change = Change::kNone;
std::string g_path;

void ChangeFile(int) {
  const int fd = open(g_path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat status;
  if (fstat(fd, &status) == 0) {
    switch (g_change) {
      case Change::kNone:
        break;
      case Change::kHalved:
        EXPECT_EQ(ftruncate(fd, status.st_size / 2), 0);
        break;
      case Change::kEmptied:
        EXPECT_EQ(ftruncate(fd, 0), 0);
        break;
      case Change::kGrown:
        EXPECT_EQ(pwrite(fd, "more", 4, status.st_size), 4);
        break;
    }
  }
  close(fd);
}

// Copies this test program, an ELF file of this machine, to `path`.
void CopyOwnProgram(const std::string& path) {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::ofstream out(path, std::ios::binary);
  out << in.rdbuf();
}

TEST(ModuleFile, AFileChangedWhileItIsReadIsRefusedWithoutASignal) {
  ScratchDirectory scratch("module_file_test");
  ASSERT_FALSE(scratch.path().empty());
  g_path = scratch.path() + "/module.so";
  const struct {
    const char* name;
    Change change;
    bool read;
  } kCases[] = {
      {"left alone", Change::kNone, true},
      {"cut to half", Change::kHalved, false},
      {"cut to nothing", Change::kEmptied, false},
      {"grown", Change::kGrown, false},
  };
  kbx_reading::SetReadPauseForTesting(ChangeFile);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CopyOwnProgram(g_path);
    g_change = c.change;
    kbx_reading::ModuleFile file;
    std::string error;
    EXPECT_EQ(kbx_reading::ReadModuleFile(g_path, &file, &error), c.read) << error;
    if (c.read) {
      EXPECT_TRUE(file.is_elf);
    } else {
      EXPECT_EQ(error, "it changed while it was read");
    }
  }
  kbx_reading::SetReadPauseForTesting(nullptr);
}

}  // namespace
