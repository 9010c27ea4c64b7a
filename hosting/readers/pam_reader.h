// PAM (P7), read by hand.
#pragma once

#include "host/imaging.h"
#include "readers/picture_reader.h"
#include "readers/picture_source.h"

Graphic ReadPam(PictureSource& source, const ReadOptions& options);
