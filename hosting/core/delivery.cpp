#include "core/delivery.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/error.h"
#include "host/stream.h"

namespace raster_core {

void ReadExactly(int fd, uint8_t* data, size_t size, off_t offset, const std::string& name) {
  while (size > 0) {
    const ssize_t got = pread(fd, data, size, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) ThrowSystemError("cannot read back " + name, got < 0 ? errno : EIO);
    data += got;
    size -= static_cast<size_t>(got);
    offset += got;
  }
}

void WriteExactly(int fd, const uint8_t* data, size_t size, off_t offset, const std::string& name) {
  while (size > 0) {
    const ssize_t put = pwrite(fd, data, size, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) ThrowWriteError(name, put < 0 ? errno : EIO);
    data += put;
    size -= static_cast<size_t>(put);
    offset += put;
  }
}

namespace {

// Of a target's name, a hidden name keeps this many bytes at most.
constexpr size_t kMostNameBytesKept = 32;

std::string FolderOf(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

// ".<the start of the target's name>.<suffix>" in the target's folder: a reader of the folder sees
// whose it is, and its length is bounded whatever the target's is.
std::string HiddenPath(const std::string& target, const std::string& suffix) {
  std::string name = std::filesystem::path(target).filename().string();
  if (name.size() > kMostNameBytesKept) {
    size_t keep = kMostNameBytesKept;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  return (std::filesystem::path(FolderOf(target)) / ("." + name + "." + suffix)).string();
}

std::string RandomSuffix() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t bytes[6] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<uint64_t> counter{0};
    const uint64_t mix =
        (static_cast<uint64_t>(getpid()) << 32) ^ ++counter ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(mix >> (8 * i));
  }
  std::string suffix;
  for (const uint8_t byte : bytes) suffix += kLetters[byte % (sizeof kLetters - 1)];
  return suffix;
}

// The name under which an unnamed file can be linked without a capability.
std::string ProcPathOf(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// What the disk is waited for at a time while a bar shows the wait.
constexpr off_t kWriteOutStep = off_t{8} << 20;

// Writes the file's bytes out to the disk, all of them asked for at once and waited for a step at
// a time, telling `progress` of each step done, so that a large file's wait shows. The fsync that
// follows makes them durable with the file's size; where the file system cannot write ranges out,
// it does all of it.
void WriteOutInSteps(int fd, const std::function<void(double)>& progress) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || status.st_size <= 0) return;
  const off_t size = status.st_size;
  if (sync_file_range(fd, 0, size, SYNC_FILE_RANGE_WRITE) != 0) return;
  for (off_t at = 0; at < size; at += kWriteOutStep) {
    const off_t step = std::min(kWriteOutStep, size - at);
    if (sync_file_range(
            fd, at, step,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
      return;
    progress(static_cast<double>(at + step) / static_cast<double>(size));
  }
}

void SyncFolderOf(const std::string& path) {
  const int folder = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  fsync(folder);
  close(folder);
}

}  // namespace

TempFile::TempFile(const std::string& target, std::string shownName, size_t slot)
    : target_(target), shownName_(std::move(shownName)), slot_(slot) {
  fd_ = open(FolderOf(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0 && access(ProcPathOf(fd_).c_str(), F_OK) == 0) {
    unnamed_ = true;
    return;
  }
  if (fd_ >= 0) {
    close(fd_);  // without /proc it could never be named
    fd_ = -1;
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    Fail(errno);
  }
  // File systems without unnamed files: a hidden name from the start, registered as it is made.
  std::string pattern = HiddenPath(target, "XXXXXX");
  const auto hold = temp_names::HoldOff();
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) Fail(errno);
  path_ = pattern;
  temp_names::Register(slot_, path_);
}

TempFile::~TempFile() {
  if (fd_ >= 0) close(fd_);
  if (path_.empty()) return;
  const auto hold = temp_names::HoldOff();
  unlink(path_.c_str());
  temp_names::Unregister(slot_);
}

void TempFile::Fail(int error) const {
  ThrowWriteError(shownName_, error);
}

void TempFile::FailExists(ExistsHint hint) const {
  ThrowExists(shownName_, hint);
}

void ThrowExists(const std::string& shownName, ExistsHint hint) {
  std::string line = shownName + " exists";
  if (!hint.text.empty()) line.append(" (").append(hint.text).append(")");
  throw Error(Cause::Io, line, EEXIST);
}

void TempFile::CommitTo(bool replace, bool durable, mode_t newFileMode, ExistsHint hint,
                        const std::function<void(double)>& progress) {
  // Without the wait, a crash soon after the naming could leave the target empty or partial; with
  // --no-sync the caller takes that risk for speed.
  if (durable && progress) {
    // The naming and the folder's wait for the disk count for the last tenth.
    WriteOutInSteps(fd_, [&](double fraction) { progress(fraction * 0.9); });
  }
  if (durable && fsync(fd_) != 0) Fail(errno);
  TakePermissions(replace, newFileMode);
  if (unnamed_)
    LinkIntoPlace(replace, hint);
  else
    MoveIntoPlace(replace, hint);
  if (durable) SyncFolderOf(target_);
  if (progress) progress(1);
}

void TempFile::TakePermissions(bool replace, mode_t newFileMode) {
  struct stat old {};
  if (!replace || stat(target_.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
    if (fchmod(fd_, newFileMode) != 0) Fail(errno);
    return;
  }
  // The permission bits only: set-user-ID and the like have no business on a picture.
  mode_t mode = old.st_mode & 0777;
  struct stat now {};
  if (fstat(fd_, &now) != 0) Fail(errno);
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    // Another owner only for root; the group also for a member of it. Otherwise the file stays
    // its maker's.
    if (fchown(fd_, old.st_uid, old.st_gid) != 0 &&
        fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0) {
    }
    if (fstat(fd_, &now) != 0) Fail(errno);
  }
  // The members of a group that the old file did not have get no more than everybody had.
  if (now.st_gid != old.st_gid) mode &= ~mode_t{070} | ((mode & 07) << 3);
  if (fchmod(fd_, mode) != 0) Fail(errno);
}

void TempFile::LinkIntoPlace(bool replace, ExistsHint hint) {
  const std::string source = ProcPathOf(fd_);
  const auto link = [&](const std::string& name) {
    return linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  };
  // A link never replaces a name: without -f an existing target stays as it is.
  if (!link(target_)) {
    if (errno != EEXIST) Fail(errno);
    if (!replace) FailExists(hint);
    // So over an existing target the file takes a hidden name first and is renamed over it, both
    // under one hold and with the name registered, so that a signal never leaves it behind; only a
    // kill between the two steps can.
    const auto hold = temp_names::HoldOff();
    std::string hidden = HiddenPath(target_, RandomSuffix());
    for (int attempt = 1; !link(hidden); ++attempt) {
      if (errno != EEXIST || attempt == 100) Fail(errno);
      hidden = HiddenPath(target_, RandomSuffix());
    }
    temp_names::Register(slot_, hidden);
    const bool moved = rename(hidden.c_str(), target_.c_str()) == 0;
    const int error = errno;
    if (!moved) unlink(hidden.c_str());
    temp_names::Unregister(slot_);
    if (!moved) Fail(error);
  }
  // File systems that report a failed write only when the file is closed (network ones) have no
  // unnamed files: they take the named way below, which closes first.
  close(std::exchange(fd_, -1));
}

void TempFile::MoveIntoPlace(bool replace, ExistsHint hint) {
  // Some file systems report a failed write only when the file is closed.
  if (close(std::exchange(fd_, -1)) != 0) Fail(errno);
  const auto hold = temp_names::HoldOff();
  int renamed =
      replace ? rename(path_.c_str(), target_.c_str())
              : renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
  if (renamed != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
    // File systems without the no-replace move: a hard link fails just as well on an existing name.
    renamed = link(path_.c_str(), target_.c_str());
    if (renamed == 0) unlink(path_.c_str());
  }
  if (renamed != 0) {
    if (errno == EEXIST) FailExists(hint);
    Fail(errno);
  }
  temp_names::Unregister(slot_);
  path_.clear();
}

AnonymousFile::AnonymousFile() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  fd_ = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return;
  // A file system without unnamed files: a named one, unnamed at once. An interrupt waits for both
  // steps, so that the name is never left behind.
  std::string pattern = folder + "/rasterfilter.XXXXXX";
  const auto hold = temp_names::HoldOff();
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) ThrowSystemError("cannot create a temporary file in " + folder, errno);
  unlink(pattern.c_str());
}

