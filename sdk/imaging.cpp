#include "host/imaging.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "pixel_memory.h"

namespace {

bool IsSupportedBitCount(uint16_t bitCount) {
  switch (bitCount) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      return true;
    default:
      return false;
  }
}

// Bytes of one packed row, or 0 when that does not fit in size_t together with the height.
size_t CheckedScanlineSize(uint32_t width, uint32_t height, uint16_t bitCount) {
  const uint64_t bits = static_cast<uint64_t>(width) * bitCount;  // at most 2^31 * 32
  const uint64_t rowBytes = (bits + 7) / 8;
  constexpr uint64_t kMax = std::numeric_limits<size_t>::max() / 2;
  if (height != 0 && rowBytes > kMax / height) return 0;
  return static_cast<size_t>(rowBytes);
}

}  // namespace

Bitmap::Bitmap(uint32_t width, uint32_t height, uint16_t bitCount, BitmapPalette palette) {
  Make(width, height, bitCount, std::move(palette), true);
}

Bitmap::Bitmap(uint32_t width, uint32_t height, uint16_t bitCount, BitmapPalette palette,
               Uncleared) {
  Make(width, height, bitCount, std::move(palette), false);
}

void Bitmap::Make(uint32_t width, uint32_t height, uint16_t bitCount, BitmapPalette palette,
                  bool cleared) {
  if (!IsSupportedBitCount(bitCount))
    throw std::invalid_argument("unsupported bit count " + std::to_string(bitCount));
  if (width > kMaxDimension || height > kMaxDimension)
    throw std::invalid_argument("bitmap dimensions above 2^31 - 1");
  if (bitCount > 8 && !palette.empty())
    throw std::invalid_argument("a true-colour bitmap has no palette");
  if (bitCount <= 8 && palette.size() > (size_t{1} << bitCount))
    throw std::invalid_argument("palette of " + std::to_string(palette.size()) + " entries for " +
                                std::to_string(bitCount) + " bits per pixel");
  const size_t scanlineSize = CheckedScanlineSize(width, height, bitCount);
  if (scanlineSize == 0 && width != 0) throw std::length_error("bitmap too large");

  auto buffer = std::make_shared<BitmapBuffer>();
  buffer->width = width;
  buffer->height = height;
  buffer->bitCount = bitCount;
  buffer->scanlineSize = scanlineSize;
  buffer->palette = std::move(palette);
  buffer->bits = AllocatePixels(scanlineSize * height, cleared);
  buffer_ = std::move(buffer);
}

Bitmap Bitmap::Create(uint32_t width, uint32_t height, uint16_t bitCount,
                      std::span<const BitmapColor> palette) noexcept {
  try {
    return Bitmap(width, height, bitCount, BitmapPalette(palette.begin(), palette.end()));
  } catch (const std::exception&) {
    return Bitmap();
  }
}

