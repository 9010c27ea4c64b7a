/* rasterfilter's C API: pictures written as raster files and raster files read back, through the
 * export and import modules installed beside the library (lib/rasterfilter/).
 *
 *     #include <rasterfilter/raster.h>
 *
 *     ras_image image = {.width = 64, .height = 48, .format = RAS_PIXELS_RGB8, .pixels = rgb};
 *     ras_error error;
 *     if (ras_write_file("out.ras", &image, NULL, &error) != 0)
 *       fprintf(stderr, "%s\n", error.message);
 *
 * Every call answers 0 on success and otherwise the cause (a RAS_ERROR_* code), which it also puts
 * in *error, with its one-line message, when error is not NULL. Nothing is thrown and nothing
 * aborts: running out of memory is RAS_ERROR_MEMORY. A NULL options pointer, and an options struct
 * of zeros, mean the defaults of the rasterexport and rasterimport programs. The calls may run on
 * several threads at once.
 *
 * Structs are zero-initialised by their users and only grow at their end; later versions add calls
 * beside these rather than change them.
 *
 * C11 and C++; link with -lrastercore (pkg-config rasterfilter, or CMake's rasterfilter::core). */
#ifndef RASTERFILTER_RASTER_H
#define RASTERFILTER_RASTER_H

#include <stddef.h>
#include <stdint.h>

#include "rasterfilter/raster_version.h"

#if defined(__GNUC__)
#define RAS_API __attribute__((visibility("default")))
#else
#define RAS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The causes of failure; 0 is success. */
enum {
  RAS_OK = 0,
  RAS_ERROR_USAGE = 1,         /* bad arguments or options, pixels that are no picture */
  RAS_ERROR_NOT_A_PICTURE = 2, /* not a raster file; or a picture the filter does not write */
  RAS_ERROR_DAMAGED = 3,       /* a file cut short or broken */
  RAS_ERROR_TOO_LARGE = 4,     /* above max_pixels, or too large for the format */
  RAS_ERROR_MEMORY = 5,        /* memory ran out */
  RAS_ERROR_IO = 6,            /* a read or write failed: error_number says why */
  RAS_ERROR_MODULE = 7,        /* a module could not be found, loaded or used */
  RAS_ERROR_STOPPED = 8        /* the progress callback stopped the export */
};

#define RAS_MESSAGE_SIZE 256

typedef struct ras_error {
  int code;         /* a RAS_ERROR_* code; RAS_OK after success */
  int error_number; /* the errno value of a failed system call; 0 when none */
  /* One line, as the programs print it after "PROGRAM: INPUT: ", NUL-terminated (cut on a
   * character boundary when longer). */
  char message[RAS_MESSAGE_SIZE];
} ras_error;

/* The short text of a cause: "the target could not be written" and the like. */
RAS_API const char* ras_strerror(int code);

/* The library's version, "1.0.0", and as RAS_VERSION_NUMBER gives it: major * 10000 + minor * 100
 * + patch. */
RAS_API const char* ras_version(void);
RAS_API int ras_version_number(void);

/* How the pixels of a ras_image or ras_picture are laid out. */
typedef enum ras_pixels {
  RAS_PIXELS_RGB8 = 0,   /* red, green, blue: 3 bytes a pixel */
  RAS_PIXELS_RGBA8 = 1,  /* red, green, blue, opacity (255 opaque): 4 bytes */
  RAS_PIXELS_GREY8 = 2,  /* one grey byte a pixel, 0 black */
  RAS_PIXELS_INDEX8 = 3, /* one palette index a pixel */
  RAS_PIXELS_BITS1 = 4   /* one palette index a bit, eight a byte, the most significant bit
                            first; a row starts on a byte */
} ras_pixels;

