#include <cerrno>
#include <cstring>

#include <sys/types.h>

#include "host/readers/reader_internal.h"

PictureSource::PictureSource(std::FILE* file)
    : file_(file), buffer_(new uint8_t[kBufferSize]), next_(buffer_.get()), end_(buffer_.get()) {}

bool PictureSource::Refill() {
  if (readError_ != 0) return false;
  const size_t got = std::fread(buffer_.get(), 1, kBufferSize, file_);
  if (got == 0 && std::ferror(file_)) readError_ = errno != 0 ? errno : EIO;
  next_ = buffer_.get();
  end_ = next_ + got;
  return got != 0;
}

size_t PictureSource::Peek(uint8_t* data, size_t size) {
  // Keep whatever is buffered and top it up until `size` bytes are there or the file ends.
  auto buffered = static_cast<size_t>(end_ - next_);
  if (buffered < size) {
    std::memmove(buffer_.get(), next_, buffered);
    next_ = buffer_.get();
    end_ = next_ + buffered;
    while (buffered < size && readError_ == 0) {
      const size_t got = std::fread(end_, 1, kBufferSize - buffered, file_);
      if (got == 0) {
        if (std::ferror(file_)) readError_ = errno != 0 ? errno : EIO;
        break;
      }
      end_ += got;
      buffered += got;
    }
  }
  const size_t count = buffered < size ? buffered : size;
  std::memcpy(data, next_, count);
  return count;
}

size_t PictureSource::Read(uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    if (next_ == end_) {
      // Large reads bypass the buffer: rows of a big picture go straight to their bitmap.
      if (size - done >= kBufferSize) {
        if (readError_ != 0) break;
        const size_t got = std::fread(data + done, 1, size - done, file_);
        done += got;
        if (got == 0 || done < size) {
          if (std::ferror(file_)) readError_ = errno != 0 ? errno : EIO;
          break;
        }
        continue;
      }
      if (!Refill()) break;
    }
    const auto available = static_cast<size_t>(end_ - next_);
    const size_t count = available < size - done ? available : size - done;
    std::memcpy(data + done, next_, count);
    next_ += count;
    done += count;
  }
  return done;
}

uint64_t PictureSource::Skip(uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    if (next_ == end_ && !Refill()) break;
    const auto available = static_cast<uint64_t>(end_ - next_);
    const uint64_t count = available < size - done ? available : size - done;
    next_ += count;
    done += count;
  }
  return done;
}

std::optional<uint64_t> PictureSource::SeekablePosition() const {
  const off_t position = ftello(file_);
  if (position < 0) return std::nullopt;
  // A pipe may report a position without being able to seek: try a seek to where it is.
  if (fseeko(file_, position, SEEK_SET) != 0) return std::nullopt;
  return static_cast<uint64_t>(position) - static_cast<uint64_t>(end_ - next_);
}
