// GIF through giflib.
#pragma once

#include "host/imaging.h"
#include "readers/picture_reader.h"
#include "readers/picture_source.h"

// Declares the reader the format table picks for data starting GIF87a or GIF89a.
Graphic ReadGif(PictureSource& source, const ReadOptions& options);
