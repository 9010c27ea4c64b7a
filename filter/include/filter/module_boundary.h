// What the filter modules' C boundaries share: the export attribute of entry points and the build
// record that every module hands out through GetVersionInfo.
#pragma once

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

// The module's one build record; always the same pointer.
RASTER_FILTER_EXPORT const VersionRecord* GetVersionInfo();
}

using GetVersionInfoFunction = const VersionRecord* (*)();
inline constexpr const char* kGetVersionInfoSymbol = "GetVersionInfo";
