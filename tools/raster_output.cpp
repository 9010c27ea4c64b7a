/*
 * Reads the header back from a written raster file, checks that the header and colour map fit
 * within the file's size, and stores the encoded length in the header's length field, unless told
 * to keep it or the rows are not encoded.
 */
#include "tools/raster_output.h"

#include <cstdint>

#include "filter/raster_format.h"
#include "tools/common/output_file.h"
#include "tools/common/program.h"

namespace {

using raster_format::kHeaderSize;

}  // namespace

RasterSummary FinishRasterFile(int fd, uint64_t size, bool keepLength, const std::string& name) {
  if (size < kHeaderSize) throw ToolError("the filter wrote no complete header to " + name);
  uint8_t header[kHeaderSize];
  ReadExactly(fd, header, sizeof header, 0, name);
  const raster_format::Header fields = raster_format::LoadHeader(header);
  RasterSummary summary;
  summary.width = fields.width;
  summary.height = fields.height;
  summary.depth = fields.depth;
  summary.dataLength = fields.length;
  summary.type = fields.type;
  summary.mapLength = fields.mapLength;
  summary.fileSize = size;
  // The subtraction cannot wrap, since a `size` below the header's was refused above. This check
  // does the same for the encoded length below, which may then be zero but never negative.
  if (size - kHeaderSize < summary.mapLength)
    throw ToolError("the filter wrote a colour map longer than the file to " + name);
  summary.encodedLength = size - kHeaderSize - summary.mapLength;
  if (keepLength || !raster_format::IsEncoded(summary.type)) return summary;
  if (summary.encodedLength > UINT32_MAX)
    throw ToolError("the encoded image data of " + std::to_string(summary.encodedLength) +
                    " bytes does not fit in the header's 32-bit length field (--keep-length "
                    "writes the filter's length instead)");
  const auto length = static_cast<uint32_t>(summary.encodedLength);
  uint8_t field[4];
  raster_format::StoreBigEndian32(field, length);
  // Only the file changes here: the summary's dataLength still holds the length as the filter
  // wrote it.
  WriteExactly(fd, field, sizeof field, raster_format::kLengthOffset, name);
  return summary;
}
