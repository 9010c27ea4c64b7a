// The filter stages in process: GraphicExport and GraphicImport on pictures of about 12
// megapixels, against a memcpy of the same pixels as the physical limit, so that every result
// reads as a ratio from one run.
//
//   rasterfilter_bench [benchmark flags]       runs the benchmarks, then prints the ratio table
//                                              (3 repetitions of at least 0.3 s by default)
//   rasterfilter_bench --encoder-path=NAME     the same, with the linked writer's encoder on the
//                                              path NAME: portable, sse2 or avx2 (default: the
//                                              fastest this processor has)
//   rasterfilter_bench --write-pictures=DIR    writes the four pictures as PNM into DIR and exits:
//                                              photo.ppm, screenshot.ppm, document.pbm, and the
//                                              palette picture as palette.ppm (its colours) and
//                                              palette.pgm (its indices as greys);
//                                              --picture-size=WxH makes them another size
//
// Benchmarks, per picture:
//   memcpy/<picture>             the bitmap's pixel bytes into a second buffer
//   export_module/<picture>      GraphicExport found with dlsym in the loaded module, as a host
//                                calls it
//   export_linked/<picture>      the same writer linked into this program
//   export_file/<picture>        the module writing to a file on /tmp
//   import_module/<picture>      GraphicImport found with dlsym in the loaded import module,
//                                reading the filter's own file (type 2) in place from memory
//   import_standard/<picture>    the same on the picture's file stored without encoding (type 1)
//   import_rows/<picture>        GraphicImport handing its rows to a receiver that keeps one row
//                                buffer, as rasterimport takes them on the way to a file
//   new_bitmap_memcpy/<picture>  a new bitmap of the picture's shape and a memcpy into it: the
//                                least that an import which makes its bitmap can do
// Every export writes into a stream whose backend drops the bytes, unless it says file. Every
// import but import_rows makes its bitmap anew, as a host's does, page faults and all.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "export/raster_writer.h"
#include "filter/raster_decoder.h"
#include "filter/raster_filter.h"
#include "filter/raster_import.h"
#include "host/input_stream.h"
#include "host/stream.h"
#include "pictures.h"