/* A picture to write. */
typedef struct ras_image {
  uint32_t width;
  uint32_t height;
  ras_pixels format;
  size_t stride; /* bytes from the start of one row to the next; 0: rows packed */
  const void* pixels;
  /* INDEX8: the palette, red, green, blue triples; indices past its end are black. BITS1: two
   * entries, or none for black (0) and white (1). */
  const uint8_t* palette;
  size_t palette_size; /* entries, at most 256 */
  /* Optional, for the formats without alpha: one opacity byte a pixel (255 opaque), used only to
   * composite onto a background (ras_write_options.has_background). */
  const uint8_t* opacity;
  size_t opacity_stride; /* 0: width */
} ras_image;

/* The forms of file. */
typedef enum ras_form {
  RAS_FORM_FILTER = 0,     /* the filter's own: rows run-length encoded (type 2) */
  RAS_FORM_COMPATIBLE = 1, /* what every reader measured decodes exactly (rasterexport
                              --compatible): rows as they are, at depth 24 */
  RAS_FORM_STANDARD = 2    /* rows as they are (type 1), depth and colour map as the filter's */
} ras_form;

/* Told the filter's progress, 0 to 99 as it writes and 100 at its end; a nonzero answer stops the
 * export, which then fails with RAS_ERROR_STOPPED and leaves nothing at the target. */
typedef int (*ras_progress_fn)(void* user, int percent);

typedef struct ras_write_options {
  ras_form form;
  int keep_length;    /* the length field as the filter writes it (the size before encoding) */
  int overwrite;      /* ras_write_file: replace an existing file (it hands on its permissions) */
  int no_sync;        /* ras_write_file: do not wait for the file to reach the disk */
  int has_background; /* composite transparent pixels onto red, green, blue */
  uint8_t red, green, blue;
  uint64_t max_pixels;      /* refuse larger pictures; 0: 2^28 */
  ras_progress_fn progress; /* NULL: none */
  void* progress_user;
  const char* module; /* the export module's file; NULL: the one installed beside the library */
} ras_write_options;

/* Writes the picture as a raster file at path, whole or not at all: the file is made in the
 * target's folder and named only once complete; an existing file is replaced only with overwrite.
 * A target that is not a regular file (a pipe, /dev/null) is written to once the file is whole. */
RAS_API int ras_write_file(const char* path, const ras_image* image,
                           const ras_write_options* options, ras_error* error);
/* Writes it to the descriptor: a regular file from its offset on, anything else once the file is
 * whole. The descriptor stays open. */
RAS_API int ras_write_fd(int fd, const ras_image* image, const ras_write_options* options,
                         ras_error* error);
/* The file's bytes, in *bytes (free them with ras_free) and *size. */
RAS_API int ras_write_memory(const ras_image* image, const ras_write_options* options,
                             uint8_t** bytes, size_t* size, ras_error* error);
RAS_API void ras_free(void* pointer);

typedef struct ras_picture ras_picture;

/* Takes a read's rows as they are decoded, in place of its pixels (ras_read_options.rows): the read
 * then holds one row, and the picture it fills in has no pixels. Both are called on the reading
 * thread; a nonzero answer stops the read, which then fails with RAS_ERROR_STOPPED. */
typedef struct ras_row_receiver {
  /* Once, after the header and colour map are read and the picture passed the pixel limit, before
   * any row is decoded: the picture has its header, format, size, stride and palette, and no
   * pixels (what only the rows tell, such as length_field, oddities and padding, is filled in at
   * the read's end). */
  int (*begin)(void* user, const ras_picture* picture);
  /* Row y, top to bottom: picture.stride bytes in the picture's format, valid until it returns. */
  int (*row)(void* user, uint32_t y, const uint8_t* pixels);
  void* user;
} ras_row_receiver;

typedef struct ras_read_options {
  int alpha;           /* depth 32: the fourth byte is opacity, and the picture RGBA8 */
  uint64_t max_pixels; /* refuse larger pictures; 0: 2^28 */
  const char* module;  /* the import module's file; NULL: the one installed beside the library */
  const ras_row_receiver* rows; /* NULL: the pixels are kept whole in the picture */
  /* Every picture as RGB8 (RGBA8 with alpha at depth 32): palette, grey and 1-bit pixels as their
   * colours, indices past the palette black; the picture then has no palette. */
  int rgb;
} ras_read_options;

