#include "loaders/qt/ras_plugin.h"

#include <QIODevice>
#include <QImage>
#include <QList>
#include <QLoggingCategory>
#include <QSize>

#include <cerrno>
#include <climits>
#include <cstring>

#include "filter/raster_format.h"
#include "rasterfilter/raster.h"

namespace {

Q_LOGGING_CATEGORY(rasterLog, "rasterfilter.imageformats.ras", QtWarningMsg)

const char kFormatKey[] = "ras";
const char* const kSubTypes[] = {"rle", "standard", "compatible"};

QByteArray MagicBytes() {
  QByteArray magic;
  for (int shift = 24; shift >= 0; shift -= 8)
    magic.append(static_cast<char>((raster_format::kMagic >> shift) & 0xFF));
  return magic;
}

QImage::Format QtFormatOf(ras_pixels format) {
  switch (format) {
    case RAS_PIXELS_BITS1:
      return QImage::Format_Mono;
    case RAS_PIXELS_INDEX8:
      return QImage::Format_Indexed8;
    case RAS_PIXELS_GREY8:
      return QImage::Format_Grayscale8;
    case RAS_PIXELS_RGBA8:
      return QImage::Format_RGBA8888;
    case RAS_PIXELS_RGB8:
      break;
  }
  return QImage::Format_RGB888;
}

// The rows of a read, copied into the image as they come: a raster file's rows are laid out as
// the rows of the image's format (Mono's bits are the first pixel in the high bit, as in the file).
struct ImageRows {
  QImage image;
  size_t rowBytes = 0;
  QByteArray failure;  // why the image could not be made

  static int Begin(void* user, const ras_picture* picture) {
    auto& self = *static_cast<ImageRows*>(user);
    const QImage::Format format = QtFormatOf(picture->format);
    // The pixel limit keeps both sides far below INT_MAX.
    const QSize size(static_cast<int>(picture->width), static_cast<int>(picture->height));
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Held to the application's allocation limit (QImageReader::setAllocationLimit).
    if (!QImageIOHandler::allocateImage(size, format, &self.image)) {
      self.failure = "a " + QByteArray::number(size.width()) + " x " +
                     QByteArray::number(size.height()) +
                     " picture is above the allocation limit or memory";
      return 1;
    }
#else
    self.image = QImage(size, format);
    if (self.image.isNull()) {
      self.failure = "not enough memory for a " + QByteArray::number(size.width()) + " x " +
                     QByteArray::number(size.height()) + " picture";
      return 1;
    }
#endif
    if (picture->palette_size != 0) {
      QVector<QRgb> colours;
      for (size_t i = 0; i < picture->palette_size; ++i) {
        const uint8_t* entry = picture->palette + 3 * i;
        colours.append(qRgb(entry[0], entry[1], entry[2]));
      }
      self.image.setColorTable(colours);
    }
    self.rowBytes = picture->stride;
    return 0;
  }
  // A row's bytes fit in the image's line, which may be longer: its lines start on 32 bits.
  static int Row(void* user, uint32_t y, const uint8_t* pixels) {
    auto& self = *static_cast<ImageRows*>(user);
    std::memcpy(self.image.scanLine(static_cast<int>(y)), pixels, self.rowBytes);
    return 0;
  }

  // Indices past a colour map are black, as the import shows them: the colour table grows to
  // cover every index.
  void GiveIndicesPastMapBlack() {
    if (image.format() != QImage::Format_Indexed8) return;
    QVector<QRgb> colours = image.colorTable();
    while (colours.size() < 256) colours.append(qRgb(0, 0, 0));
    image.setColorTable(colours);
  }
};

ptrdiff_t PullFromDevice(void* user, uint8_t* data, size_t size) {
  auto* device = static_cast<QIODevice*>(user);
  const qint64 got = device->read(reinterpret_cast<char*>(data),
                                  static_cast<qint64>(size < INT_MAX ? size : INT_MAX));
  return got < 0 ? -EIO : static_cast<ptrdiff_t>(got);
}

// The picture's pixels and palette as the C API takes them, from the image itself or from a copy
// in a format that it takes.
struct PixelsToWrite {
  explicit PixelsToWrite(const QImage& given) {
    switch (given.format()) {
      case QImage::Format_Mono:
      case QImage::Format_MonoLSB:
        Take(given.convertToFormat(QImage::Format_Mono), RAS_PIXELS_BITS1);
        break;
      case QImage::Format_Indexed8:
        Take(given, RAS_PIXELS_INDEX8);
        break;
      case QImage::Format_Grayscale8:
      case QImage::Format_Grayscale16:
        Take(given.convertToFormat(QImage::Format_Grayscale8), RAS_PIXELS_GREY8);
        break;
      default:
        // Opacity, where the image has it, goes to the core without premultiplied colours.
        if (given.hasAlphaChannel())
          Take(given.convertToFormat(QImage::Format_RGBA8888), RAS_PIXELS_RGBA8);
        else
          Take(given.convertToFormat(QImage::Format_RGB888), RAS_PIXELS_RGB8);
        break;
    }
  }

  void Take(const QImage& converted, ras_pixels format) {
    pixels = converted;
    image.width = static_cast<uint32_t>(pixels.width());
    image.height = static_cast<uint32_t>(pixels.height());
    image.format = format;
    image.stride = static_cast<size_t>(pixels.bytesPerLine());
    image.pixels = pixels.constBits();
    // A 1-bit image of another palette size is black (0) and white (1), as the core takes it.
    const QVector<QRgb> colours = pixels.colorTable();
    if (format == RAS_PIXELS_INDEX8 || (format == RAS_PIXELS_BITS1 && colours.size() == 2)) {
      for (int i = 0; i < colours.size() && i < 256; ++i) {
        palette.append(static_cast<char>(qRed(colours[i])));
        palette.append(static_cast<char>(qGreen(colours[i])));
        palette.append(static_cast<char>(qBlue(colours[i])));
      }
      image.palette = reinterpret_cast<const uint8_t*>(palette.constData());
      image.palette_size = static_cast<size_t>(palette.size() / 3);
    }
  }

