// The filter module's C boundary: the two entry points a host looks up by name.
#pragma once

#include "host/imaging.h"
#include "host/progress.h"
#include "host/stream.h"

#if defined(__GNUC__)
#define RASTER_FILTER_EXPORT __attribute__((visibility("default")))
#else
#define RASTER_FILTER_EXPORT
#endif

extern "C" {

// Identifies the build of the module. All texts are NUL-terminated and constant.
struct VersionRecord {
  const char* buildTime;      // "16:50:26"
  const char* buildDate;      // "Apr 15 2011"
  const char* releaseNumber;  // decimal digits
  const char* treeLabel;      // letters, digits and hyphens
  const char* buildNumber;    // decimal digits
  const char* platformLabel;  // letters, digits and dots
};

// Writes the picture to the stream as a raster file. True (1) when the file was written and the
// stream took it; false (0) when the picture was refused or the stream failed. configItem may be
// null; it serves only to reach the progress indicator.
RASTER_FILTER_EXPORT bool GraphicExport(OzStream& stream, const Graphic& graphic,
                                        FilterConfigItem* configItem);

// The module's one build record; always the same pointer.
RASTER_FILTER_EXPORT const VersionRecord* GetVersionInfo();
}

// Types of the entry points as a host finds them with dlsym.
using GraphicExportFunction = bool (*)(OzStream&, const Graphic&, FilterConfigItem*);
using GetVersionInfoFunction = const VersionRecord* (*)();
inline constexpr const char* kGraphicExportSymbol = "GraphicExport";
inline constexpr const char* kGetVersionInfoSymbol = "GetVersionInfo";
