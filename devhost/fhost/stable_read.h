// Reading the hosts file whole, and only a text that the file held: a read
// that overlaps a write of the file, in place, returns part of the old text
// and part of the new one, while the file's device, inode, size and times
// are the same before and after it (a write stamps the times when it starts,
// and only to the tick of the file system's clock) and while a second read
// returns the same (a write can stall in the middle, on a fault in its
// writer's buffer, or its writer descheduled).
//
// So the file is read, then looked at with lseek(SEEK_DATA), which on ext4
// and tmpfs (Linux; btrfs likewise) takes the inode's lock that a write
// holds while it copies, and so returns only once a write in progress has
// ended (XFS takes that lock for every read already); then it is read again
// and the two reads compared. A read torn by a write differs from
// the second, which comes after the write; a write that starts after the
// look changes the version, or the second read, or writes what was there.
// Before all that, the file's last change must be kSettle old: a writer that
// rewrites a file in more than one write, or a file system whose SEEK_DATA
// takes no lock, has had that long to end.
//
// Each function may run on any number of threads at once, on descriptors of
// their own.
#ifndef KBX_DEVHOST_FHOST_STABLE_READ_H_
#define KBX_DEVHOST_FHOST_STABLE_READ_H_

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <string>

namespace dev_fhost {

// How old the file's last change must be before it is read.
constexpr std::chrono::milliseconds kSettle{10};

// What tells one version of a file from another.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified = {};
  timespec changed = {};

  bool operator==(const FileVersion& other) const;
  bool operator!=(const FileVersion& other) const { return !(*this == other); }
};

// Returns the version that `status` describes.
FileVersion VersionOf(const struct stat& status);

// Waits until `stamp` is `age` old by the coarse real-time clock, the clock
// of file times, or for `age` and one tick of that clock at most (a stamp
// in the future: a clock set back). Returns true when the stamp is that old.
bool WaitUntilAged(const timespec& stamp, std::chrono::milliseconds age);

enum class ReadResult {
  kRead,     // `text` is what the file held for the whole read
  kChanged,  // the file changed while it was read: read it again
  kFailed,   // a read failed; errno tells why
};

// Reads the regular file open as `fd` whole into `text`, the file's status
// when it was opened being `opened` (its size at most a few tens of MiB). On
// kRead, `*settled` tells whether any later change of the file gives it
// another version: its change time was older than the read (otherwise a
// change within the same tick of the clock would go unseen, and the file is
// to be read again the next time). Waits up to about kSettle first when the
// file changed just before.
ReadResult ReadStable(int fd, const struct stat& opened, std::string* text, bool* settled);

}  // namespace dev_fhost

#endif  // KBX_DEVHOST_FHOST_STABLE_READ_H_
