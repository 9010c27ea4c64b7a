// The host's component model as far as the filters need it: the host string, counted interfaces,
// the status indicator, the memory budget, and the filter configuration item that carries them
// with the host's settings for one call.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "host/api.h"
#include "host/import_report.h"

class BitmapColor;

extern "C" {

// A host string of UTF-16 code units. Only the empty string is made by this host; it is one
// shared constant, so making and releasing it allocates nothing.
struct rtl_uString {
  int32_t refCount;
  int32_t length;
  char16_t buffer[1];
};

// Sets *text to the empty string, releasing what *text held before (it may be null).
HOST_API void rtl_uString_new(rtl_uString** text);
HOST_API void rtl_uString_release(rtl_uString* text);
}

// Base of every counted interface. Slot order: queryInterface, acquire, release.
class XInterface {
 public:
  // The object as the interface of that name, with a reference added, or null.
  virtual XInterface* queryInterface(const char* interfaceName) noexcept = 0;
  virtual void acquire() noexcept = 0;
  virtual void release() noexcept = 0;

 protected:
  ~XInterface() = default;
};

// Slot order after the base: start, end, setText, setValue.
class XStatusIndicator : public XInterface {
 public:
  static constexpr const char* kInterfaceName = "XStatusIndicator";

  virtual void start(rtl_uString* text, int32_t range) noexcept = 0;
  virtual void end() noexcept = 0;
  virtual void setText(rtl_uString* text) noexcept = 0;
  virtual void setValue(int32_t value) noexcept = 0;

 protected:
  ~XStatusIndicator() = default;
};

// A counted reference: holds one reference to its object for as long as it points to it.
template <class T>
class Reference {
 public:
  Reference() noexcept = default;
  Reference(T* object) noexcept : object_(object) {  // NOLINT: implicit, as the host's is
    if (object_) object_->acquire();
  }
  Reference(const Reference& other) noexcept : Reference(other.object_) {}
  Reference(Reference&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ~Reference() {
    if (object_) object_->release();
  }

  Reference& operator=(const Reference& other) noexcept {
    if (other.object_) other.object_->acquire();
    T* old = std::exchange(object_, other.object_);
    if (old) old->release();
    return *this;
  }
  Reference& operator=(Reference&& other) noexcept {
    if (this != &other) {
      T* old = std::exchange(object_, std::exchange(other.object_, nullptr));
      if (old) old->release();
    }
    return *this;
  }

  bool is() const noexcept { return object_ != nullptr; }
  T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  void clear() noexcept { *this = Reference(); }

 private:
  T* object_ = nullptr;
};

// Asked by an import filter before it takes memory for a picture. Slot order after the base:
// reserve.
class XMemoryBudget : public XInterface {
 public:
  static constexpr const char* kInterfaceName = "XMemoryBudget";

  // Told once, before any of it is taken, the most bytes that reading the picture will hold at
  // once. It may wait until that much memory is free. False refuses the picture: the filter then
  // takes none of it.
  virtual bool reserve(uint64_t bytes) noexcept = 0;

 protected:
  ~XMemoryBudget() = default;
};

// What the rows of an import are, told once before the first of them.
struct ImportRowFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  // A row's layout, as the host's bitmaps keep their rows: 1, pixels packed eight to a byte, the
  // first in the high bit, the bits after the last pixel clear; 4, two to a byte, the first in the
  // high nibble, the low nibble after an odd width's last pixel clear; 8, a palette index a byte;
  // 24, blue, green, red; 32, blue, green, red and opacity (255 opaque), only for depth-32 files
  // read with their fourth byte as opacity.
  uint16_t bitCount = 0;
  // Bytes of one row, without padding.
  size_t rowBytes = 0;
  // Bit counts 1, 4 and 8: `paletteCount` entries, the file's colour map or what its absence
  // stands for; indices past them are black. Valid until the import returns.
  const BitmapColor* palette = nullptr;
  uint32_t paletteCount = 0;
};

// Takes the rows of an import as they are decoded, in place of the picture: for a host that
// writes them on and need not hold the picture whole. Slot order after the base: begin,
// rowBuffer, rowDone. Any call may answer false or null to stop the import, which is then
// refused as stopped by the host.
class XImportRows : public XInterface {
 public:
  static constexpr const char* kInterfaceName = "XImportRows";

