/* Saves a 64 x 48 gradient, red, green, blue bytes, as a raster file: one call. */
#include <rasterfilter/raster.h>
#include <stdio.h>

int main(int argc, char** argv) {
  static uint8_t rgb[48][64][3];
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) rgb[y][x][0] = x * 4, rgb[y][x][1] = y * 5, rgb[y][x][2] = 128;
  ras_image image = {.width = 64, .height = 48, .format = RAS_PIXELS_RGB8, .pixels = rgb};
  ras_error error;
  if (ras_write_file(argc > 1 ? argv[1] : "gradient.ras", &image, NULL, &error) == 0) return 0;
  fprintf(stderr, "save: %s\n", error.message);
  return 1;
}
