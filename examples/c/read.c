/* Reads a raster file and tells what it holds. */
#include <rasterfilter/raster.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: read FILE\n");
    return 2;
  }
  ras_picture picture;
  ras_error error;
  /* Zero means success; otherwise error.message has the reason, and the program leaves without
     freeing the picture. */
  if (ras_read_file(argv[1], NULL, &picture, &error) != 0) {
    fprintf(stderr, "read: %s: %s\n", argv[1], error.message);
    return 1;
  }
  /* Indexed by picture.format, so the order must follow the library's format values. */
  static const char* const formats[] = {"RGB", "RGBA", "grey", "palette", "1-bit"};
  printf("%s: %u x %u, depth %u, type %u, %s pixels, %zu palette entries, first byte %u\n", argv[1],
         picture.width, picture.height, picture.depth, picture.type, formats[picture.format],
         picture.palette_size, picture.pixels[0]);
  /* Comes last because the line above still reads the pixels. */
  ras_picture_free(&picture);
  return 0;
}
