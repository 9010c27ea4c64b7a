#include "core/error.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace raster_core {

// Defined here, out of line, so that the type's vtable and typeinfo have one home, in the core
// library, and an exception thrown there is caught as this type on the other side.
Error::~Error() = default;

void RethrowAsPictureFailure() {
  try {
    throw;
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw Error(Cause::Memory, "not enough memory for the picture");
  } catch (const std::exception& error) {
    throw Error(Cause::TooLarge, error.what());
  }
}

void ThrowWriteError(const std::string& shownName, int error) {
  throw Error(error == ENOMEM ? Cause::Memory : Cause::Io,
              "cannot write " + shownName + ": " + std::strerror(error), error);
}

void ThrowSystemError(const std::string& what, int error) {
  throw Error(error == ENOMEM ? Cause::Memory : Cause::Io, what + ": " + std::strerror(error),
              error);
}

}  // namespace raster_core
