// TIFF through libtiff.
#pragma once

#include "host/imaging.h"
#include "readers/picture_reader.h"
#include "readers/picture_source.h"

// Decodes the TIFF picture in `source` into a Graphic, under `options`.
Graphic ReadTiff(PictureSource& source, const ReadOptions& options);
