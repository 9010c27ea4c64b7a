// PNG through libpng.
#pragma once

#include "host/imaging.h"
#include "readers/picture_reader.h"
#include "readers/picture_source.h"

// Reads a source's PNG bytes into a Graphic under the given options.
Graphic ReadPng(PictureSource& source, const ReadOptions& options);
