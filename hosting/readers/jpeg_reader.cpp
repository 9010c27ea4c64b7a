// JPEG through libjpeg(-turbo). As with PNG, errors leave the library's C frames by longjmp, so
// libjpeg is called only from small functions that set the jump point and hold no C++ objects.
#include <cstddef>
#include <cstdio>
// clang-format off: jpeglib.h needs size_t and FILE declared first
#include <jerror.h>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <memory>
#include <string>
#include <vector>

#include "readers/jpeg_reader.h"
#include "readers/reader_support.h"

namespace {

struct JpegSession {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  jpeg_source_mgr input{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump{};
  PictureSource* source = nullptr;
  const ReadOptions* options = nullptr;  // for the rows read
  std::unique_ptr<uint8_t[]> buffer;
  // Set once the picture's data has begun: from then on the end of the file stands for an end
  // marker, and whether any data was missing shows in what the decoder does next.
  bool endMayBeMissing = false;
  // Set when the file ended without an end marker and one was put in its place.
  bool endWasMissing = false;
  char message[JMSG_LENGTH_MAX + 40] = "corrupt JPEG picture";
};

constexpr size_t kInputBufferSize = 64 * 1024;

JpegSession& SessionOf(j_common_ptr info) {
  return *static_cast<JpegSession*>(info->client_data);
}

void Fail(j_common_ptr info) {
  JpegSession& session = SessionOf(info);
  // Past the file's end, any complaint means the decoder wanted data the file did not have.
  if (session.endWasMissing) {
    std::snprintf(session.message, sizeof session.message, "truncated JPEG picture");
    std::longjmp(session.jump, 1);
  }
  char text[JMSG_LENGTH_MAX];
  info->err->format_message(info, text);
  std::snprintf(session.message, sizeof session.message, "corrupt JPEG picture: %s", text);
  std::longjmp(session.jump, 1);
}

// Warnings mean damaged data (the decoder would fill in grey) and are taken as errors, except
// stray bytes between segments, which lose nothing.
void OnMessage(j_common_ptr info, int level) {
  if (level >= 0) return;  // trace messages
  if (info->err->msg_code == JWRN_EXTRANEOUS_DATA) return;
  Fail(info);
}

// Rows read: of every pass that libjpeg tells of, each counting as the picture's height, since a
// picture of several scans reads them all into its coefficients before the first row comes out.
void OnProgress(j_common_ptr info) {
  JpegSession& session = SessionOf(info);
  const jpeg_progress_mgr& progress = session.progress;
  if (progress.pass_limit <= 0 || progress.total_passes <= 0) return;
  const uint64_t height = session.info.image_height;
  const auto passes = static_cast<uint64_t>(progress.total_passes);
  const auto completed =
      std::min<uint64_t>(static_cast<uint64_t>(progress.completed_passes), passes);
  const uint64_t inPass = height * static_cast<uint64_t>(std::max(progress.pass_counter, 0L)) /
                          static_cast<uint64_t>(progress.pass_limit);
  // Nothing may be thrown through libjpeg's frames.
  try {
    ReportRowsRead(*session.options, std::min(completed * height + inPass, passes * height),
                   passes * height);
  } catch (...) {
  }
}

void InitSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr info) {
  JpegSession& session = SessionOf(reinterpret_cast<j_common_ptr>(info));
  const size_t got = session.source->ReadSome(session.buffer.get(), kInputBufferSize);
  if (got == 0 && session.endMayBeMissing && session.source->ReadError() == 0) {
    // As djpeg does: an end marker in place of the missing rest. The entropy decoder reads ahead
    // of what it needs, so ending here is no damage in itself; data it then lacks is.
    static const uint8_t kEndMarker[2] = {0xFF, JPEG_EOI};
    session.endWasMissing = true;
    session.input.next_input_byte = kEndMarker;
    session.input.bytes_in_buffer = sizeof kEndMarker;
    return TRUE;
  }
  if (got == 0) {
    {
      // Gone before the jump, which runs no destructors.
      const std::string why = ShortReadMessage(*session.source, "JPEG");
      std::snprintf(session.message, sizeof session.message, "%s", why.c_str());
    }
    std::longjmp(session.jump, 1);
  }
  session.input.next_input_byte = session.buffer.get();
  session.input.bytes_in_buffer = got;
  return TRUE;
}

void SkipInput(j_decompress_ptr info, long count) {
  JpegSession& session = SessionOf(reinterpret_cast<j_common_ptr>(info));
  while (count > 0) {
    if (session.input.bytes_in_buffer == 0) FillInput(info);
    const size_t step = static_cast<size_t>(count) < session.input.bytes_in_buffer
                            ? static_cast<size_t>(count)
                            : session.input.bytes_in_buffer;
    session.input.next_input_byte += step;
    session.input.bytes_in_buffer -= step;
    count -= static_cast<long>(step);
  }
}

void TermSource(j_decompress_ptr) {}

bool Create(JpegSession& session) {
  if (setjmp(session.jump)) return false;
  jpeg_create_decompress(&session.info);
  return true;
}

bool ReadHeader(JpegSession& session) {
  if (setjmp(session.jump)) return false;
  jpeg_read_header(&session.info, TRUE);
  return true;
}

// Colour comes out blue-green-red, as Bitmap keeps it; CMYK and YCCK come out as CMYK, which
// ConvertCmykRow turns into colour. Settles the output's size and layout.
bool ChooseOutput(JpegSession& session) {
  if (setjmp(session.jump)) return false;
  switch (session.info.jpeg_color_space) {
    case JCS_GRAYSCALE:
      session.info.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      session.info.out_color_space = JCS_CMYK;
      break;
    default:
      session.info.out_color_space = JCS_EXT_BGR;
      break;
  }
  jpeg_calc_output_dimensions(&session.info);
  return true;
}

bool StartDecompress(JpegSession& session) {
  if (setjmp(session.jump)) return false;
  jpeg_start_decompress(&session.info);
  return true;
}

// A picture of several scans (progressive, or sequential with the components in scans of their
// own) is decoded into a coefficient image of the whole picture before its first row comes out.
bool HasSeveralScans(const jpeg_decompress_struct& info) {
  return info.progressive_mode || info.buffered_image || info.comps_in_scan < info.num_components;
}

// What libjpeg takes for a picture, from the sizes that jpeg_read_header and
// jpeg_calc_output_dimensions settle. A picture of several scans (progressive, or sequential with
// the components in scans of their own) is decoded into a coefficient image of the whole picture,
// 64 coefficients of 2 bytes for every block of every component, padded to whole MCUs; otherwise
// one MCU of blocks is enough. Beyond that come rows: each component's sample rows for one MCU
// row, with context rows around them (ten block rows at most), the upsampler's rows of output
// width, and the colour converter's; and tables and bookkeeping, well within a fixed allowance.
uint64_t LibjpegMemory(const jpeg_decompress_struct& info) {
  constexpr uint64_t kBlockBytes = DCTSIZE2 * sizeof(JCOEF);
  constexpr uint64_t kContextBlockRows = 10;
  constexpr uint64_t kTablesAndBookkeeping = 256 * 1024;
  const bool wholeImage = HasSeveralScans(info);
  const auto roundUp = [](uint64_t value, uint64_t step) {
    return (value + step - 1) / step * step;
  };
  MemoryNeed need;
  if (!wholeImage) need.Add(D_MAX_BLOCKS_IN_MCU, kBlockBytes);
  const uint64_t outputRow = uint64_t{info.output_width} + 2 * DCTSIZE;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& component = info.comp_info[c];
    const uint64_t blocksWide = roundUp(component.width_in_blocks, component.h_samp_factor);
    if (wholeImage)
      need.Add(blocksWide * roundUp(component.height_in_blocks, component.v_samp_factor),
               kBlockBytes);
    need.Add(blocksWide * DCTSIZE * DCTSIZE, kContextBlockRows * component.v_samp_factor);
    need.Add(outputRow, info.max_v_samp_factor);
  }
  need.Add(outputRow * info.out_color_components, info.max_v_samp_factor);
  return need.Add(kTablesAndBookkeeping).Bytes();
}

