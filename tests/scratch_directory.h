// A scratch directory of a test's own under /tmp, removed with what it
// holds when the object goes. path() is empty when it could not be made.
#ifndef KBX_TESTS_SCRATCH_DIRECTORY_H_
#define KBX_TESTS_SCRATCH_DIRECTORY_H_

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

class ScratchDirectory {
 public:
  // `prefix` begins the directory's name, e.g. the test program's.
  explicit ScratchDirectory(const std::string& prefix) {
    std::string name = "/tmp/" + prefix + ".XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

#endif  // KBX_TESTS_SCRATCH_DIRECTORY_H_
