// The finish of a raster file that the filter wrote: the header read back, and its length field.
#pragma once

#include <cstdint>
#include <string>

// What the header of a written file says, and how much was stored.
struct RasterSummary {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;
  uint32_t dataLength = 0;  // image data before encoding, as the length field held it
  uint32_t type = 0;
  uint32_t mapLength = 0;
  uint64_t fileSize = 0;
  uint64_t encodedLength = 0;  // image data as stored
};

// Reads back the header of the `size` bytes at the start of `fd` and, for run-length encoded rows
// unless `keepLength`, sets the length field to the encoded size, which is what readers of the
// format take it to be. Rows that are not encoded are as long as stored as before encoding, and
// their length field is left as it is. Throws ToolError.
RasterSummary FinishRasterFile(int fd, uint64_t size, bool keepLength, const std::string& name);
