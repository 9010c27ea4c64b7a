// What a raster file holds, in words: the header's fields, what its length field turned out to
// hold, and what was odd about it.
#pragma once

#include <string>

#include "host/import_report.h"

// "640 x 480, depth 8, type 2 (byte-encoded), colour map of 16 entries, length field: encoded
// size; oddities: bytes after the last row"; depth 32 tells where the byte besides the colour was
// found, and calls it opacity when `alpha` read it so.
std::string DescribeRaster(const ImportReport& report, bool alpha = false);
