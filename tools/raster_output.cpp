#include "tools/raster_output.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "filter/raster_format.h"
#include "host/stream.h"
#include "tools/temp_cleanup.h"

namespace {

using raster_format::kHeaderSize;

std::string Cause(int error) {
  return std::strerror(error);
}

void ReadExactly(int fd, uint8_t* data, size_t size, off_t offset, const std::string& name) {
  while (size > 0) {
    const ssize_t got = pread(fd, data, size, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0)
      throw OutputError("cannot read back " + name + ": " + Cause(got < 0 ? errno : EIO));
    data += got;
    size -= static_cast<size_t>(got);
    offset += got;
  }
}

void WriteExactly(int fd, const uint8_t* data, size_t size, off_t offset, const std::string& name) {
  while (size > 0) {
    const ssize_t put = pwrite(fd, data, size, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw OutputError("cannot write " + name + ": " + Cause(put < 0 ? errno : EIO));
    data += put;
    size -= static_cast<size_t>(put);
    offset += put;
  }
}

}  // namespace

RasterSummary FinishRasterFile(int fd, uint64_t size, bool keepLength, const std::string& name) {
  if (size < kHeaderSize) throw OutputError("the filter wrote no complete header to " + name);
  uint8_t header[kHeaderSize];
  ReadExactly(fd, header, sizeof header, 0, name);
  const raster_format::Header fields = raster_format::LoadHeader(header);
  RasterSummary summary;
  summary.width = fields.width;
  summary.height = fields.height;
  summary.depth = fields.depth;
  summary.dataLength = fields.length;
  summary.mapLength = fields.mapLength;
  summary.fileSize = size;
  if (size - kHeaderSize < summary.mapLength)
    throw OutputError("the filter wrote a colour map longer than the file to " + name);
  summary.encodedLength = size - kHeaderSize - summary.mapLength;
  if (keepLength) return summary;
  if (summary.encodedLength > UINT32_MAX)
    throw OutputError("the encoded image data of " + std::to_string(summary.encodedLength) +
                      " bytes does not fit in the header's 32-bit length field (--keep-length "
                      "writes the filter's length instead)");
  const auto length = static_cast<uint32_t>(summary.encodedLength);
  uint8_t field[4];
  raster_format::StoreBigEndian32(field, length);
  WriteExactly(fd, field, sizeof field, raster_format::kLengthOffset, name);
  return summary;
}

TempFile::TempFile(const std::string& folder, const std::string& targetName, mode_t mode) {
  // Hidden, and named after the target, so that a reader of the folder knows what it is.
  std::string pattern = (std::filesystem::path(folder) / ("." + targetName + ".XXXXXX")).string();
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0)
    throw OutputError("cannot create a file in " + (folder.empty() ? std::string(".") : folder) +
                      ": " + Cause(errno));
  path_ = pattern;
  // mkstemp makes the file private; the output gets what any newly created file would get.
  if (fchmod(fd_, mode) != 0) {
    const int error = errno;
    unlink(path_.c_str());
    close(fd_);
    fd_ = -1;
    throw OutputError("cannot set the permissions of " + path_ + ": " + Cause(error));
  }
}

TempFile::~TempFile() {
  if (fd_ >= 0) close(fd_);
  if (!committed_) unlink(path_.c_str());
}

void TempFile::CommitTo(const std::string& target, bool replace, bool durable) {
  // Without the wait, a crash soon after the move could leave the target empty or partial; with
  // --no-sync the caller takes that risk for speed.
  if (durable && fsync(fd_) != 0) throw OutputError("cannot write " + target + ": " + Cause(errno));
  const int fd = std::exchange(fd_, -1);
  // Some file systems report a failed write only when the file is closed.
  if (close(fd) != 0) throw OutputError("cannot write " + target + ": " + Cause(errno));

  int renamed =
      replace ? rename(path_.c_str(), target.c_str())
              : renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (renamed != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
    // File systems without the no-replace move: a hard link fails just as well on an existing name.
    renamed = link(path_.c_str(), target.c_str());
    if (renamed == 0) unlink(path_.c_str());
  }
  if (renamed != 0) {
    if (errno == EEXIST) throw OutputError(target + " exists (use -f to replace it)");
    throw OutputError("cannot write " + target + ": " + Cause(errno));
  }
  committed_ = true;
  if (!durable) return;

  // The move itself is made durable with the folder.
  const std::string folder = std::filesystem::path(target).parent_path().string();
  const int folderFd =
      open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    fsync(folderFd);
    close(folderFd);
  }
}

AnonymousFile::AnonymousFile() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  fd_ = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return;
  // A file system without unnamed files: a named one, unnamed at once. An interrupt waits for both
  // steps, so that the name is never left behind.
  std::string pattern = folder + "/rasterexport.XXXXXX";
  const auto hold = temp_cleanup::HoldOff();
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0)
    throw OutputError("cannot create a temporary file in " + folder + ": " + Cause(errno));
  unlink(pattern.c_str());
}

AnonymousFile::~AnonymousFile() {
  if (fd_ >= 0) close(fd_);
}

void CopyBytes(int from, uint64_t size, int to, const std::string& targetName) {
  std::vector<uint8_t> buffer(64 * 1024);
  FileDescriptorBackend target(to);  // takes partial and interrupted writes in its stride
  off_t offset = 0;
  while (size > 0) {
    const size_t chunk = size < buffer.size() ? static_cast<size_t>(size) : buffer.size();
    ReadExactly(from, buffer.data(), chunk, offset, "the temporary file");
    if (const int error = target.Write(buffer.data(), chunk); error != 0)
      throw OutputError("cannot write " + targetName + ": " + Cause(error));
    offset += static_cast<off_t>(chunk);
    size -= chunk;
  }
}
