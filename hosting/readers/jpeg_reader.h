// JPEG through libjpeg(-turbo).
#pragma once

#include "host/imaging.h"
#include "readers/picture_reader.h"
#include "readers/picture_source.h"

// Decodes a JPEG whole or streams its rows as options ask; several scans rule out streaming.
Graphic ReadJpeg(PictureSource& source, const ReadOptions& options);
