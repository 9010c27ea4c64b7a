// Getting a file safely to its target: the temporary file it is made in, moved into place only when
// it is complete and never over an existing file unless asked; the copy to targets that are not
// regular files; and the check of a target before anything is read or written.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/temp_names.h"

namespace raster_core {

// What a host says after "NAME exists" to tell how to replace it: "use -f to replace it", put in
// parentheses; empty: nothing.
struct ExistsHint {
  std::string_view text;
};

// "NAME exists (HINT)" as an I/O error of errno EEXIST.
[[noreturn]] void ThrowExists(const std::string& shownName, ExistsHint hint);

// What an output's target is, checked before anything is read: a regular file to be made anew
// (and replaced only when asked), or something that is written to and never replaced.
struct Target {
  std::string path;     // resolved through a symbolic link to the file that gets replaced
  bool direct = false;  // standard output, a device, a pipe: written to, never replaced
  bool exists = false;
};

// The target `output` ("-" when `toStandardOutput`), shown in messages as QuoteName(output), of
// the input whose status is `input` (null: none). Throws Error when it is a folder, the input
// itself, or an existing file without `replace`.
Target CheckTarget(const std::string& output, bool toStandardOutput, const struct stat* input,
                   bool replace, ExistsHint hint);

// The new file of a regular target, made in the target's folder and given the target's name only
// once it is complete. Where the file system allows, it has no name at all until then, so that not
// even a killed run leaves anything behind; elsewhere it has a short hidden name, registered with
// temp_names for as long as it exists.
class TempFile {
 public:
  // For the file `target`, shown in messages as `shownName`; `slot` is the worker's slot in
  // temp_names (kNoSlot: none). The file is private until it is committed. Throws Error.
  TempFile(const std::string& target, std::string shownName, size_t slot = temp_names::kNoSlot);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int Descriptor() const { return fd_; }
  // Gives the file the target's name, over an existing file only if `replace`. A file it replaces
  // hands on its permissions, and its owner and group where the system permits (never wider
  // permissions than it had); a new file gets `newFileMode`. With `durable`, first waits until the
  // bytes are on the disk, and after the naming until the folder is. `progress`, when set, is
  // told the fraction done (0 to 1) as the bytes reach the disk and once the file has its name.
  // Throws Error; the file is then still removed by the destructor.
  void CommitTo(bool replace, bool durable, mode_t newFileMode, ExistsHint hint,
                const std::function<void(double fraction)>& progress = {});

 private:
  [[noreturn]] void Fail(int error) const;
  [[noreturn]] void FailExists(ExistsHint hint) const;
  void TakePermissions(bool replace, mode_t newFileMode);
  void LinkIntoPlace(bool replace, ExistsHint hint);
  void MoveIntoPlace(bool replace, ExistsHint hint);

  std::string target_;
  std::string shownName_;
  size_t slot_;
  std::string path_;  // the hidden name while it has one
  int fd_ = -1;
  bool unnamed_ = false;
};

// A temporary file without a name, for bytes that go to a target which is not a regular file.
class AnonymousFile {
 public:
  AnonymousFile();  // throws Error
  ~AnonymousFile();
  AnonymousFile(const AnonymousFile&) = delete;
  AnonymousFile& operator=(const AnonymousFile&) = delete;
  int Descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens `path`, a target that is not a regular file (a device, a pipe), hands its descriptor to
// `write` and closes it: a failed open or close is an Error naming `name`. The descriptor is
// closed once, whatever `write` throws.
void WriteToDirectTarget(const std::string& path, const std::string& name,
                         const std::function<void(int fd)>& write);

// Copies the first `size` bytes of `from` to `to`, telling `progress` (when set) the fraction
// copied; a short or failed write is an Error, after `writeFailed` (when set) was told of it (a
// program ends there when the reader of its standard output has gone).
void CopyBytes(int from, uint64_t size, int to, const std::string& targetName,
               const std::function<void(double fraction)>& progress = {},
               const std::function<void(int fd, int error)>& writeFailed = {});

// All `size` bytes at `offset`, retrying interrupted and partial transfers; an Error naming
// `name` otherwise ("cannot read back NAME: ...", "cannot write NAME: ...").
void ReadExactly(int fd, uint8_t* data, size_t size, off_t offset, const std::string& name);
void WriteExactly(int fd, const uint8_t* data, size_t size, off_t offset, const std::string& name);

// 0666 less the umask: the permissions of a new file. Read where the kernel tells it; where it
// does not, asking for the umask changes it for a moment, so read it before other threads start.
mode_t NewFileMode();

}  // namespace raster_core
