/* Decodes one picture with DevIL, which finds its format itself, and writes its pixels as binary
 * PPM: decode_with_devil IN OUT.ppm. Exits 1 with DevIL's error on standard error when it
 * cannot. */
#include <IL/il.h>
#include <stdio.h>
#include <stdlib.h>

static int Refuse(const char* why) {
  const ILenum error = ilGetError();
  if (error != IL_NO_ERROR)
    fprintf(stderr, "devil: %s (error 0x%04X)\n", why, (unsigned)error);
  else
    fprintf(stderr, "devil: %s\n", why);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: decode_with_devil IN OUT.ppm\n");
    return 2;
  }
  ilInit();
  ilEnable(IL_ORIGIN_SET);
  ilOriginFunc(IL_ORIGIN_UPPER_LEFT);
  ILuint image;
  ilGenImages(1, &image);
  ilBindImage(image);
  if (!ilLoadImage(argv[1])) return Refuse("the picture could not be loaded");
  const ILint width = ilGetInteger(IL_IMAGE_WIDTH), height = ilGetInteger(IL_IMAGE_HEIGHT);
  if (width <= 0 || height <= 0) return Refuse("the picture has no size");
  const size_t size = (size_t)width * (size_t)height * 3;
  unsigned char* pixels = malloc(size);
  if (pixels == NULL) return Refuse("out of memory");
  if (ilCopyPixels(0, 0, 0, (ILuint)width, (ILuint)height, 1, IL_RGB, IL_UNSIGNED_BYTE, pixels) ==
      0)
    return Refuse("the pixels could not be had as RGB");
  FILE* out = fopen(argv[2], "wb");
  if (out == NULL) return Refuse("the output could not be opened");
  fprintf(out, "P6\n%d %d\n255\n", width, height);
  fwrite(pixels, 1, size, out);
  free(pixels);
  ilDeleteImages(1, &image);
  if (fclose(out) != 0) return Refuse("the output could not be written");
  return 0;
}
