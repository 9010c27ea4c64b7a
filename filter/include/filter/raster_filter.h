// The export module's C boundary: the two entry points a host looks up by name, GraphicExport
// and GetVersionInfo (module_boundary.h).
#pragma once

#include "filter/module_boundary.h"
#include "host/filter_config.h"
#include "host/imaging.h"
#include "host/stream.h"

extern "C" {

// Writes the picture to the stream as a raster file. True (1) when the file was written and the
// stream took it; false (0) when the picture was refused or the stream failed. configItem may be
// null; it serves only to reach the progress indicator.
RASTER_FILTER_EXPORT bool GraphicExport(OzStream& stream, const Graphic& graphic,
                                        FilterConfigItem* configItem);
}

// Types of the entry points as a host finds them with dlsym.
using GraphicExportFunction = bool (*)(OzStream&, const Graphic&, FilterConfigItem*);
inline constexpr const char* kGraphicExportSymbol = "GraphicExport";
// The module's file name, which a host loads it by.
inline constexpr const char* kExportModuleName = "librasterfilter.so";
