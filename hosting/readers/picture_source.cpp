/*
 * Bytes come from the file in blocks of up to 64 KiB, and the region from next_ to end_ holds
 * those fetched but not yet consumed. Peek, Read, ReadSome and Skip drain that region first and
 * call ReadFile, directly or through Refill, once it is empty. ReadFile picks the origin: stdio
 * for a stream without a descriptor, otherwise stdio's leftover bytes and then the descriptor
 * itself. FileSize and ReadAt go past the buffer and leave next_ and end_ untouched.
 */
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "readers/picture_source.h"

namespace {

#if !defined(__GLIBC__)
#error "stdio's read-ahead is read from glibc's FILE"
#endif

// The bytes that stdio has read ahead of the stream's position (a caller's fseek fills its
// buffer): they come before those the descriptor gives next. glibc keeps them between these two
// pointers of its FILE, which its own getc macro reads.
size_t StdioReadAhead(std::FILE* file) {
  return static_cast<size_t>(file->_IO_read_end - file->_IO_read_ptr);
}

}  // namespace

PictureSource::PictureSource(std::FILE* file)
    : file_(file),
      fd_(fileno(file)),
      buffer_(new uint8_t[kBufferSize]),
      next_(buffer_.get()),
      end_(buffer_.get()) {
  // A stream without a descriptor has no status to ask for, and stdioAhead_ stays 0, since its
  // reads all go through stdio.
  if (fd_ < 0) {
    seekable_ = endIsKnown_ = true;
    return;
  }
  struct stat status {};
  if (fstat(fd_, &status) == 0) {
    endIsKnown_ = S_ISREG(status.st_mode);
    seekable_ = S_ISREG(status.st_mode) || S_ISBLK(status.st_mode);
  }
  // Counted before the first read: these bytes have already left the descriptor, so reading it
  // straight away would lose them.
  stdioAhead_ = StdioReadAhead(file);
}

PictureSource::PictureSource(std::unique_ptr<std::FILE, int (*)(std::FILE*)> file)
    : PictureSource(file.get()) {
  owned_ = std::move(file);
}

// An earlier error is final here: later calls return 0 without touching the file. A result shorter
// than `size` is normal and does not mean the end; only 0 does.
size_t PictureSource::ReadFile(uint8_t* data, size_t size) {
  if (readError_ != 0 || size == 0) return 0;
  if (fd_ < 0 || stdioAhead_ != 0) {
    // From memory, or from stdio's buffer: neither waits.
    const size_t got = std::fread(data, 1, fd_ < 0 ? size : std::min(size, stdioAhead_), file_);
    // EIO stands in when errno is 0, so that a failure never looks like a plain end of file.
    if (got == 0 && std::ferror(file_)) readError_ = errno != 0 ? errno : EIO;
    if (fd_ < 0 || got == 0) return got;
    stdioAhead_ -= got;
    return got;
  }
  for (;;) {
    const ssize_t got = ::read(fd_, data, size);
    if (got >= 0) return static_cast<size_t>(got);
    // A signal that interrupts the read before any byte came is no failure, and the read is tried
    // again.
    if (errno != EINTR) {
      readError_ = errno;
      return 0;
    }
  }
}

bool PictureSource::Refill() {
  const size_t got = ReadFile(buffer_.get(), kBufferSize);
  next_ = buffer_.get();
  end_ = next_ + got;
  return got != 0;
}

// The unread bytes move to the buffer's front to make room behind them. At most kBufferSize bytes
// can be returned: with the buffer full, ReadFile is asked for 0 bytes and the loop ends.
size_t PictureSource::Peek(uint8_t* data, size_t size) {
  // Keep whatever is buffered and top it up until `size` bytes are there or the file ends.
  auto buffered = static_cast<size_t>(end_ - next_);
  if (buffered < size) {
    std::memmove(buffer_.get(), next_, buffered);
    next_ = buffer_.get();
    end_ = next_ + buffered;
    while (buffered < size) {
      const size_t got = ReadFile(end_, kBufferSize - buffered);
      if (got == 0) break;
      end_ += got;
      buffered += got;
    }
  }
  const size_t count = std::min(buffered, size);
  std::memcpy(data, next_, count);
  return count;
}

// With 5000 bytes buffered and 200000 wanted, 5000 are copied, and the other 195000 are asked of
// the file directly. Once fewer than 65536 are missing, the buffer is refilled instead, and what
// is left over serves the next call.
size_t PictureSource::Read(uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    if (next_ == end_) {
      // Large reads bypass the buffer: rows of a big picture go straight to their bitmap.
      if (size - done >= kBufferSize) {
        const size_t got = ReadFile(data + done, size - done);
        if (got == 0) break;
        done += got;
        continue;
      }
      if (!Refill()) break;
    }
    const auto available = static_cast<size_t>(end_ - next_);
    const size_t count = std::min(available, size - done);
    std::memcpy(data + done, next_, count);
    next_ += count;
    done += count;
  }
  return done;
}

size_t PictureSource::ReadSome(uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (next_ == end_) {
    if (size >= kBufferSize) return ReadFile(data, size);
    if (!Refill()) return 0;
  }
  const size_t count = std::min(static_cast<size_t>(end_ - next_), size);
  std::memcpy(data, next_, count);
  next_ += count;
  return count;
}

// Reads and drops the bytes instead of seeking, so it works on a pipe too.
uint64_t PictureSource::Skip(uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    if (next_ == end_ && !Refill()) break;
    const auto available = static_cast<uint64_t>(end_ - next_);
    const uint64_t count = std::min(available, size - done);
    next_ += count;
    done += count;
  }
  return done;
}

std::optional<uint64_t> PictureSource::SeekablePosition() const {
  if (!seekable_) return std::nullopt;
  const off_t position = fd_ < 0 ? ftello(file_) : lseek(fd_, 0, SEEK_CUR);
  if (position < 0) return std::nullopt;
  // The file's own position is ahead of the reader's by what is still unread. With the descriptor
  // at 65536, nothing left in stdio and 65524 bytes buffered, the position is 12.
  return static_cast<uint64_t>(position) - stdioAhead_ - static_cast<uint64_t>(end_ - next_);
}

std::optional<uint64_t> PictureSource::FileSize() {
  if (!seekable_) return std::nullopt;
  off_t end = -1;
  if (fd_ >= 0)
    end = lseek(fd_, 0, SEEK_END);
  else if (fseeko(file_, 0, SEEK_END) == 0)
    end = ftello(file_);
  if (end < 0) {
    readError_ = errno != 0 ? errno : EIO;
    return std::nullopt;
  }
  return static_cast<uint64_t>(end);
}

size_t PictureSource::ReadAt(uint64_t offset, uint8_t* data, size_t size) {
  if (fd_ < 0) {
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) {
      readError_ = errno != 0 ? errno : EIO;
      return 0;
    }
    const size_t got = std::fread(data, 1, size, file_);
    if (got < size && std::ferror(file_)) readError_ = errno != 0 ? errno : EIO;
    return got;
  }
  size_t done = 0;
  while (done < size) {
    // pread leaves the descriptor's position alone and may give less than asked, so the loop goes
    // on from offset + done.
    const ssize_t got = pread(fd_, data + done, size - done, static_cast<off_t>(offset + done));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      readError_ = errno;
      break;
    }
    done += static_cast<size_t>(got);
  }
  return done;
}
