// The byte source that the format readers decode from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

// Buffered reading from a FILE*, with a look at the first bytes that does not consume them, so
// that the format can be told from the content even when the file is a pipe. A file with a
// descriptor is read through it, after what stdio had read ahead: a read of stdio would wait for
// a whole buffer, and a pipe whose writer keeps it open would then hold back a picture that is
// there whole. A stream in memory (fmemopen) is read through stdio, which never waits there.
class PictureSource : public std::enable_shared_from_this<PictureSource> {
 public:
  explicit PictureSource(std::FILE* file);
  // The same, closing the file when it goes.
  explicit PictureSource(std::unique_ptr<std::FILE, int (*)(std::FILE*)> file);

  // Up to `size` bytes from the current position without consuming them; fewer at end of file.
  size_t Peek(uint8_t* data, size_t size);
  // Reads up to `size` bytes; fewer only at end of file or on a read error.
  size_t Read(uint8_t* data, size_t size);
  // Reads what is at hand, at least one byte and up to `size`, without waiting for more than
  // one: 0 only at end of file or on a read error. For decoders that take their input in pieces.
  size_t ReadSome(uint8_t* data, size_t size);
  // The next byte, or -1 at end of file or on a read error.
  int GetByte() {
    if (next_ == end_ && !Refill()) return -1;
    return *next_++;
  }
  // Skips up to `size` bytes; fewer only at end of file or on a read error.
  uint64_t Skip(uint64_t size);
  // Non-zero after a failed read: the errno value.
  int ReadError() const { return readError_; }

  // Whether a read at the end of the file answers at once, as in a regular file or memory: only
  // then may a reader look for bytes past a picture's end. A pipe waits for its writer.
  bool EndIsKnown() const { return endIsKnown_; }

  // For readers that need to seek (TIFF): the offset in the file of the source's current
  // position, when the file can seek; nothing for a pipe.
  std::optional<uint64_t> SeekablePosition() const;
  // In a file that can seek: its size, and up to `size` bytes at `offset` (fewer only at its
  // end; 0 and ReadError on a failure). Reading so leaves this source's own position behind: a
  // reader that reads at offsets reads the file no other way.
  std::optional<uint64_t> FileSize();
  size_t ReadAt(uint64_t offset, uint8_t* data, size_t size);

 private:
  bool Refill();
  // One read of the file: stdio's bytes read ahead first, then the descriptor's.
  size_t ReadFile(uint8_t* data, size_t size);

  static constexpr size_t kBufferSize = 64 * 1024;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned_{nullptr, std::fclose};
  std::FILE* file_;
  int fd_;  // -1 for a stream in memory
  bool seekable_ = false;
  bool endIsKnown_ = false;
  size_t stdioAhead_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  uint8_t* next_;
  uint8_t* end_;
  int readError_ = 0;
};
