/*
 * Turns failures of the core into the code, error number and line that a C caller gets.
 * GuardedCall catches whatever its call throws and asks ReportCurrentException to sort it; that
 * and the success path both end in ReportError, which fills in the caller's struct if there is
 * one. The message is copied into a fixed array, so reporting works even when memory has run out.
 */
#include "core/c_boundary.h"

#include <cerrno>
#include <cstring>

namespace raster_core {
namespace {

// Copies `line` into the fixed message, cut where it is too long at the start of a character, so
// that the message stays valid UTF-8.
void CopyMessage(char (&message)[RAS_MESSAGE_SIZE], const char* line) {
  size_t length = std::strlen(line);
  if (length >= RAS_MESSAGE_SIZE) {
    length = RAS_MESSAGE_SIZE - 1;
    while (length > 0 && (static_cast<unsigned char>(line[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(message, line, length);
  message[length] = '\0';
}

}  // namespace

RasterForm FormOfCode(ras_form form) {
  switch (form) {
    case RAS_FORM_FILTER:
      return RasterForm::Filter;
    case RAS_FORM_COMPATIBLE:
      return RasterForm::Compatible;
    case RAS_FORM_STANDARD:
      return RasterForm::Standard;
  }
  throw Error(Cause::Usage, "the form is none of RAS_FORM_*");
}

int ReportError(ras_error* error, int code, int errorNumber, const char* line) noexcept {
  if (error != nullptr) {
    error->code = code;
    error->error_number = errorNumber;
    CopyMessage(error->message, line);
  }
  return code;
}

int ReportCurrentException(ras_error* error) noexcept {
  try {
    // Throws the exception being handled once more, to sort it by type; with none being handled
    // the program would end. The specific types come before std::exception, which would otherwise
    // catch bad_alloc too.
    throw;
  } catch (const Error& failure) {
    return ReportError(error, static_cast<int>(failure.GetCause()), failure.ErrorNumber(),
                       failure.what());
  } catch (const std::bad_alloc&) {
    return ReportError(error, RAS_ERROR_MEMORY, ENOMEM, "out of memory");
  } catch (const std::exception& failure) {
    return ReportError(error, RAS_ERROR_USAGE, 0, failure.what());
  } catch (...) {
    return ReportError(error, RAS_ERROR_MODULE, 0, "unexpected failure");
  }
}

}  // namespace raster_core
