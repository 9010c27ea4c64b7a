// Exporting pixels that a caller holds (host/readers/pixel_picture.h) through the loaded export
// module, for bindings: the picture composited onto a background if asked, the filter's bytes in
// the form asked for, and the file finished as the programs finish theirs (the length field).
// Where the file then goes, and how safely, is the caller's: it gets the bytes, or has them
// written into a file it made.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/app/loaded_module.h"
#include "host/forms/raster_form.h"
#include "host/readers/pixel_picture.h"

struct PixelExportOptions {
  RasterForm form = RasterForm::Filter;
  // The length field as the filter writes it, rather than the size stored (FinishHeader).
  bool keepLength = false;
  uint64_t maxPixels = kDefaultMaxPixels;
  // Transparent and partly transparent pixels blended with this colour; none: the colours are
  // written as they are stored.
  std::optional<Color> background;
};

// The target could not be written: one line, "cannot write NAME: cause", and the errno value.
class RasterWriteError : public std::runtime_error {
 public:
  RasterWriteError(const std::string& line, int error) : std::runtime_error(line), error_(error) {}
  int Error() const noexcept { return error_; }

 private:
  int error_;
};

// The module failed the export: it threw, or wrote bytes that are no raster file to convert or
// finish. One line.
class FilterFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Both throw PixelPictureError for pixels that cannot be taken and for a picture the filter
// refuses, FilterFailure, and std::bad_alloc when memory runs out. The filter runs in the calling
// thread: a binding lets go of its interpreter's lock around them.
//
// The file's bytes.
std::vector<uint8_t> ExportPixelsToMemory(const ExportModule& module, const PixelPicture& picture,
                                          const PixelExportOptions& options);
// Writes the file into `fd`, an empty regular file open for writing at offset 0, whose name in
// messages is `name`; answers the file's size. Throws RasterWriteError too.
uint64_t ExportPixelsToFile(const ExportModule& module, const PixelPicture& picture,
                            const PixelExportOptions& options, int fd, const std::string& name);