bool Bitmap::SetPalette(std::span<const BitmapColor> palette) noexcept {
  if (IsEmpty()) return false;
  const uint16_t bitCount = buffer_->bitCount;
  if (bitCount > 8 ? !palette.empty() : palette.size() > (size_t{1} << bitCount)) return false;
  try {
    BitmapPalette replacement(palette.begin(), palette.end());
    MakeBufferUnique();
    buffer_->palette = std::move(replacement);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

const BitmapPalette& Bitmap::GetPalette() const noexcept {
  static const BitmapPalette kNoPalette;
  return buffer_ ? buffer_->palette : kNoPalette;
}

void Bitmap::MakeBufferUnique() {
  if (buffer_.use_count() == 1) return;
  auto copy = std::make_shared<BitmapBuffer>();
  copy->width = buffer_->width;
  copy->height = buffer_->height;
  copy->bitCount = buffer_->bitCount;
  copy->scanlineSize = buffer_->scanlineSize;
  copy->palette = buffer_->palette;
  const size_t size = buffer_->scanlineSize * buffer_->height;
  copy->bits = AllocatePixels(size, false);  // every byte copied
  if (size != 0) std::memcpy(copy->bits.get(), buffer_->bits.get(), size);
  buffer_ = std::move(copy);
}

uint8_t* Bitmap::GetScanlineForWrite(uint32_t y) {
  MakeBufferUnique();
  return buffer_->bits.get() + buffer_->scanlineSize * y;
}

void Bitmap::SetPixel(uint32_t y, uint32_t x, BitmapColor color) {
  uint8_t* row = GetScanlineForWrite(y);
  switch (buffer_->bitCount) {
    case 1:
    case 2:
    case 4: {
      const unsigned bits = buffer_->bitCount;
      const unsigned perByte = 8 / bits;
      const unsigned shift = 8 - bits * (x % perByte + 1);
      const unsigned mask = ((1u << bits) - 1) << shift;
      uint8_t& byte = row[x / perByte];
      byte = static_cast<uint8_t>((byte & ~mask) | ((color.GetIndex() << shift) & mask));
      break;
    }
    case 8:
      row[x] = color.GetIndex();
      break;
    case 16: {
      const unsigned word =
          ((color.GetRed() >> 3) << 11) | ((color.GetGreen() >> 2) << 5) | (color.GetBlue() >> 3);
      row[2 * size_t{x}] = static_cast<uint8_t>(word);
      row[2 * size_t{x} + 1] = static_cast<uint8_t>(word >> 8);
      break;
    }
    default: {
      uint8_t* pixel = row + (buffer_->bitCount / 8) * size_t{x};
      pixel[0] = color.GetBlue();
      pixel[1] = color.GetGreen();
      pixel[2] = color.GetRed();
      break;
    }
  }
}

BitmapColor Bitmap::GetPixel(uint32_t y, uint32_t x) const noexcept {
  BitmapReadAccess access(buffer_);
  return access.GetPixel(static_cast<int32_t>(y), static_cast<int32_t>(x));
}

bool Bitmap::Convert(BmpConversion conversion) noexcept {
  if (IsEmpty()) return false;
  switch (conversion) {
    case BmpConversion::None:
      return true;
    case BmpConversion::N8BitColors: {
      const uint16_t bitCount = buffer_->bitCount;
      if (bitCount == 8) return true;
      if (bitCount > 8) return false;  // reducing colours is not offered here
      try {
        Bitmap converted(buffer_->width, buffer_->height, 8, buffer_->palette);
        const BitmapReadAccess source(buffer_);
        for (uint32_t y = 0; y < buffer_->height; ++y) {
          uint8_t* row = converted.buffer_->bits.get() + converted.buffer_->scanlineSize * y;
          for (uint32_t x = 0; x < buffer_->width; ++x)
            row[x] = source.GetPixel(static_cast<int32_t>(y), static_cast<int32_t>(x)).GetIndex();
        }
        *this = std::move(converted);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }
  }
  return false;
}

BitmapReadAccess* Bitmap::AcquireReadAccess() noexcept {
  if (IsEmpty()) return nullptr;
  return new (std::nothrow) BitmapReadAccess(buffer_);
}

void Bitmap::ReleaseAccess(BitmapReadAccess* access) noexcept {
  delete access;
}

BitmapReadAccess::BitmapReadAccess(std::shared_ptr<const BitmapBuffer> buffer) noexcept
    : buffer_(std::move(buffer)),
      bits_(buffer_->bits.get()),
      scanlineSize_(buffer_->scanlineSize),
      palette_(buffer_->palette.data()),
      width_(buffer_->width),
      height_(buffer_->height),
      bitCount_(buffer_->bitCount),
      paletteCount_(static_cast<uint16_t>(buffer_->palette.size())) {
  buffer_->openAccesses.fetch_add(1);
}

BitmapReadAccess::~BitmapReadAccess() {
  buffer_->openAccesses.fetch_sub(1);
}

BitmapEx::BitmapEx(Bitmap bitmap, Bitmap alpha)
    : bitmap_(std::move(bitmap)), alpha_(std::move(alpha)) {
  if (alpha_.IsEmpty()) return;
  if (alpha_.GetBitCount() != 8 || alpha_.GetWidth() != bitmap_.GetWidth() ||
      alpha_.GetHeight() != bitmap_.GetHeight())
    throw std::invalid_argument("alpha mask must be an 8-bit bitmap of the bitmap's size");
}

Bitmap BitmapEx::GetBitmap(const Color* background) const noexcept {
  if (background == nullptr || !HasAlpha() || bitmap_.GetBitCount() <= 8) return bitmap_;
  try {
    Bitmap blended(bitmap_.GetWidth(), bitmap_.GetHeight(), 24);
    for (uint32_t y = 0; y < bitmap_.GetHeight(); ++y) {
      const uint8_t* opacity = alpha_.GetScanline(y);
      for (uint32_t x = 0; x < bitmap_.GetWidth(); ++x) {
        const BitmapColor pixel = bitmap_.GetPixel(y, x);
        const unsigned a = opacity[x];
        auto mix = [a](unsigned front, unsigned back) {
          return static_cast<uint8_t>((front * a + back * (255 - a) + 127) / 255);
        };
        blended.SetPixel(y, x,
                         BitmapColor(mix(pixel.GetRed(), background->GetRed()),
                                     mix(pixel.GetGreen(), background->GetGreen()),
                                     mix(pixel.GetBlue(), background->GetBlue())));
      }
    }
    return blended;
  } catch (const std::exception&) {
    return Bitmap();
  }
}

BitmapEx Graphic::GetBitmapEx(const GraphicConversionParameters& parameters) const noexcept {
  const Size requested = parameters.GetSizePixel();
  if (requested == Size(0, 0) || requested == bitmapEx_.GetSizePixel()) return bitmapEx_;
  return BitmapEx();
}