/* What the header's length field holds. */
enum {
  RAS_LENGTH_ZERO = 1,
  RAS_LENGTH_ENCODED_SIZE = 2, /* the bytes of image data stored, as most writers have it */
  RAS_LENGTH_DECODED_SIZE = 3, /* the size before encoding, as the filter writes it */
  RAS_LENGTH_BOTH = 4,         /* both, which are one number when rows are not encoded */
  RAS_LENGTH_NEITHER = 5
};

/* What the file did that the format does not foresee, read past (ras_picture.oddities). */
enum {
  RAS_ODDITY_INDICES_PAST_MAP = 1 << 0, /* indices without a colour map entry, read as black */
  RAS_ODDITY_BYTES_AFTER_LAST_ROW = 1 << 1,
  RAS_ODDITY_RUN_PAST_LAST_ROW = 1 << 2
};

/* Where a depth-32 file keeps the byte besides the colour (ras_picture.padding), as found from the
 * pixels before the first row is decoded: the one that is the same in every pixel looked at. */
enum {
  RAS_PADDING_NONE = 0,         /* not depth 32 */
  RAS_PADDING_FIRST = 1,        /* before the colour, the same in every pixel looked at */
  RAS_PADDING_FIRST_UNTOLD = 2, /* before the colour, as most writers put it: the pixels do not tell */
  RAS_PADDING_LAST = 3          /* after the colour, the same in every pixel looked at */
};

/* A raster file read: its header as stored, what rasterimport --info tells of it, and its pixels:
 * depth 1 as BITS1 with its two palette entries, depth 4 as INDEX8 with its colour map or the 16
 * greys, depth 8 with a colour map as INDEX8 with the map, depth 8 without one as GREY8, 24 and 32
 * as RGB8, or RGBA8 with the alpha option at 32; with the rgb option every depth as RGB8. */
struct ras_picture {
  /* The header. */
  uint32_t header_width, header_height, depth, length, type, map_type, map_length;
  uint32_t map_entries; /* entries of a colour map; 0 without one */
  int length_field;     /* a RAS_LENGTH_* value */
  uint32_t oddities;    /* RAS_ODDITY_* bits */
  uint64_t data_bytes;  /* bytes of image data that the rows took */
  int padding;          /* depth 32: a RAS_PADDING_* value; with the alpha option, a byte found
                           first is the opacity */
  /* The pixels. */
  ras_pixels format;
  uint32_t width, height;
  size_t stride; /* bytes a row; rows are packed */
  uint8_t* pixels;
  uint8_t* palette;    /* BITS1, INDEX8: red, green, blue triples */
  size_t palette_size; /* entries */
};

RAS_API int ras_read_memory(const void* bytes, size_t size, const ras_read_options* options,
                            ras_picture* picture, ras_error* error);
RAS_API int ras_read_file(const char* path, const ras_read_options* options, ras_picture* picture,
                          ras_error* error);

/* Gives up to `size` bytes of the file at `data` (ras_read_stream): answers how many, at least one
 * unless at the file's end, where it answers 0; a negative errno value when the read failed. */
typedef ptrdiff_t (*ras_pull_fn)(void* user, uint8_t* data, size_t size);
/* Reads a file whose bytes `pull` gives, on the calling thread, as a file on a pipe is read: bytes
 * are asked for only as the rows need them, and none after the last row, so that the oddity
 * RAS_ODDITY_BYTES_AFTER_LAST_ROW is never told. */
RAS_API int ras_read_stream(ras_pull_fn pull, void* pull_user, const ras_read_options* options,
                            ras_picture* picture, ras_error* error);
/* Frees what a read filled in and zeroes the struct; a zeroed struct is left as it is. */
RAS_API void ras_picture_free(ras_picture* picture);

#ifdef __cplusplus
}
#endif

#endif /* RASTERFILTER_RASTER_H */
