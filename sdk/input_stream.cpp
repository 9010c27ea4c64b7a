/*
 * Serves bytes from memory or a file descriptor through one window, from begin_ to end_, with
 * next_ at the first unread byte. ReadBytes and SkipBytes use the window up and call FillWindow
 * once it is empty. A source error is kept in error_ and stops later refills.
 */
#include "host/input_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

StreamSource::~StreamSource() = default;

SourceRead MemorySource::Read(uint8_t* data, size_t size) noexcept {
  // At the end this is 0, which FillWindow takes as the end of the data.
  const size_t count = std::min(size, bytes_.size() - next_);
  if (count != 0) std::memcpy(data, bytes_.data() + next_, count);
  next_ += count;
  return {count, 0};
}

SourceRead FileDescriptorSource::Read(uint8_t* data, size_t size) noexcept {
  for (;;) {
    const ssize_t got = ::read(fd_, data, size);
    if (got >= 0) return {static_cast<size_t>(got), 0};
    if (errno != EINTR) return {0, errno};
  }
}

bool FileDescriptorSource::EndIsKnown() const noexcept {
  struct stat status {};
  // A pipe, a terminal or a failed fstat gives false.
  return fstat(fd_, &status) == 0 && S_ISREG(status.st_mode);
}

IzStream::IzStream(StreamSource& source, size_t bufferSize) : source_(source) {
  const std::span<const uint8_t> bytes = source.GetBytesInMemory();
  // Bytes in memory become the whole window uncopied, so they must outlive the reads.
  if (!bytes.empty()) {
    inMemory_ = true;
    begin_ = bytes.data();
    next_ = begin_;
    end_ = begin_ + bytes.size();
    return;
  }
  // A read of 0 bytes would look like the end.
  bufferSize_ = bufferSize == 0 ? 1 : bufferSize;
  buffer_.reset(new uint8_t[bufferSize_]);
  begin_ = next_ = end_ = buffer_.get();
}

IzStream::~IzStream() = default;

bool IzStream::FillWindow() noexcept {
  if (next_ != end_) return true;
  if (error_ != 0 || inMemory_ || buffer_ == nullptr) {
    if (error_ == 0) eof_ = true;
    return false;
  }
  // Added before the window is emptied, so a retry after a failed read adds 0.
  taken_ += static_cast<uint64_t>(end_ - begin_);
  begin_ = next_ = end_ = buffer_.get();
  const SourceRead got = source_.Read(buffer_.get(), bufferSize_);
  if (got.error != 0) {
    error_ = got.error;
    return false;
  }
  if (got.count == 0) {
    eof_ = true;
    return false;
  }
  end_ = begin_ + got.count;
  return true;
}

size_t IzStream::ReadBytes(uint8_t* data, size_t size) noexcept {
  size_t done = 0;
  while (done < size) {
    if (next_ == end_ && !FillWindow()) break;
    // With 4 bytes left and 10 wanted, this copies 4, then up to 6 after the refill.
    const size_t count = std::min(size - done, static_cast<size_t>(end_ - next_));
    std::memcpy(data + done, next_, count);
    next_ += count;
    done += count;
  }
  return done;
}

uint64_t IzStream::SkipBytes(uint64_t size) noexcept {
  uint64_t done = 0;
  while (done < size) {
    if (next_ == end_ && !FillWindow()) break;
    // Compared in 64 bits: a large size is not cut before the window bounds it.
    const size_t count =
        static_cast<size_t>(std::min<uint64_t>(size - done, static_cast<uint64_t>(end_ - next_)));
    next_ += count;
    done += count;
  }
  return done;
}
