// Raster files, through the reader that the program supplies as ReadOptions::readRaster.
#pragma once

#include "host/imaging.h"
#include "readers/picture_reader.h"
#include "readers/picture_source.h"

Graphic ReadRasterThroughHook(PictureSource& source, const ReadOptions& options);