bool ReadScanline(JpegSession& session, uint8_t* row) {
  if (setjmp(session.jump)) return false;
  JSAMPROW rows[1] = {row};
  // Only a suspending source gives no line, and this one never suspends.
  return jpeg_read_scanlines(&session.info, rows, 1) == 1;
}

bool FinishDecompress(JpegSession& session) {
  if (setjmp(session.jump)) return false;
  jpeg_finish_decompress(&session.info);
  return true;
}

class JpegReader final : public PictureRows {
 public:
  JpegReader(PictureSource& source, const ReadOptions& options)
      : source_(source), options_(options) {
    session_.source = &source;
    session_.buffer.reset(new uint8_t[kInputBufferSize]);
    session_.info.err = jpeg_std_error(&session_.errors);
    session_.errors.error_exit = Fail;
    session_.errors.emit_message = OnMessage;
    session_.info.client_data = &session_;
    if (!Create(session_)) throw PictureError("out of memory for the JPEG reader");
    session_.input.init_source = InitSource;
    session_.input.fill_input_buffer = FillInput;
    session_.input.skip_input_data = SkipInput;
    session_.input.resync_to_restart = jpeg_resync_to_restart;
    session_.input.term_source = TermSource;
    session_.info.src = &session_.input;
  }
  ~JpegReader() override { jpeg_destroy_decompress(&session_.info); }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  Graphic Read() {
    Check(ReadHeader(session_));
    // Before the decoder takes any memory for the picture.
    CheckPictureSize(session_.info.image_width, session_.info.image_height, options_);
    Check(ChooseOutput(session_));

    const jpeg_decompress_struct& info = session_.info;
    const bool grey = info.out_color_space == JCS_GRAYSCALE;
    cmyk_ = info.out_color_space == JCS_CMYK;
    const uint16_t bitCount = grey ? 8 : 24;
    BitmapPalette palette = grey ? GreyPalette() : BitmapPalette{};
    const uint64_t scanline = Bitmap::ScanlineSizeOf(info.output_width, bitCount);
    // A picture of several scans is read whole into the decoder's coefficients before its first
    // row comes out: its rows gain nothing from streaming.
    const bool streamed =
        !HasSeveralScans(info) && StreamsAsAsked(options_, bitCount, palette.size());
    const uint32_t window = WindowRows(options_, scanline, info.output_height);
    ReserveMemory(options_,
                  MemoryNeed()
                      .Add(streamed ? WindowBytes(scanline, window) : scanline * info.output_height)
                      .Add(cmyk_ ? 4 : 0, info.output_width)
                      .Add(LibjpegMemory(info))
                      .Bytes());
    if (streamed) {
      Start();
      return Streamed(source_, info.output_width, info.output_height, bitCount, std::move(palette),
                      window);
    }
    // Made before the decoder takes its memory, which a kept block of pixel memory would
    // otherwise be held beside; every row is then written whole.
    Bitmap bitmap(info.output_width, info.output_height, bitCount, std::move(palette),
                  Bitmap::Uncleared());
    const PagesInAdvance pages(bitmap);
    Start();
    DecodeWhole(bitmap, window);
    return Graphic(std::move(bitmap));
  }

