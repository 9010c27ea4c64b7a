/*
 * Turns an import report into one line of text. DescribeRaster joins the header's numbers with
 * phrases from the helpers, each of which maps one part of the report to words and keeps no state.
 * The helpers differ in punctuation: ExtraByteOf brings its own leading comma and may return
 * nothing, while the others always return words and leave the separators to DescribeRaster.
 */
#include "rasterimport/info.h"

#include "filter/raster_format.h"

namespace {

std::string MapOf(const ImportReport& report) {
  using raster_format::MapType;
  // Must come before the plain colour map test, which would also match and give an entry count for
  // a map that the depth has no use for. An EqualRgb map of length 0 fails both tests and ends as
  // "no colour map".
  if (report.mapType == static_cast<uint32_t>(MapType::EqualRgb) && report.mapLength != 0 &&
      !raster_format::HasPalette(report.depth))
    return "colour map of " + std::to_string(report.mapLength) + " bytes, passed over";
  if (report.mapType == static_cast<uint32_t>(MapType::EqualRgb) && report.mapLength != 0)
    return "colour map of " + std::to_string(report.mapEntries) +
           (report.mapEntries == 1 ? " entry" : " entries");
  if (report.mapType == static_cast<uint32_t>(MapType::Raw))
    return "raw map of " + std::to_string(report.mapLength) + " bytes, passed over";
  return "no colour map";
}

std::string ExtraByteOf(const ImportReport& report, bool alpha) {
  switch (report.extraByte) {
    // `alpha` changes the wording only for a byte that comes first; a last byte is called padding
    // either way.
    case ExtraByte::Last:
      return ", padding last (the same in every pixel looked at)";
    case ExtraByte::First:
      return std::string(", ") + (alpha ? "opacity" : "padding") +
             " first (the same in every pixel looked at)";
    case ExtraByte::FirstUntold:
      return std::string(", ") + (alpha ? "opacity" : "padding") +
             " first (the pixels looked at do not tell)";
    case ExtraByte::Unknown:
      break;
  }
  return {};
}

const char* LengthFieldOf(LengthFieldHolds holds) {
  switch (holds) {
    case LengthFieldHolds::Zero:
      return "0";
    case LengthFieldHolds::EncodedSize:
      return "the encoded size";
    case LengthFieldHolds::DecodedSize:
      return "the size before encoding";
    case LengthFieldHolds::EncodedAndDecodedSize:
      return "the size, encoded and before encoding alike";
    case LengthFieldHolds::Neither:
      return "neither size";
    case LengthFieldHolds::Unknown:
      break;
  }
  return "unknown";
}

std::string OdditiesOf(const ImportReport& report) {
  std::string text;
  auto add = [&](ImportOddity oddity, const char* words) {
    if (!report.HasOddity(oddity)) return;
    // Tested before the words go in, so the first oddity gets no comma: two oddities give "a, b".
    text += text.empty() ? "" : ", ";
    text += words;
  };
  add(kIndicesPastMap, "indices past the colour map (read as black)");
  add(kRunPastLastRow, "a run past the last row");
  add(kBytesAfterLastRow, "bytes after the last row");
  return text.empty() ? "none" : text;
}

}  // namespace

std::string DescribeRaster(const ImportReport& report, bool alpha) {
  // Null for a type without a name; the line then shows the number alone, since a null pointer
  // must not be appended to a string.
  const char* type = raster_format::TypeName(report.type);
  std::string text = std::to_string(report.width) + " x " + std::to_string(report.height) +
                     ", depth " + std::to_string(report.depth) + ExtraByteOf(report, alpha) +
                     ", type " + std::to_string(report.type) +
                     (type != nullptr ? std::string(" (") + type + ")" : "") + ", " +
                     MapOf(report) + ", length field " + std::to_string(report.length) + ": " +
                     LengthFieldOf(report.lengthField) + "; oddities: " + OdditiesOf(report);
  return text;
}
