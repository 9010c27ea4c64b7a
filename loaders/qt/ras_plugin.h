// The Qt image plug-in of raster files (the format key "ras"): the core's reads and writes behind
// QImageIOHandler, for Qt 5 and Qt 6 alike.
#pragma once

#include <QByteArray>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QVariant>

class RasHandler final : public QImageIOHandler {
 public:
  bool canRead() const override;
  bool read(QImage* image) override;
  bool write(const QImage& image) override;
  QVariant option(ImageOption option) const override;
  void setOption(ImageOption option, const QVariant& value) override;
  bool supportsOption(ImageOption option) const override;

  // Whether the device's next bytes are a raster file's magic number; reads nothing.
  static bool canRead(QIODevice* device);

 private:
  // The form of file written: "rle", "standard" or "compatible".
  QByteArray subType_ = "rle";
};

class RasPlugin final : public QImageIOPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "ras.json")

 public:
  Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
  QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override;
};
