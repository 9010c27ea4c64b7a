/* Decodes one picture with FreeImage, which finds its format from the file's content, and writes
 * its pixels as binary PPM: decode_with_freeimage IN OUT.ppm. Exits 1 with FreeImage's message,
 * or ours, on standard error when it cannot. */
#include <FreeImage.h>
#include <stdio.h>

static const char* message = NULL;
static char messageText[256];

static void KeepMessage(FREE_IMAGE_FORMAT format, const char* text) {
  (void)format;
  if (message == NULL) {
    snprintf(messageText, sizeof messageText, "%s", text);
    message = messageText;
  }
}

static int Refuse(const char* why) {
  fprintf(stderr, "freeimage: %s\n", message != NULL ? message : why);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: decode_with_freeimage IN OUT.ppm\n");
    return 2;
  }
  FreeImage_SetOutputMessage(KeepMessage);
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileType(argv[1], 0);
  if (format == FIF_UNKNOWN) return Refuse("the format is not known");
  FIBITMAP* picture = FreeImage_Load(format, argv[1], 0);
  if (picture == NULL) return Refuse("the picture could not be loaded");
  FIBITMAP* rgb = FreeImage_ConvertTo24Bits(picture);
  FreeImage_Unload(picture);
  if (rgb == NULL) return Refuse("the picture could not be converted to 24 bits");
  const unsigned width = FreeImage_GetWidth(rgb), height = FreeImage_GetHeight(rgb);
  FILE* out = fopen(argv[2], "wb");
  if (out == NULL) return Refuse("the output could not be opened");
  fprintf(out, "P6\n%u %u\n255\n", width, height);
  /* FreeImage keeps the bottom row first, each pixel in its own byte order. */
  for (unsigned y = 0; y < height; ++y) {
    const BYTE* row = FreeImage_GetScanLine(rgb, (int)(height - 1 - y));
    for (unsigned x = 0; x < width; ++x) {
      const BYTE* pixel = row + 3 * x;
      const BYTE bytes[3] = {pixel[FI_RGBA_RED], pixel[FI_RGBA_GREEN], pixel[FI_RGBA_BLUE]};
      fwrite(bytes, 1, 3, out);
    }
  }
  FreeImage_Unload(rgb);
  if (fclose(out) != 0) return Refuse("the output could not be written");
  return 0;
}
