// The filter module, loaded at run time and called through its two entry points.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "filter/raster_filter.h"

// Why the module could not be used: one line that names the module file.
class ModuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FilterModule {
 public:
  // Loads `path`, or without one the module installed beside the program. Throws ModuleError.
  explicit FilterModule(const std::optional<std::string>& path);
  ~FilterModule();
  FilterModule(const FilterModule&) = delete;
  FilterModule& operator=(const FilterModule&) = delete;

  const std::string& Path() const { return path_; }
  bool Export(OzStream& stream, const Graphic& graphic, FilterConfigItem* configItem) const {
    return export_(stream, graphic, configItem);
  }
  const VersionRecord* VersionInfo() const { return versionInfo_(); }

 private:
  void Open(const std::string& path);

  std::string path_;
  void* handle_ = nullptr;
  GraphicExportFunction export_ = nullptr;
  GetVersionInfoFunction versionInfo_ = nullptr;
};
