// The one error type of the core and of every host above it: a cause, which is also the C API's
// code, the errno value of a failed system call, and the one line that the programs print after
// "PROGRAM: INPUT: ".
#pragma once

#include <stdexcept>
#include <string>

namespace raster_core {

// The values are the C API's RAS_ERROR_* codes (raster.h); 0 is success and no cause.
enum class Cause : int {
  Usage = 1,        // the caller asked for something that cannot be done: bad options or pixels
  NotAPicture = 2,  // the input is not a picture that is read, or not one the filter writes
  Damaged = 3,      // the input is cut short or broken, or the filter wrote what is no raster file
  TooLarge = 4,     // above the pixel limit, the memory budget or the length field
  Memory = 5,       // memory ran out
  Io = 6,           // a read or write failed: ErrorNumber() tells why
  Module = 7,       // a module could not be found, loaded or used, or it failed
  Stopped = 8,      // the host's progress callback stopped the work
};

class Error : public std::runtime_error {
 public:
  // Cause::Damaged: what the picture readers throw for a file they cannot read.
  explicit Error(const std::string& line) : Error(Cause::Damaged, line) {}
  Error(Cause cause, const std::string& line, int errorNumber = 0)
      : std::runtime_error(line), cause_(cause), errorNumber_(errorNumber) {}
  ~Error() override;
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;

  Cause GetCause() const noexcept { return cause_; }
  // The errno value of a failed system call (Cause::Io, mostly); 0 when none.
  int ErrorNumber() const noexcept { return errorNumber_; }

 private:
  Cause cause_;
  int errorNumber_;
};

// For a catch block around the making of a picture: an Error is thrown again as it is, running out
// of memory as "not enough memory for the picture", and what else was thrown (a bitmap the host
// cannot make) as too large, with its line.
[[noreturn]] void RethrowAsPictureFailure();

// "cannot write NAME: <strerror(error)>" as an I/O error; ENOMEM as a memory error.
[[noreturn]] void ThrowWriteError(const std::string& shownName, int error);
// "<what>: <strerror(error)>" with that errno.
[[noreturn]] void ThrowSystemError(const std::string& what, int error);

}  // namespace raster_core
