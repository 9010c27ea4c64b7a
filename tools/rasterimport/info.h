// What a raster file holds, in words: the header's fields, what its length field turned out to
// hold, and what was odd about it.
#pragma once

#include <string>

#include "host/import_report.h"

// "640 x 480, depth 8, type 2 (byte-encoded), colour map of 16 entries, length field: encoded
// size; oddities: bytes after the last row".
std::string DescribeRaster(const ImportReport& report);
