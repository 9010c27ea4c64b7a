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
  bool GetReadAlpha() const noexcept { return readAlpha_; }
  void SetReadAlpha(bool readAlpha) noexcept { readAlpha_ = readAlpha; }

  // Import: read the file through and fill the report, but make no picture: no memory is taken,
  // so neither the pixel limit nor the memory budget applies.
  bool GetScanOnly() const noexcept { return scanOnly_; }
  void SetScanOnly(bool scanOnly) noexcept { scanOnly_ = scanOnly; }

  // Import: filled in by each call, the reason of a refusal included.
  const ImportReport& GetImportReport() const noexcept { return importReport_; }
  ImportReport& GetImportReport() noexcept { return importReport_; }

 private:
  Reference<XStatusIndicator> indicator_;
  Reference<XMemoryBudget> memoryBudget_;
  uint64_t maxPixels_ = kDefaultMaxPixels;
  bool readAlpha_ = false;
  bool scanOnly_ = false;
  ImportReport importReport_;
};
