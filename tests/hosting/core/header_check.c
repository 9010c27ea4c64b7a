/* raster.h as a C11 program sees it: every name the API gives, used once. */
#include <rasterfilter/raster.h>

int header_check_c(void);

int header_check_c(void) {
  /* One GREY8 pixel is one byte, so the literal's single character covers the 1 x 1 image. */
  ras_image image = {.width = 1, .height = 1, .format = RAS_PIXELS_GREY8, .pixels = "x"};
  ras_write_options write = {.form = RAS_FORM_COMPATIBLE, .max_pixels = 1};
  ras_read_options read = {.alpha = 1};
  ras_picture picture = {0};
  ras_error error = {0};
  uint8_t* bytes = NULL;
  size_t size = 0;
  int code = ras_write_memory(&image, &write, &bytes, &size, &error);
  /* A failed write skips the read, so picture keeps its zeros; both frees below still run,
     whatever the code. */
  if (code == RAS_OK) code = ras_read_memory(bytes, size, &read, &picture, &error);
  ras_free(bytes);
  ras_picture_free(&picture);
  return code + (ras_strerror(code)[0] != '\0') + ras_version_number() / RAS_VERSION_NUMBER +
         (ras_version()[0] == RASTERFILTER_VERSION_STRING[0]);
}