namespace {

struct Picture {
  Bitmap bitmap;
  Graphic graphic;
  uint64_t imageBytes = 0;  // image data before encoding, as the header's length field says
  uint64_t pixels = 0;
  std::vector<uint8_t> encodedFile;  // as the filter writes it
  std::vector<uint8_t> storedFile;   // the same rows stored as they are
};

bool LinkedExport(OzStream& stream, const Graphic& graphic, FilterConfigItem* configItem);

// The filter's file with its rows decoded and stored as they are, pad bytes included.
std::vector<uint8_t> StoredCopy(const std::vector<uint8_t>& encoded) {
  raster_format::Header header = raster_format::LoadHeader(encoded.data());
  const size_t dataStart = raster_format::kHeaderSize + header.mapLength;
  header.type = static_cast<uint32_t>(raster_format::Type::Standard);
  std::vector<uint8_t> stored(encoded.begin(), encoded.begin() + dataStart);
  raster_format::StoreHeader(header, stored.data());
  raster_format::RowDecoder decoder(header.depth, header.width, header.height, true);
  const auto rowLength = static_cast<size_t>(raster_format::RowLength(header.depth, header.width));
  std::vector<uint8_t> row(rowLength, 0);
  const uint8_t* next = encoded.data() + dataStart;
  const uint8_t* end = encoded.data() + encoded.size();
  while (!decoder.Finished()) {
    const uint32_t y = decoder.RowsDone();
    size_t filled = 0;
    while (decoder.RowsDone() == y) {
      const auto step = decoder.Decode(next, static_cast<size_t>(end - next), row.data() + filled,
                                       static_cast<size_t>(decoder.PixelBytesLeft()));
      next += step.consumed;
      filled += step.produced;
    }
    stored.insert(stored.end(), row.begin(), row.end());
  }
  return stored;
}

const Picture& GetPicture(PictureKind kind) {
  static std::map<PictureKind, std::unique_ptr<Picture>> pictures;
  auto& picture = pictures[kind];
  if (!picture) {
    picture = std::make_unique<Picture>();
    picture->bitmap = MakePicture(kind);
    picture->graphic = Graphic(picture->bitmap);
    const uint16_t depth = RasterWriter::DepthForBitCount(picture->bitmap.GetBitCount());
    picture->imageBytes = raster_format::ImageDataLength(depth, picture->bitmap.GetWidth(),
                                                         picture->bitmap.GetHeight());
    picture->pixels = uint64_t{picture->bitmap.GetWidth()} * picture->bitmap.GetHeight();
    MemoryBackend memory;
    {
      OzStream stream(memory);
      LinkedExport(stream, picture->graphic, nullptr);
    }
    picture->encodedFile = memory.TakeBytes();
    picture->storedFile = StoredCopy(picture->encodedFile);
  }
  return *picture;
}

// The module loaded once, as the host's filter framework loads it.
GraphicExportFunction ModuleExport() {
  static GraphicExportFunction function = [] {
    void* module = dlopen(RASTER_FILTER_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", RASTER_FILTER_MODULE, dlerror());
      std::exit(1);
    }
    return reinterpret_cast<GraphicExportFunction>(dlsym(module, kGraphicExportSymbol));
  }();
  return function;
}

// The import module loaded once, as a host loads it.
GraphicImportFunction ModuleImport() {
  static GraphicImportFunction function = [] {
    void* module = dlopen(RASTER_IMPORT_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", RASTER_IMPORT_MODULE, dlerror());
      std::exit(1);
    }
    return reinterpret_cast<GraphicImportFunction>(dlsym(module, kGraphicImportSymbol));
  }();
  return function;
}

// The encoder path of the linked writer; the module always takes the fastest.
EncoderPath linkedPath = FastestEncoderPath();

bool LinkedExport(OzStream& stream, const Graphic& graphic, FilterConfigItem* configItem) {
  RasterWriter writer;
  writer.UseEncoderPath(linkedPath);
  return writer.WriteRaster(graphic, stream, configItem);
}

void SetRates(benchmark::State& state, const Picture& picture, uint64_t bytesPerIteration) {
  state.SetBytesProcessed(static_cast<int64_t>(bytesPerIteration * state.iterations()));
  state.counters["pixels_per_second"] = benchmark::Counter(
      static_cast<double>(picture.pixels), benchmark::Counter::kIsIterationInvariantRate);
}

void Memcpy(benchmark::State& state, PictureKind kind) {
  const Picture& picture = GetPicture(kind);
  const size_t size = picture.bitmap.GetSizeBytes();
  // Touched before timing, so that page faults are not counted.
  std::vector<uint8_t> target(size, 1);
  for (auto _ : state) {
    std::memcpy(target.data(), picture.bitmap.GetScanline(0), size);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  SetRates(state, picture, size);
}

void ExportToDiscard(benchmark::State& state, PictureKind kind, GraphicExportFunction exporter) {
  const Picture& picture = GetPicture(kind);
  for (auto _ : state) {
    DiscardBackend discard;
    OzStream stream(discard);
    if (!exporter(stream, picture.graphic, nullptr) || discard.ByteCount() == 0) {
      state.SkipWithError("export failed");
      break;
    }
  }
  SetRates(state, picture, picture.imageBytes);
}

// The least an import can do: make a bitmap and copy the pixels into it.
void NewBitmapMemcpy(benchmark::State& state, PictureKind kind) {
  const Picture& picture = GetPicture(kind);
  const Bitmap& source = picture.bitmap;
  for (auto _ : state) {
    Bitmap target(source.GetWidth(), source.GetHeight(), source.GetBitCount(), source.GetPalette());
    std::memcpy(target.GetScanlineForWrite(0), source.GetScanline(0), source.GetSizeBytes());
    benchmark::DoNotOptimize(target.GetScanline(0));
    benchmark::ClobberMemory();
  }
  SetRates(state, picture, source.GetSizeBytes());
}

void ImportFromMemory(benchmark::State& state, PictureKind kind, bool stored) {
  const Picture& picture = GetPicture(kind);
  const std::vector<uint8_t>& file = stored ? picture.storedFile : picture.encodedFile;
  for (auto _ : state) {
    MemorySource memory(file);
    IzStream stream(memory);
    Graphic graphic;
    if (!ModuleImport()(stream, graphic, nullptr)) {
      state.SkipWithError("import failed");
      break;
    }
    benchmark::DoNotOptimize(graphic);
  }
  SetRates(state, picture, picture.imageBytes);
}

// Takes every row into one buffer, which is all that a host writing the rows on needs.
class OneRowBuffer final : public ImportRowsBase {
 public:
  bool begin(const ImportRowFormat& format) noexcept override {
    row_.resize(format.rowBytes);
    return true;
  }
  uint8_t* rowBuffer(uint32_t) noexcept override { return row_.data(); }
  bool rowDone(uint32_t) noexcept override {
    benchmark::DoNotOptimize(row_.data());
    return true;
  }

 private:
  std::vector<uint8_t> row_;
};

void ImportRows(benchmark::State& state, PictureKind kind) {
  const Picture& picture = GetPicture(kind);
  Reference<OneRowBuffer> rows(new OneRowBuffer);
  for (auto _ : state) {
    MemorySource memory(picture.encodedFile);
    IzStream stream(memory);
    Graphic graphic;
    FilterConfigItem config;
    config.SetImportRows(Reference<XImportRows>(rows.get()));
    if (!ModuleImport()(stream, graphic, &config)) {
      state.SkipWithError("import failed");
      break;
    }
  }
  SetRates(state, picture, picture.imageBytes);
}

void ExportToFile(benchmark::State& state, PictureKind kind) {
  const Picture& picture = GetPicture(kind);
  char path[] = "/tmp/rasterfilter_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("cannot make a file on /tmp");
    return;
  }
  unlink(path);
  for (auto _ : state) {
    state.PauseTiming();
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
      state.SkipWithError("cannot truncate the file");
      break;
    }
    state.ResumeTiming();
    FileDescriptorBackend file(fd);
    OzStream stream(file);
    if (!ModuleExport()(stream, picture.graphic, nullptr) || !stream.Flush()) {
      state.SkipWithError("export failed");
      break;
    }
  }
  close(fd);
  SetRates(state, picture, picture.imageBytes);
}

