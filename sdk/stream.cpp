#include "host/stream.h"

#include <unistd.h>

#include <cerrno>
#include <new>

StreamBackend::~StreamBackend() = default;

int MemoryBackend::Write(const uint8_t* data, size_t size) noexcept {
  try {
    bytes_.insert(bytes_.end(), data, data + size);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

int FileDescriptorBackend::Write(const uint8_t* data, size_t size) noexcept {
  while (size > 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

int DiscardBackend::Write(const uint8_t*, size_t size) noexcept {
  count_ += size;
  return 0;
}

OzStream::OzStream(StreamBackend& backend, size_t bufferSize)
    : buffer_(new char8_t[bufferSize == 0 ? 1 : bufferSize]), backend_(backend) {
  begin_ = buffer_.get();
  next_ = begin_;
  end_ = begin_ + (bufferSize == 0 ? 1 : bufferSize);
}

OzStream::~OzStream() {
  Flush();
}

char8_t* OzStream::FlushBuffer() noexcept {
  const auto size = static_cast<size_t>(next_ - begin_);
  if (error_ == 0 && size != 0)
    error_ = backend_.Write(reinterpret_cast<const uint8_t*>(begin_), size);
  flushed_ += size;
  next_ = begin_;
  return next_;
}

// Fills the buffer, hands it on, and then hands what is left of the data straight to the backend
// when it would fill the buffer again, so that a large write is copied once, not twice.
OzStream& OzStream::WriteAcrossFlushes(const uint8_t* data, size_t size) noexcept {
  const auto room = static_cast<size_t>(end_ - next_);
  std::memcpy(next_, data, room);
  next_ = end_;
  data += room;
  size -= room;
  FlushBuffer();
  if (size >= BufferSize()) {
    if (error_ == 0) error_ = backend_.Write(data, size);
    flushed_ += size;
    return *this;
  }
  std::memcpy(next_, data, size);
  next_ += size;
  return *this;
}

bool OzStream::Flush() noexcept {
  FlushBuffer();
  return error_ == 0;
}
