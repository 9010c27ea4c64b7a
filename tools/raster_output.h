// Getting a written raster file safely to its target: the temporary file it is assembled in,
// the header's length field, and the move to the target.
#pragma once

#include <sys/types.h>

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

// A file of the new output in the target's folder, removed again unless it is moved to the target.
class TempFile {
 public:
  // Made in `folder` with the permissions of a new file (`mode`). Throws OutputError.
  TempFile(const std::string& folder, const std::string& targetName, mode_t mode);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int Descriptor() const { return fd_; }
  const std::string& Path() const { return path_; }
  // Moves the file to `target`, over an existing file only if `replace`; with `durable`, first
  // waits until its bytes are on the disk, and after the move until the folder is. Throws
  // OutputError; the temporary file is then still removed by the destructor.
  void CommitTo(const std::string& target, bool replace, bool durable);

 private:
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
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