AnonymousFile::~AnonymousFile() {
  if (fd_ >= 0) close(fd_);
}

void WriteToDirectTarget(const std::string& path, const std::string& name,
                         const std::function<void(int fd)>& write) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) ThrowSystemError("cannot open " + name, errno);
  try {
    write(fd);
  } catch (...) {
    close(fd);
    throw;
  }
  // Closed even when it fails: another worker may have the number by now.
  if (close(fd) != 0) ThrowWriteError(name, errno);
}

void CopyBytes(int from, uint64_t size, int to, const std::string& targetName,
               const std::function<void(double)>& progress,
               const std::function<void(int fd, int error)>& writeFailed) {
  std::vector<uint8_t> buffer(64 * 1024);
  FileDescriptorBackend target(to);  // takes partial and interrupted writes in its stride
  const uint64_t total = size;
  off_t offset = 0;
  while (size > 0) {
    const size_t chunk = size < buffer.size() ? static_cast<size_t>(size) : buffer.size();
    ReadExactly(from, buffer.data(), chunk, offset, "the temporary file");
    if (const int error = target.Write(buffer.data(), chunk); error != 0) {
      if (writeFailed) writeFailed(to, error);
      ThrowWriteError(targetName, error);
    }
    offset += static_cast<off_t>(chunk);
    size -= chunk;
    if (progress) progress(static_cast<double>(offset) / static_cast<double>(total));
  }
}

mode_t NewFileMode() {
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr)
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(status);
    if (found) return 0666 & ~static_cast<mode_t>(mask);
  }
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace raster_core