 private:
  void Check(bool ok) const {
    if (!ok) throw PictureError(session_.message);
  }

  void Start() {
    session_.endMayBeMissing = true;
    if (options_.rowsRead) {
      session_.options = &options_;
      session_.progress.progress_monitor = OnProgress;
      session_.info.progress = &session_.progress;
    }
    Check(StartDecompress(session_));
    cmykRow_.resize(cmyk_ ? size_t{4} * session_.info.output_width : 0);
  }

  // After the last row the decoder is finished, and a file cut short after it told.
  void DecodeRows(uint32_t first, uint32_t count, uint8_t* rows, size_t stride) override {
    const jpeg_decompress_struct& info = session_.info;
    for (uint32_t r = 0; r < count; ++r) {
      uint8_t* row = rows + stride * r;
      if (!cmyk_) {
        Check(ReadScanline(session_, row));
        continue;
      }
      Check(ReadScanline(session_, cmykRow_.data()));
      ConvertCmykRow(cmykRow_.data(), row, info.output_width, info.saw_Adobe_marker);
    }
    if (first + count < info.output_height) return;
    ReportRowsRead(options_, info.output_height, info.output_height);
    // Before the decoder lets go of its record of what arrived.
    const bool whole = EveryCoefficientArrived();
    Check(FinishDecompress(session_));
    if (session_.endWasMissing) {
      if (!whole) throw PictureError("truncated JPEG picture");
      ReportNotice(options_, "JPEG picture without its end marker");
    }
  }

  // A progressive picture cut between two scans decodes without a complaint, only coarser: it is
  // whole when every coefficient of every component came to its last bit.
  bool EveryCoefficientArrived() const {
    const jpeg_decompress_struct& info = session_.info;
    if (!info.progressive_mode || info.coef_bits == nullptr) return true;
    for (int component = 0; component < info.num_components; ++component)
      for (int k = 0; k < DCTSIZE2; ++k)
        if (info.coef_bits[component][k] != 0) return false;
    return true;
  }

  PictureSource& source_;
  const ReadOptions options_;
  JpegSession session_;
  bool cmyk_ = false;
  PixelVector<uint8_t> cmykRow_;
};

}  // namespace

Graphic ReadJpeg(PictureSource& source, const ReadOptions& options) {
  return std::make_shared<JpegReader>(source, options)->Read();
}
