// The Qt image plug-in as Qt programs use it, through QImageReader and QImageWriter with the build
// tree's plug-in first on the library path (and the system's, where KDE's plug-in for the format
// may lie, after it): every variant of file read to the colours the core reads, the Qt format each
// becomes, every image format written in each form and read back by the core and by netpbm, bad
// files refused without an image, and only Qt's entry points exported.
//
// Run with --beside-kimageformats, it checks instead that a folder holding both this plug-in and
// kimageformats' plug-in for the format, from Qt's plug-in folder, gives a program this one.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QLibraryInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <vector>

#include "rasterfilter/raster.h"

namespace {

// The core's colours of a file, as RGB8 rows; empty when it refuses the file.
QImage CoreColours(const QByteArray& file) {
  ras_read_options options{};
  options.rgb = 1;
  ras_picture picture{};
  ras_error error{};
  if (ras_read_memory(file.constData(), static_cast<size_t>(file.size()), &options, &picture,
                      &error) != RAS_OK)
    return {};
  QImage colours(static_cast<int>(picture.width), static_cast<int>(picture.height),
                 QImage::Format_RGB888);
  for (uint32_t y = 0; y < picture.height; ++y)
    std::memcpy(colours.scanLine(static_cast<int>(y)), picture.pixels + picture.stride * y,
                picture.stride);
  ras_picture_free(&picture);
  return colours;
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A raster file's header of the given fields, followed by `data`.
QByteArray RasBytes(uint32_t width, uint32_t height, uint32_t depth, uint32_t type,
                      const QByteArray& data) {
  QByteArray file;
  for (const uint32_t field :
       {0x59A66A95u, width, height, depth, uint32_t(data.size()), type, 0u, 0u})
    for (int shift = 24; shift >= 0; shift -= 8) file.append(char((field >> shift) & 0xFF));
  return file + data;
}

// Runs a program to its end: whether it succeeded, and its standard output.
bool Run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr) {
  QProcess process;
  process.start(program, arguments);
  const bool ran = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
                   process.exitCode() == 0;
  if (output != nullptr) *output = process.readAllStandardOutput();
  return ran;
}

}  // namespace

class PluginTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QCoreApplication::addLibraryPath(QT_PLUGIN_FOLDER);
    QVERIFY(QImageReader::supportedImageFormats().contains("ras"));
    QVERIFY(QImageWriter::supportedImageFormats().contains("ras"));
    QVERIFY(QImageReader::supportedMimeTypes().contains("image/x-raster"));
    QVERIFY(folder_.isValid());
  }

  // Every variant: each sample in each form rasterexport writes (run-length, rows as they are,
  // compatible), and the files of other writers and of every rare depth.
  void readsEveryVariant_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("format");
    const struct {
      const char* sample;
      QImage::Format format;  // as read from its run-length or standard file
    } samples[] = {{"palette-1bit.png", QImage::Format_Mono},
                   {"palette-8bit.png", QImage::Format_Indexed8},
                   {"grey.png", QImage::Format_Indexed8},
                   {"rgb.png", QImage::Format_RGB888}};
    const struct {
      const char* name;
      const char* flag;
    } forms[] = {
        {"rle", "--type=rle"}, {"standard", "--type=standard"}, {"compatible", "--compatible"}};
    for (const auto& sample : samples)
      for (const auto& form : forms) {
        const QString out = folder_.filePath(QString(form.name) + "-" + sample.sample + ".ras");
        const QString in = QString(SAMPLES) + "/" + sample.sample;
        if (!Run(RASTEREXPORT, {"-q", "-f", "--no-sync", form.flag, "-o", out, in}))
          QFAIL(qPrintable("rasterexport could not write " + out));
        const QImage::Format format =
            QString(form.name) == "compatible" ? QImage::Format_RGB888 : sample.format;
        QTest::newRow(qPrintable(QString(form.name) + " " + sample.sample)) << out << int(format);
      }
    const struct {
      const char* file;
      QImage::Format format;
    } corpus[] = {{"pnmtorast-rle-page-pbm.ras", QImage::Format_Mono},
                  {"filter-depth-1-one-entry-map", QImage::Format_Mono},
                  {"depth-4-map-encoded-odd-width", QImage::Format_Indexed8},
                  {"depth-4-no-map", QImage::Format_Indexed8},
                  {"bytes-after-last-row", QImage::Format_Grayscale8},
                  {"indices-past-map", QImage::Format_Indexed8},
                  {"filter-depth-8-run-across-rows", QImage::Format_Indexed8},
                  {"pnmtorast-standard-many-ppm.ras", QImage::Format_RGB888},
                  {"filter-depth-24-odd-width", QImage::Format_RGB888},
                  {"depth-32-padding-last-encoded", QImage::Format_RGB888},
                  {"imagemagick-depth-32.ras", QImage::Format_RGB888},
                  {"map-on-depth-24", QImage::Format_RGB888}};
    for (const auto& entry : corpus)
      QTest::newRow(entry.file) << QString(IMPORT_CORPUS) + "/" + entry.file << int(entry.format);
  }

  // By the format's key, and by its content, whatever the file's name.
  void readsEveryVariant() {
    QFETCH(QString, path);
    QFETCH(int, format);
    const QImage expected = CoreColours(ReadAll(path));
    QVERIFY(!expected.isNull());

    QImageReader byKey(path, "ras");
    QCOMPARE(byKey.size(), expected.size());
    QCOMPARE(int(byKey.imageFormat()), format);
    const QImage image = byKey.read();
    QVERIFY2(!image.isNull(), qPrintable(byKey.errorString()));
    QCOMPARE(int(image.format()), format);
    QCOMPARE(image.convertToFormat(QImage::Format_RGB888), expected);

    QImageReader byContent(path);
    byContent.setDecideFormatFromContent(true);
    QCOMPARE(byContent.format(), QByteArray("ras"));
    QCOMPARE(byContent.read().convertToFormat(QImage::Format_RGB888), expected);
  }

  // Each image format is written as the core takes it, in each form: read back by the core and by
  // netpbm, the colours are the image's.
  void writesEveryFormatInEachForm_data() {
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QByteArray>("subType");
    QTest::addColumn<uint>("depth");  // of the run-length and standard files
    QImage colour(13, 7, QImage::Format_RGB32);
    for (int y = 0; y < colour.height(); ++y)
      for (int x = 0; x < colour.width(); ++x)
        colour.setPixel(x, y, qRgb(x * 19 % 256, y * 37 % 256, (x * y * 11) % 256));
    QImage alpha = colour.convertToFormat(QImage::Format_ARGB32);
    alpha.setPixel(3, 2, qRgba(10, 20, 30, 0));
    QImage mono = colour.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
    mono.setColorTable({qRgb(200, 10, 10), qRgb(10, 10, 200)});
    const QImage indexed = colour.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
    const struct {
      const char* name;
      QImage image;
      uint depth;
    } images[] = {
        {"RGB32", colour, 24},
        {"RGB888", colour.convertToFormat(QImage::Format_RGB888), 24},
        {"ARGB32", alpha, 24},
        {"ARGB32 premultiplied", alpha.convertToFormat(QImage::Format_ARGB32_Premultiplied), 24},
        {"Mono", mono, 1},
        {"MonoLSB", mono.convertToFormat(QImage::Format_MonoLSB), 1},
        {"Indexed8", indexed, 8},
        {"Grayscale8", colour.convertToFormat(QImage::Format_Grayscale8), 8}};
    for (const auto& entry : images)
      for (const QByteArray subType : {"rle", "standard", "compatible"})
        QTest::newRow(qPrintable(QString(entry.name) + " " + subType))
            << entry.image << subType << (subType == "compatible" ? 24u : entry.depth);
  }

  void writesEveryFormatInEachForm() {
    QFETCH(QImage, image);
    QFETCH(QByteArray, subType);
    QFETCH(uint, depth);
    const QString path = folder_.filePath("written.ras");
    QFile::remove(path);
    QImageWriter writer(path, "ras");
    QVERIFY(writer.supportsOption(QImageIOHandler::SubType));
    QCOMPARE(writer.supportedSubTypes(), (QList<QByteArray>{"rle", "standard", "compatible"}));
    writer.setSubType(subType);
    QVERIFY2(writer.write(image), qPrintable(writer.errorString()));

    const QByteArray file = ReadAll(path);
    ras_picture picture{};
    ras_error error{};
    QCOMPARE(ras_read_memory(file.constData(), size_t(file.size()), nullptr, &picture, &error),
             RAS_OK);
    const uint32_t type = picture.type, fileDepth = picture.depth;
    ras_picture_free(&picture);
    QCOMPARE(type, subType == "rle" ? 2u : 1u);
    QCOMPARE(fileDepth, depth);

    // Opacity is not written: the colours are those of the image's unpremultiplied pixels.
    const QImage colours =
        image.convertToFormat(QImage::Format_ARGB32).convertToFormat(QImage::Format_RGB888);
    QCOMPARE(CoreColours(file), colours);
    QByteArray ppm;
    QVERIFY2(Run("rasttopnm", {path}, &ppm), "rasttopnm refused the file");
    QImage decoded;
    QVERIFY(decoded.loadFromData(ppm, "PPM") || decoded.loadFromData(ppm, "PBM") ||
            decoded.loadFromData(ppm, "PGM"));
    QCOMPARE(decoded.convertToFormat(QImage::Format_RGB888), colours);
  }

  // A damaged file, one of more pixels than the limit, and one of another format give no image;
  // an unknown sub-type and an empty image write nothing.
  void refusesBadFilesAndWritesNothingWhenItFails() {
    const QByteArray cut = ReadAll(QString(IMPORT_CORPUS) + "/data-ends-in-row-2");
    const QByteArray huge = RasBytes(20000, 20000, 24, 2, QByteArray(64, '\0'));
    for (const QByteArray& bytes : {cut, huge}) {
      QBuffer buffer;
      buffer.setData(bytes);
      QImageReader reader(&buffer, "ras");
      QVERIFY(reader.read().isNull());
      QCOMPARE(reader.error(), QImageReader::InvalidDataError);
    }
    QBuffer notRaster;
    notRaster.setData(QByteArray("GIF89a") + QByteArray(40, '\0'));
    notRaster.open(QIODevice::ReadOnly);
    QImageReader reader(&notRaster);
    reader.setDecideFormatFromContent(true);
    QVERIFY(reader.format() != "ras");

    QByteArray bytes;
    QBuffer target(&bytes);
    target.open(QIODevice::WriteOnly);
    QImageWriter writer(&target, "ras");
    writer.setSubType("fast");
    QVERIFY(!writer.write(QImage(4, 4, QImage::Format_RGB32)));
    QVERIFY(bytes.isEmpty());
  }

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  // The application's allocation limit holds as Qt's own readers hold it.
  void keepsTheAllocationLimit() {
    const QByteArray file = RasBytes(1200, 1000, 24, 1, QByteArray(3600000, '\x40'));
    const int limit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(1);
    QBuffer buffer;
    buffer.setData(file);
    QImageReader reader(&buffer, "ras");
    const QImage image = reader.read();
    QImageReader::setAllocationLimit(limit);
    QVERIFY(image.isNull());
    buffer.seek(0);
    QImageReader again(&buffer, "ras");
    QCOMPARE(again.read().size(), QSize(1200, 1000));
  }
