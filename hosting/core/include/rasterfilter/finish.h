// For a C++ host that embeds the export module as the framework does, with its own OzStream over
// its own backend and a call of GraphicExport: what finishes the file as rasterexport finishes
// its files, so that readers of the format (netpbm's rasttopnm among them) read it right. The
// filter writes the size before encoding into the header's length field, which those readers take
// for the size stored; the finisher puts the stored size there, and makes the other forms.
//
//   raster_core::RasterFinisher finisher(myBackend);   // or (myBackend, RAS_FORM_COMPATIBLE)
//   OzStream stream(finisher);
//   bool written = graphicExport(stream, graphic, &config) && stream.Flush();
//   ras_error error;
//   if (!written || finisher.Finish(&error) != 0) ...;   // error.message tells why
//
// The bytes wait in a temporary file until Finish, since the header comes first and its length is
// known last; myBackend gets nothing before the file is whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/stream.h"
#include "rasterfilter/raster.h"

namespace raster_core {

class RasterFinisher final : public StreamBackend {
 public:
  // `target` must outlive the finisher. With `keepLength`, the length field stays as the filter
  // wrote it. Should the temporary file not be had, every Write fails and Finish tells why.
  explicit RasterFinisher(StreamBackend& target, ras_form form = RAS_FORM_FILTER,
                          bool keepLength = false) noexcept;
  ~RasterFinisher() override;
  RasterFinisher(const RasterFinisher&) = delete;
  RasterFinisher& operator=(const RasterFinisher&) = delete;

  int Write(const uint8_t* data, size_t size) noexcept override;
  // Once GraphicExport answered true and the stream was flushed: hands the finished file to the
  // target. RAS_OK, or the cause, with `error` (may be null) filled in as the C calls fill it.
  int Finish(ras_error* error) noexcept;

 private:
  struct Stages;
  std::unique_ptr<Stages> stages_;
  StreamBackend& target_;
  ras_form form_;
  bool keepLength_;
  int failure_ = 0;  // a RAS_ERROR_* code from the construction
};

}  // namespace raster_core
