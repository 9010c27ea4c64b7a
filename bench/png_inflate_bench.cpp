// What a PNG's rows cost to inflate, three ways, on one file:
//
//   libpng, streaming     png_read_row for every row, as the picture reader reads them (16-bit
//                         samples scaled, blue before red, the stream's checksum not computed):
//                         inflating, unfiltering and the transforms, a row at a time
//   zlib, streaming       inflate() alone over the file's image data, fed 8 KiB at a time (as
//                         libpng feeds it) into a window of 1 MiB that is written over again: the
//                         bound of any streaming reader built on zlib
//   libdeflate, whole     libdeflate_deflate_decompress of all the image data at once into a
//                         buffer of every filtered row: libdeflate has no streaming interface, so
//                         that the rows are all in memory before the first can be handed on
// None computes the stream's checksum, which the reader skips too (PNG_IGNORE_ADLER32).
//
//   png_inflate_bench FILE.png [RUNS]      the median of RUNS (default 5) of each, as a table
//
// The image data are the IDAT chunks' bytes, joined; an interlaced PNG is measured the same way.
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t BigEndian32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

struct PngFile {
  Bytes bytes;
  Bytes imageData;  // the IDAT chunks' data, joined: one zlib stream
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t filteredBytes = 0;  // the rows as the zlib stream holds them, each with its filter byte
};

PngFile Load(const char* path) {
  std::ifstream in(path, std::ios::binary);
  PngFile file;
  file.bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (file.bytes.size() < 33 || std::memcmp(file.bytes.data(), "\x89PNG\r\n\x1A\n", 8) != 0)
    throw std::runtime_error(std::string(path) + ": not a PNG file");
  const uint8_t* header = file.bytes.data() + 16;
  file.width = BigEndian32(header);
  file.height = BigEndian32(header + 4);
  static const unsigned kChannels[] = {1, 0, 3, 1, 2, 0, 4};
  const unsigned bitDepth = header[8], colourType = header[9];
  const uint64_t rowBits = uint64_t{file.width} * bitDepth * kChannels[colourType % 7];
  file.filteredBytes = ((rowBits + 7) / 8 + 1) * file.height;
  for (size_t at = 8; at + 12 <= file.bytes.size();) {
    const uint32_t length = BigEndian32(&file.bytes[at]);
    if (at + 12 + uint64_t{length} > file.bytes.size()) break;
    if (std::memcmp(&file.bytes[at + 4], "IDAT", 4) == 0)
      file.imageData.insert(file.imageData.end(), file.bytes.begin() + at + 8,
                            file.bytes.begin() + at + 8 + length);
    at += 12 + length;
  }
  return file;
}

struct Reading {
  const Bytes* bytes;
  size_t offset;
};

void ReadFromMemory(png_structp png, png_bytep data, size_t size) {
  auto* reading = static_cast<Reading*>(png_get_io_ptr(png));
  if (reading->offset + size > reading->bytes->size()) png_error(png, "truncated");
  std::memcpy(data, reading->bytes->data() + reading->offset, size);
  reading->offset += size;
}

uint64_t LibpngStreaming(const PngFile& file) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Reading reading{&file.bytes, 0};
  uint64_t sum = 0;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &reading, ReadFromMemory);
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_read_info(png, info);
    png_set_scale_16(png);
    png_set_bgr(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    std::vector<uint8_t> row(png_get_rowbytes(png, info));
    for (int pass = 0; pass < passes; ++pass)
      for (uint32_t y = 0; y < file.height; ++y) {
        png_read_row(png, row.data(), nullptr);
        sum += row[y % row.size()];
      }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return sum;
}

uint64_t ZlibStreaming(const PngFile& file) {
  z_stream stream{};
  inflateInit(&stream);
  inflateValidate(&stream, 0);
  Bytes window(size_t{1} << 20);
  uint64_t sum = 0;
  size_t offset = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    if (stream.avail_in == 0) {
      const size_t piece = std::min<size_t>(8192, file.imageData.size() - offset);
      if (piece == 0) break;
      stream.next_in = const_cast<Bytes::value_type*>(file.imageData.data() + offset);
      stream.avail_in = static_cast<uInt>(piece);
      offset += piece;
    }
    stream.next_out = window.data();
    stream.avail_out = static_cast<uInt>(window.size());
    status = inflate(&stream, Z_NO_FLUSH);
    sum += window[0];
  }
  inflateEnd(&stream);
  return sum + stream.total_out;
}

uint64_t LibdeflateWhole(const PngFile& file) {
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  Bytes rows(file.filteredBytes);
  size_t produced = 0;
  // The raw deflate data, between the zlib stream's two-byte header and its checksum.
  constexpr size_t kZlibHeader = 2, kChecksum = 4;
  const libdeflate_result result = libdeflate_deflate_decompress(
      decompressor, file.imageData.data() + kZlibHeader,
      file.imageData.size() - kZlibHeader - kChecksum, rows.data(), rows.size(), &produced);
  libdeflate_free_decompressor(decompressor);
  if (result != LIBDEFLATE_SUCCESS) throw std::runtime_error("libdeflate could not inflate it");
  return produced + rows[produced / 2];
}

double MedianMilliseconds(int runs, const std::function<uint64_t()>& work) {
  std::vector<double> times;
  volatile uint64_t sink = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    sink = sink + work();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: png_inflate_bench FILE.png [RUNS]\n");
    return 2;
  }
  try {
    const int runs = argc == 3 ? std::max(1, std::atoi(argv[2])) : 5;
    const PngFile file = Load(argv[1]);
    const double inflated = static_cast<double>(file.filteredBytes) / 1e6;
    struct Way {
      const char* name;
      std::function<uint64_t()> work;
      double heldMiB;
    };
    // libpng holds two rows and the inflater's window of 32 KiB; zlib here its window and ours.
    const double rowMiB = static_cast<double>(file.filteredBytes / file.height) / (1 << 20);
    const Way ways[] = {
        {"libpng, streaming", [&] { return LibpngStreaming(file); }, 2 * rowMiB + 1.0 / 32},
        {"zlib, streaming", [&] { return ZlibStreaming(file); }, 1.0 + 1.0 / 32},
        {"libdeflate, whole", [&] { return LibdeflateWhole(file); },
         static_cast<double>(file.filteredBytes) / (1 << 20)},
    };
    std::printf("%s: %u x %u, %.1f MB of image data inflating to %.1f MB; median of %d runs\n",
                argv[1], file.width, file.height, static_cast<double>(file.imageData.size()) / 1e6,
                inflated, runs);
    std::printf("| way | ms | MB/s inflated | time / libpng's | holds of the rows |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    double libpng = 0;
    for (const Way& way : ways) {
      const double ms = MedianMilliseconds(runs, way.work);
      if (libpng == 0) libpng = ms;
      std::printf("| %s | %.0f | %.0f | %.2f | %.1f MiB |\n", way.name, ms, inflated / ms * 1000,
                  ms / libpng, way.heldMiB);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "png_inflate_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