// The console output, followed by each export's throughput as a fraction of its picture's memcpy.
// Each benchmark's best repetition counts: on a shared machine the slower ones measure the
// neighbours.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      double& best = rates_[run.run_name.function_name];
      best = std::max(best, rate->second.value);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\nThroughput per byte of image data as a fraction of memcpy of the same pixels "
        "(best repetitions; export_linked on the %s encoder path)\n",
        EncoderPathName(linkedPath));
    std::printf("%-12s %12s %14s %14s %12s %18s %14s %16s %12s\n", "picture", "memcpy MB/s",
                "export_module", "export_linked", "export_file", "new_bitmap_memcpy",
                "import_module", "import_standard", "import_rows");
    for (PictureKind kind : kPictureKinds) {
      const std::string name = PictureName(kind);
      const auto limit = rates_.find("memcpy/" + name);
      if (limit == rates_.end()) continue;
      std::printf("%-12s %12.0f", name.c_str(), limit->second / 1e6);
      for (const char* variant :
           {"export_module/", "export_linked/", "export_file/", "new_bitmap_memcpy/",
            "import_module/", "import_standard/", "import_rows/"}) {
        const auto rate = rates_.find(variant + name);
        const std::string_view label(variant);
        const int width = static_cast<int>(label.size());
        if (rate == rates_.end())
          std::printf(" %*s", width, "-");
        else
          std::printf(" %*.4f", width, rate->second / limit->second);
      }
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, double> rates_;
};

