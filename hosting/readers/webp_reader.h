// WebP through libwebp.
#pragma once

#include "host/imaging.h"
#include "readers/picture_reader.h"
#include "readers/picture_source.h"

// Decodes a still WebP picture; a streamed one goes on reading `source` after the return.
Graphic ReadWebp(PictureSource& source, const ReadOptions& options);
