// BMP, read by hand.
#pragma once

#include "host/imaging.h"
#include "readers/picture_reader.h"
#include "readers/picture_source.h"

Graphic ReadBmp(PictureSource& source, const ReadOptions& options);
