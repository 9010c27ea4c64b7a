// PNM (P1 to P6), read by hand.
#pragma once

#include "host/imaging.h"
#include "readers/picture_reader.h"
#include "readers/picture_source.h"

Graphic ReadPnm(PictureSource& source, const ReadOptions& options);
