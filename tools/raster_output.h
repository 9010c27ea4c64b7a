// Getting a written raster file safely to its target: the temporary file it is assembled in,
// the header's length field, and the move to the target.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

// Why an output could not be written: one line, e.g. "cannot write out/a.ras: No space left...".
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the header of a written file says, and how much was stored.
struct RasterSummary {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;
  uint32_t dataLength = 0;  // image data before encoding, as the filter wrote it
  uint32_t mapLength = 0;
  uint64_t fileSize = 0;
  uint64_t encodedLength = 0;  // image data as stored
};

// Reads back the header of the `size` bytes at the start of `fd` and, unless `keepLength`, sets
// the length field to the encoded size, which is what readers of the format take it to be.
RasterSummary FinishRasterFile(int fd, uint64_t size, bool keepLength, const std::string& name);

// The new file of a regular target, made in the target's folder and given the target's name only
// once it is complete. Where the file system allows, it has no name at all until then, so that not
// even a killed run leaves anything behind; elsewhere it has a short hidden name, registered with
// temp_cleanup for as long as it exists.
class TempFile {
 public:
  // For the file `target`, shown in messages as `shownName`; `slot` is the worker's slot in
  // temp_cleanup. The file is private until it is committed. Throws OutputError.
  TempFile(const std::string& target, std::string shownName, size_t slot);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int Descriptor() const { return fd_; }
  // Gives the file the target's name, over an existing file only if `replace`. A file it replaces
  // hands on its permissions, and its owner and group where the system permits (never wider
  // permissions than it had); a new file gets `newFileMode`. With `durable`, first waits until the
  // bytes are on the disk, and after the naming until the folder is. Throws OutputError; the file
  // is then still removed by the destructor.
  void CommitTo(bool replace, bool durable, mode_t newFileMode);

 private:
  [[noreturn]] void Fail(int error) const;
  void TakePermissions(bool replace, mode_t newFileMode);
  void LinkIntoPlace(bool replace);
  void MoveIntoPlace(bool replace);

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
  AnonymousFile();  // throws OutputError
  ~AnonymousFile();
  AnonymousFile(const AnonymousFile&) = delete;
  AnonymousFile& operator=(const AnonymousFile&) = delete;
  int Descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};

// Copies the first `size` bytes of `from` to `to`; a short or failed write is an OutputError.
void CopyBytes(int from, uint64_t size, int to, const std::string& targetName);
