/*
 * Completes a written raster file in place: it reads the header back, has FinishHeader judge it
 * against the file's size, stores a changed length field and returns what the header says as a
 * summary.
 */
#include "tools/rasterexport/raster_output.h"

#include <cstdint>

#include "filter/raster_format.h"
#include "host/forms/raster_form.h"
#include "tools/common/output_file.h"
#include "tools/common/program.h"

namespace {

using raster_format::kHeaderSize;

}  // namespace

RasterSummary FinishRasterFile(int fd, uint64_t size, bool keepLength, const std::string& name) {
  uint8_t header[kHeaderSize];
  // A file shorter than a header is not read at all; FinishHeader then gets an empty span.
  const size_t headerBytes = size < kHeaderSize ? 0 : kHeaderSize;
  if (headerBytes != 0) ReadExactly(fd, header, headerBytes, 0, name);
  const FinishedHeader finished = FinishHeader({header, headerBytes}, size, keepLength);
  // Tested before the general problem, because only this one can be got round with an option,
  // which the message names.
  if (finished.lengthTooLarge)
    throw ToolError(finished.problem + " (--keep-length writes the filter's length instead)");
  if (!finished.problem.empty()) throw ToolError(finished.problem + " to " + name);
  const raster_format::Header& fields = finished.header;
  // Only the four bytes at kLengthOffset are rewritten, most significant first.
  if (finished.lengthChanged) {
    uint8_t field[4];
    raster_format::StoreBigEndian32(field, finished.length);
    WriteExactly(fd, field, sizeof field, raster_format::kLengthOffset, name);
  }
  RasterSummary summary;
  summary.width = fields.width;
  summary.height = fields.height;
  summary.depth = fields.depth;
  summary.dataLength = fields.length;
  summary.type = fields.type;
  summary.mapLength = fields.mapLength;
  summary.fileSize = size;
  // The stored size comes from FinishHeader, not from the length field, which may hold another
  // number.
  summary.encodedLength = finished.storedDataLength;
  return summary;
}