#endif

  void exportsOnlyQtsEntryPoints() {
    QByteArray listing;
    QVERIFY(Run("nm", {"-D", "--defined-only", QT_PLUGIN_FILE}, &listing));
    QStringList symbols;
    for (const QByteArray& line : listing.split('\n'))
      if (!line.isEmpty()) symbols.append(QString(line.split(' ').last()));
    symbols.sort();
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QCOMPARE(symbols, (QStringList{"qt_plugin_instance", "qt_plugin_query_metadata_v2"}));
#else
    QCOMPARE(symbols, (QStringList{"qt_plugin_instance", "qt_plugin_query_metadata"}));
#endif
  }

 private:
  QTemporaryDir folder_;
};

// A folder with this plug-in and kimageformats' for the format, as a system that has both holds
// them: a run-length file, which kimageformats refuses, must be read.
class BesideKimageformats : public QObject {
  Q_OBJECT

 public:
  explicit BesideKimageformats(QString theirs) : theirs_(std::move(theirs)) {}

 private slots:
  void theFormatIsThisPlugins() {
    QVERIFY(folder_.isValid());
    QVERIFY(QDir(folder_.path()).mkdir("imageformats"));
    const QString formats = folder_.filePath("imageformats");
    QVERIFY(QFile::copy(QT_PLUGIN_FILE, formats + "/" + QFileInfo(QT_PLUGIN_FILE).fileName()));
    QVERIFY(QFile::copy(theirs_, formats + "/" + QFileInfo(theirs_).fileName()));
    QCoreApplication::setLibraryPaths({folder_.path()});

    const QString file = folder_.filePath("run-length.ras");
    QVERIFY(Run(RASTEREXPORT, {"-q", "--no-sync", "-o", file, QString(SAMPLES) + "/rgb.png"}));
    QImageReader byKey(file, "ras");
    QVERIFY2(!byKey.read().isNull(), qPrintable(byKey.errorString()));
    QImageReader bySuffix(file);
    QVERIFY2(!bySuffix.read().isNull(), qPrintable(bySuffix.errorString()));
    QVERIFY(QImageWriter::supportedImageFormats().contains("ras"));
  }

 private:
  QString theirs_;
  QTemporaryDir folder_;
};

// What ctest counts as a skipped test (SKIP_RETURN_CODE).
constexpr int kSkipped = 77;

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  QStringList arguments = application.arguments();
  const int beside = arguments.indexOf("--beside-kimageformats");
  if (beside >= 0) {
    arguments.removeAt(beside);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath);
#else
    const QString plugins = QLibraryInfo::location(QLibraryInfo::PluginsPath);
#endif
    const QString theirs = plugins + "/imageformats/kimg_ras.so";
    if (!QFile::exists(theirs)) {
      qInfo(
          "kimageformats' plug-in %s is not installed (scripts/setup installs "
          "kimageformat-plugins for Qt 5): nothing to check",
          qPrintable(theirs));
      return kSkipped;
    }
    BesideKimageformats test(theirs);
    return QTest::qExec(&test, arguments);
  }
  PluginTest test;
  return QTest::qExec(&test, arguments);
}

#include "plugin_test.moc"
