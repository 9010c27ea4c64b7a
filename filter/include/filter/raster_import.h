// The import module's C boundary: the two entry points a host looks up by name, GraphicImport and
// GetVersionInfo (module_boundary.h).
//
// What a host sets and gets through the configuration item (host/filter_config.h), all optional:
//   - the progress indicator: begin (empty text, range 100), a value per row from 0 to 99, end;
//   - the pixel limit (SetMaxPixels), checked before any memory is taken or any row is read,
//     also when scanning only;
//   - the memory budget (SetMemoryBudget), asked once for the peak bytes before they are taken;
//   - SetReadAlpha: 32-bit pixels' fourth byte as opacity; SetScanOnly: read, report, keep nothing;
//   - SetImportRows: each row handed to the host's receiver as it is decoded, in place of the
//     picture, so that the import holds one row rather than the picture;
//   - GetImportReport after the call: the header's fields, what the length field holds, the
//     oddities met, and on refusal the reason in one line.
#pragma once

#include "filter/module_boundary.h"
#include "host/filter_config.h"
#include "host/imaging.h"
#include "host/input_stream.h"

extern "C" {

// Reads one raster file from the stream's current position into `graphic`: true (1) when the
// picture was read, and only then is `graphic` replaced; false (0) when the file was refused,
// with the reason in the configuration item's report. configItem may be null. With a row
// receiver, `graphic` is never replaced: the rows went to the receiver.
RASTER_FILTER_EXPORT bool GraphicImport(IzStream& stream, Graphic& graphic,
                                        FilterConfigItem* configItem);
}

// Types of the entry points as a host finds them with dlsym.
using GraphicImportFunction = bool (*)(IzStream&, Graphic&, FilterConfigItem*);
inline constexpr const char* kGraphicImportSymbol = "GraphicImport";
// The module's file name, which a host loads it by.
inline constexpr const char* kImportModuleName = "librasterimport.so";
