/*
 * Builds raster files in memory together with the colours they should show. IndexedCase and
 * ColourCase ask a callback for each pixel and record the answer twice, as file bytes and as an
 * expected colour, so the expectation never passes through a decoder. For type 2 the padded rows
 * are joined before they are encoded, so a run can cross from one row into the next. Bytes then
 * puts header, map and data together without checking that they agree, which lets a test state
 * contradictory fields.
 */
#include "tests/support/raster_builder.h"

#include "filter/raster_format.h"

namespace {

const Color kBlack(0, 0, 0), kWhite(255, 255, 255);

}  // namespace

std::vector<uint8_t> RasterFixture::Bytes() const {
  raster_format::Header header;
  header.magic = raster_format::kMagic;
  header.width = width;
  header.height = height;
  header.depth = depth;
  // For a type 2 case `data` is already encoded, so the default here is the encoded size;
  // ReadRaster accepts that only with `lengthIsEncodedSize`.
  header.length = length.value_or(static_cast<uint32_t>(data.size()));
  header.type = type;
  header.mapType = mapType;
  header.mapLength = mapLength.value_or(static_cast<uint32_t>(map.size()));
  std::vector<uint8_t> bytes(raster_format::kHeaderSize);
  raster_format::StoreHeader(header, bytes.data());
  bytes.insert(bytes.end(), map.begin(), map.end());
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

std::vector<uint8_t> PlanesOf(const std::vector<Color>& colours) {
  std::vector<uint8_t> planes;
  for (const Color& c : colours) planes.push_back(c.GetRed());
  for (const Color& c : colours) planes.push_back(c.GetGreen());
  for (const Color& c : colours) planes.push_back(c.GetBlue());
  return planes;
}

std::vector<uint8_t> RunLengthEncoded(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> encoded;
  for (size_t i = 0; i < data.size();) {
    size_t run = 1;
    // The cap keeps a run within one item; what is left of a longer run starts the next one.
    while (i + run < data.size() && data[i + run] == data[i] && run < raster_format::kLongestRun)
      ++run;
    // A run item takes three bytes, the count stored less one: five bytes of 7 become marker, 4,
    // 7. One or two equal bytes are written singly, and a marker among them needs the escape after
    // it or it would read as the start of a run.
    if (run >= 3) {
      encoded.insert(encoded.end(),
                     {raster_format::kRunMarker, static_cast<uint8_t>(run - 1), data[i]});
    } else {
      for (size_t k = 0; k < run; ++k) {
        encoded.push_back(data[i]);
        if (data[i] == raster_format::kRunMarker) encoded.push_back(raster_format::kEscapedMarker);
      }
    }
    i += run;
  }
  return encoded;
}

RasterCase IndexedCase(const char* name, uint32_t depth, uint32_t width, uint32_t height,
                       uint32_t type, const std::vector<Color>& map, const IndexOf& index) {
  RasterCase c{name, {width, height, depth, type}, {}};
  const std::vector<Color> shown =
      !map.empty() ? map
      : depth == 1 ? std::vector<Color>{kWhite, kBlack}
                   : [depth] {
                       // Without a map the greys from black to white: 16 at depth 4, 256 at 8.
                       const int count = 1 << depth;
                       std::vector<Color> greys;
                       for (int i = 0; i < count; ++i) {
                         // The division spreads the levels over the full range: at depth 4 index 5
                         // gives 5 * 255 / 15 = 85 and index 15 gives 255, while at depth 8 the
                         // level is the index itself.
                         const auto level = static_cast<uint8_t>(i * 255 / (count - 1));
                         greys.emplace_back(level, level, level);
                       }
                       return greys;
                     }();
  // Only a map that the caller gave goes into the file; the default colours above serve the
  // expectation alone.
  if (!map.empty()) {
    c.file.mapType = 1;
    c.file.map = PlanesOf(map);
  }
  std::vector<uint8_t> data;
  const size_t rowLength = raster_format::RowLength(depth, width);
  for (uint32_t y = 0; y < height; ++y) {
    std::vector<uint8_t> row(rowLength, 0);
    std::vector<Rgba> colours;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t i = index(y, x);
      // The leftmost pixel takes the highest bits. At depth 1, x = 10 lands in byte 1 at bit 5; at
      // depth 4, x = 3 lands in the low half of byte 1.
      if (depth == 1)
        row[x / 8] |= static_cast<uint8_t>((i & 1) << (7 - x % 8));
      else if (depth == 4)
        row[x / 2] |= static_cast<uint8_t>((i & 15) << (x % 2 == 0 ? 4 : 0));
      else
        row[x] = i;
      // The lookup uses the whole index, though the row keeps one bit at depth 1 and four at depth
      // 4. `index` must therefore stay within the depth for file and expectation to match.
      colours.push_back(i < shown.size() ? shown[i] : kBlack);
    }
    data.insert(data.end(), row.begin(), row.end());
    c.colours.push_back(colours);
  }
  c.file.data = type == 2 ? RunLengthEncoded(data) : data;
  return c;
}

RasterCase ColourCase(const char* name, uint32_t depth, uint32_t width, uint32_t height,
                      uint32_t type, const ColourOf& colour, bool paddingLast) {
  RasterCase c{name, {width, height, depth, type}, {}};
  std::vector<uint8_t> data;
  const size_t rowLength = raster_format::RowLength(depth, width);
  const bool redFirst = type == 3;
  for (uint32_t y = 0; y < height; ++y) {
    std::vector<uint8_t> row;
    std::vector<Rgba> colours;
    for (uint32_t x = 0; x < width; ++x) {
      const Color p = colour(y, x);
      // The value wraps at 256, so x = 7 in row 0 gives 259 - 256 = 3.
      const auto fourth = paddingLast ? uint8_t{0} : static_cast<uint8_t>(x * 37 + y * 11);
      if (depth == 32 && !paddingLast) row.push_back(fourth);
      const uint8_t first = redFirst ? p.GetRed() : p.GetBlue();
      const uint8_t third = redFirst ? p.GetBlue() : p.GetRed();
      row.insert(row.end(), {first, p.GetGreen(), third});
      if (depth == 32 && paddingLast) row.push_back(fourth);
      // Opacity is expected only from a leading fourth byte; a trailing one is padding, and depth
      // 24 has none, so both count as 255.
      colours.emplace_back(p.GetRed(), p.GetGreen(), p.GetBlue(),
                           depth == 32 && !paddingLast ? fourth : 255);
    }
    row.resize(rowLength, 0);
    data.insert(data.end(), row.begin(), row.end());
    c.colours.push_back(colours);
  }
  c.file.data = type == 2 ? RunLengthEncoded(data) : data;
  return c;
}

RasterCase WithColourMap(RasterCase c, const std::vector<Color>& map) {
  c.file.mapType = 1;
  c.file.map = PlanesOf(map);
  return c;
}

// The three channels follow different formulas, so swapped channels or swapped axes show up: y =
// 1, x = 2 gives 47, 48, 39.
Color Shade(uint32_t y, uint32_t x) {
  return Color(static_cast<uint8_t>(x * 23 + y), static_cast<uint8_t>(y * 41 + 7),
               static_cast<uint8_t>((x ^ y) * 13));
}

// Row 0 starts 1 1 0 0 0 0 1 1, and each row below is the one above moved two pixels to the left.
uint8_t Checks(uint32_t y, uint32_t x) {
  return static_cast<uint8_t>((x / 2 + y) % 3 == 0);
}