  // Once, after the header and colour map were read and the picture passed the pixel limit and
  // the memory budget, before any row is decoded.
  virtual bool begin(const ImportRowFormat& format) noexcept = 0;
  // Where row `y` is to be decoded: at least format.rowBytes bytes, the filter's to write until
  // rowDone(y).
  virtual uint8_t* rowBuffer(uint32_t y) noexcept = 0;
  // Row `y` is complete in the buffer that rowBuffer(y) gave. Rows come top to bottom; once the
  // last is done, the import reads on only to tell what follows the rows, and answers true.
  virtual bool rowDone(uint32_t y) noexcept = 0;

 protected:
  ~XImportRows() = default;
};

// An object of one counted interface that counts its references and deletes itself when the last
// one is dropped.
template <class Interface>
class CountedInterface : public Interface {
 public:
  XInterface* queryInterface(const char* interfaceName) noexcept override {
    if (std::strcmp(interfaceName, Interface::kInterfaceName) != 0 &&
        std::strcmp(interfaceName, "XInterface") != 0)
      return nullptr;
    acquire();
    return this;
  }
  void acquire() noexcept override { references_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept override {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 protected:
  virtual ~CountedInterface() = default;

 private:
  std::atomic<uint32_t> references_{0};
};

// Host programs derive their indicators from this one.
class StatusIndicatorBase : public CountedInterface<XStatusIndicator> {
 public:
  void setText(rtl_uString*) noexcept override {}
};

// Host programs derive their memory budgets from this one.
using MemoryBudgetBase = CountedInterface<XMemoryBudget>;

// And their receivers of imported rows from this one.
using ImportRowsBase = CountedInterface<XImportRows>;

// The default of FilterConfigItem::GetMaxPixels and of the picture readers' limit: 2^28 pixels, a
// picture of 16384 x 16384.
inline constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 28;

// The host's settings for one filter call, and what an import filter reports back on it.
class FilterConfigItem {
 public:
  FilterConfigItem() noexcept = default;
  explicit FilterConfigItem(Reference<XStatusIndicator> indicator) noexcept
      : indicator_(std::move(indicator)) {}

  Reference<XStatusIndicator> GetStatusIndicator() const noexcept { return indicator_; }
  void SetStatusIndicator(Reference<XStatusIndicator> indicator) noexcept {
    indicator_ = std::move(indicator);
  }

  // Import: pictures of more pixels than this are refused before any memory is taken for them.
  uint64_t GetMaxPixels() const noexcept { return maxPixels_; }
  void SetMaxPixels(uint64_t maxPixels) noexcept { maxPixels_ = maxPixels; }

  // Import: asked for the picture's memory before it is taken; empty, nobody is asked.
  Reference<XMemoryBudget> GetMemoryBudget() const noexcept { return memoryBudget_; }
  void SetMemoryBudget(Reference<XMemoryBudget> budget) noexcept {
    memoryBudget_ = std::move(budget);
  }

  // Import: the byte that 32-bit pixels carry besides their colour is the pixel's opacity, and the
  // picture gets it as its alpha mask (255 opaque). Off: it is padding, as most writers mean it.
  // Where the import finds that byte after the colour rather than before it, it is padding either
  // way, and the mask opaque.
  bool GetReadAlpha() const noexcept { return readAlpha_; }
  void SetReadAlpha(bool readAlpha) noexcept { readAlpha_ = readAlpha; }

  // Import: read the file through and fill the report, but make no picture: no memory is taken,
  // so the memory budget is not asked; the pixel limit applies as to a picture that is made, since
  // every row is still walked.
  bool GetScanOnly() const noexcept { return scanOnly_; }
  void SetScanOnly(bool scanOnly) noexcept { scanOnly_ = scanOnly; }

  // Import: the rows go to `rows` as they are decoded, and no picture is made: the memory asked
  // of the budget is then one row's, and the graphic is left as it was. Empty: the picture is
  // made whole. Scanning only takes precedence.
  Reference<XImportRows> GetImportRows() const noexcept { return importRows_; }
  void SetImportRows(Reference<XImportRows> rows) noexcept { importRows_ = std::move(rows); }

  // Import: filled in by each call, the reason of a refusal included.
  const ImportReport& GetImportReport() const noexcept { return importReport_; }
  ImportReport& GetImportReport() noexcept { return importReport_; }

 private:
  Reference<XStatusIndicator> indicator_;
  Reference<XMemoryBudget> memoryBudget_;
  Reference<XImportRows> importRows_;
  uint64_t maxPixels_ = kDefaultMaxPixels;
  bool readAlpha_ = false;
  bool scanOnly_ = false;
  ImportReport importReport_;
};