  QImage pixels;
  QByteArray palette;
  ras_image image{};
};

bool FormOfSubType(const QByteArray& subType, ras_form& form) {
  if (subType == "rle") {
    form = RAS_FORM_FILTER;
  } else if (subType == "standard") {
    form = RAS_FORM_STANDARD;
  } else if (subType == "compatible") {
    form = RAS_FORM_COMPATIBLE;
  } else {
    return false;
  }
  return true;
}

// What a read would make of the device's file, from its header and colour map, without reading.
struct Header {
  bool known = false;
  QSize size;
  QImage::Format format = QImage::Format_Invalid;

  explicit Header(QIODevice* device) {
    if (device == nullptr) return;
    const QByteArray head =
        device->peek(raster_format::kHeaderSize + raster_format::kMaxColorMapLength);
    const ras_row_receiver receiver{Seen, nullptr, this};
    ras_read_options options{};
    options.rows = &receiver;
    ras_picture picture{};
    ras_error error{};
    ras_read_memory(head.constData(), static_cast<size_t>(head.size()), &options, &picture, &error);
    ras_picture_free(&picture);
  }
  static int Seen(void* user, const ras_picture* picture) {
    auto& self = *static_cast<Header*>(user);
    self.known = true;
    self.size = QSize(static_cast<int>(picture->width), static_cast<int>(picture->height));
    self.format = QtFormatOf(picture->format);
    return 1;  // all that was wanted
  }
};

}  // namespace

bool RasHandler::canRead(QIODevice* device) {
  return device != nullptr && device->peek(4) == MagicBytes();
}

bool RasHandler::canRead() const {
  if (!canRead(device())) return false;
  setFormat(kFormatKey);
  return true;
}

bool RasHandler::read(QImage* image) {
  ImageRows rows;
  const ras_row_receiver receiver{ImageRows::Begin, ImageRows::Row, &rows};
  ras_read_options options{};
  options.rows = &receiver;
  ras_picture picture{};
  ras_error error{};
  const int code = ras_read_stream(PullFromDevice, device(), &options, &picture, &error);
  const uint32_t oddities = picture.oddities;
  ras_picture_free(&picture);
  if (code != RAS_OK) {
    qCWarning(rasterLog, "%s", rows.failure.isEmpty() ? error.message : rows.failure.constData());
    return false;
  }
  if ((oddities & RAS_ODDITY_INDICES_PAST_MAP) != 0) rows.GiveIndicesPastMapBlack();
  *image = rows.image;
  return true;
}

bool RasHandler::write(const QImage& image) {
  ras_write_options options{};
  if (!FormOfSubType(subType_, options.form)) {
    qCWarning(rasterLog, "no sub-type '%s': rle, standard or compatible", subType_.constData());
    return false;
  }
  if (image.isNull()) {
    qCWarning(rasterLog, "the image is empty");
    return false;
  }
  const PixelsToWrite pixels(image);
  if (pixels.pixels.isNull()) {
    qCWarning(rasterLog, "not enough memory to convert the image");
    return false;
  }
  uint8_t* bytes = nullptr;
  size_t size = 0;
  ras_error error{};
  if (ras_write_memory(&pixels.image, &options, &bytes, &size, &error) != RAS_OK) {
    qCWarning(rasterLog, "%s", error.message);
    return false;
  }
  // The file is whole before any of it goes to the device.
  const qint64 written =
      device()->write(reinterpret_cast<const char*>(bytes), static_cast<qint64>(size));
  ras_free(bytes);
  if (written != static_cast<qint64>(size)) {
    qCWarning(rasterLog, "the file could not be written: %s", qPrintable(device()->errorString()));
    return false;
  }
  return true;
}

QVariant RasHandler::option(ImageOption option) const {
  switch (option) {
    case SubType:
      return subType_;
    case SupportedSubTypes: {
      QList<QByteArray> types;
      for (const char* type : kSubTypes) types.append(type);
      return QVariant::fromValue(types);
    }
    case Size:
    case ImageFormat: {
      const Header header(device());
      if (!header.known) return {};
      if (option == Size) return header.size;
      return static_cast<int>(header.format);
    }
    default:
      return {};
  }
}

void RasHandler::setOption(ImageOption option, const QVariant& value) {
  if (option == SubType) subType_ = value.toByteArray();
}

bool RasHandler::supportsOption(ImageOption option) const {
  return option == SubType || option == SupportedSubTypes || option == Size ||
         option == ImageFormat;
}

QImageIOPlugin::Capabilities RasPlugin::capabilities(QIODevice* device,
                                                     const QByteArray& format) const {
  if (format == kFormatKey) return CanRead | CanWrite;
  if (!format.isEmpty() || device == nullptr || !device->isOpen()) return {};
  Capabilities capabilities;
  if (device->isReadable() && RasHandler::canRead(device)) capabilities |= CanRead;
  if (device->isWritable()) capabilities |= CanWrite;
  return capabilities;
}

QImageIOHandler* RasPlugin::create(QIODevice* device, const QByteArray& format) const {
  auto* handler = new RasHandler;
  handler->setDevice(device);
  handler->setFormat(format);
  return handler;
}
