// What a host program does with a picture's transparency before export: count the pixels that
// are not fully opaque, or put the picture on a background colour. The readers leave alpha and
// transparent indices in the BitmapEx's mask (8 bits, 255 opaque); the export writes the colours
// as stored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "host/imaging.h"

namespace raster_core {

// Pixels whose opacity is below 255; 0 for a picture without a mask. A streamed picture, which has
// none, counts them as its rows are read (BitmapRowSource::NotOpaquePixels): the count covers the
// rows read so far.
uint64_t CountNotOpaquePixels(const BitmapEx& picture);
uint64_t CountNotOpaquePixels(const Graphic& picture);

// The picture composited onto `background`: each pixel blended with it by its opacity, and no
// mask left. A palette picture stays one, with its bit count, while the blended colours fit in
// a palette (a transparent index becomes the background's colour); otherwise the result has 24
// bits. A picture with no pixel below full opacity comes back as it is, bit count and palette.
// Throws std::bad_alloc when memory runs out. Not for streamed pictures, which have no mask.
BitmapEx CompositeOnto(const BitmapEx& picture, Color background);
Graphic CompositeOnto(const Graphic& picture, Color background);

// A colour by name or as #rrggbb (either case); nothing for anything else.
std::optional<Color> ParseColour(std::string_view text);

struct NamedColour {
  const char* name;
  Color colour;
};
// The names ParseColour knows, for a program's help.
std::span<const NamedColour> ColourNames();

}  // namespace raster_core

// Hosts above the core call them by their plain names.
using raster_core::ColourNames;
using raster_core::CompositeOnto;
using raster_core::CountNotOpaquePixels;
using raster_core::NamedColour;
using raster_core::ParseColour;
