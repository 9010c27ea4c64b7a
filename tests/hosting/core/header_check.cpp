// raster.h and finish.h as a C++ program sees them.
#include <rasterfilter/raster.h>

int HeaderCheckCpp() {
  ras_image image{};
  image.format = RAS_PIXELS_BITS1;
  ras_error error{};
  return ras_write_file(nullptr, &image, nullptr, &error) + RASTERFILTER_VERSION_MAJOR;
}