void RegisterAll() {
  for (PictureKind kind : kPictureKinds) {
    const std::string name = PictureName(kind);
    benchmark::RegisterBenchmark(("memcpy/" + name).c_str(), Memcpy, kind)->UseRealTime();
    benchmark::RegisterBenchmark(("export_module/" + name).c_str(), [kind](
                                                                        benchmark::State& state) {
      ExportToDiscard(state, kind, ModuleExport());
    })->UseRealTime();
    benchmark::RegisterBenchmark(("export_linked/" + name).c_str(), ExportToDiscard, kind,
                                 &LinkedExport)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("export_file/" + name).c_str(), ExportToFile, kind)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("new_bitmap_memcpy/" + name).c_str(), NewBitmapMemcpy, kind)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("import_module/" + name).c_str(), ImportFromMemory, kind, false)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("import_standard/" + name).c_str(), ImportFromMemory, kind, true)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("import_rows/" + name).c_str(), ImportRows, kind)->UseRealTime();
  }
}

// The same indices with 256 greys for a palette: the one 8-bit picture that PNM can hold.
Bitmap WithGreyPalette(const Bitmap& bitmap) {
  BitmapPalette greys;
  for (unsigned i = 0; i < 256; ++i) {
    const auto level = static_cast<uint8_t>(i);
    greys.emplace_back(level, level, level);
  }
  Bitmap grey(bitmap.GetWidth(), bitmap.GetHeight(), 8, greys);
  std::memcpy(grey.GetScanlineForWrite(0), bitmap.GetScanline(0), bitmap.GetSizeBytes());
  return grey;
}

int WritePictures(const std::string& directory, uint32_t width, uint32_t height) {
  try {
    auto write = [&](const Bitmap& bitmap, const std::string& name) {
      const std::string path = directory + "/" + name;
      WritePnm(bitmap, path);
      std::printf("%s\n", path.c_str());
    };
    for (PictureKind kind : kPictureKinds) {
      const Bitmap bitmap = MakePicture(kind, width, height);
      const std::string name = PictureName(kind);
      write(bitmap, name + (bitmap.GetBitCount() == 1 ? ".pbm" : ".ppm"));
      if (bitmap.GetBitCount() == 8) write(WithGreyPalette(bitmap), name + ".pgm");
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "rasterfilter_bench: %s\n", error.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kWritePictures = "--write-pictures=";
  constexpr std::string_view kPictureSize = "--picture-size=";
  constexpr std::string_view kEncoderPath = "--encoder-path=";
  std::string pictureDirectory;
  uint32_t width = kBenchWidth, height = kBenchHeight;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.substr(0, kWritePictures.size()) == kWritePictures) {
      pictureDirectory = argument.substr(kWritePictures.size());
    } else if (argument.substr(0, kPictureSize.size()) == kPictureSize) {
      unsigned w = 0, h = 0;
      if (std::sscanf(argv[i] + kPictureSize.size(), "%ux%u", &w, &h) != 2 || w < 16 || h < 16 ||
          w > 20000 || h > 20000 || w % 2 != 0) {
        std::fprintf(stderr,
                     "rasterfilter_bench: --picture-size takes WxH, an even width and "
                     "both from 16 to 20000\n");
        return 2;
      }
      width = w;
      height = h;
    } else if (argument.substr(0, kEncoderPath.size()) == kEncoderPath) {
      const std::string_view name = argument.substr(kEncoderPath.size());
      bool known = false;
      for (EncoderPath path : kEncoderPaths) {
        if (name != EncoderPathName(path)) continue;
        known = true;
        if (!EncoderPathAvailable(path)) {
          std::fprintf(stderr, "rasterfilter_bench: this processor has no %s path\n",
                       EncoderPathName(path));
          return 2;
        }
        linkedPath = path;
      }
      if (!known) {
        std::fprintf(stderr, "rasterfilter_bench: --encoder-path takes portable, sse2 or avx2\n");
        return 2;
      }
    }
  }
  if (!pictureDirectory.empty()) return WritePictures(pictureDirectory, width, height);

  // Defaults that the command line can override: later flags win. The encoder path is ours.
  std::vector<char*> arguments(argv, argv + argc);
  std::erase_if(arguments, [&](const char* argument) {
    return std::string_view(argument).substr(0, kEncoderPath.size()) == kEncoderPath;
  });
  char repetitions[] = "--benchmark_repetitions=3";
  char minTime[] = "--benchmark_min_time=0.3";
  arguments.insert(arguments.begin() + 1, {repetitions, minTime});
  argc = static_cast<int>(arguments.size());
  argv = arguments.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterAll();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
