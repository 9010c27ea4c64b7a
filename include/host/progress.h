// The host's component model as far as progress reporting needs it: the host string, counted
// interfaces, the status indicator, and the filter configuration item that carries it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "host/api.h"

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

// A status indicator that counts its references and deletes itself when the last one is dropped.
// Host programs derive their indicators from it.
class StatusIndicatorBase : public XStatusIndicator {
 public:
  XInterface* queryInterface(const char* interfaceName) noexcept override {
    if (std::strcmp(interfaceName, kInterfaceName) != 0 &&
        std::strcmp(interfaceName, "XInterface") != 0)
      return nullptr;
    acquire();
    return this;
  }
  void acquire() noexcept override { references_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept override {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  void setText(rtl_uString*) noexcept override {}

 protected:
  virtual ~StatusIndicatorBase() = default;

 private:
  std::atomic<uint32_t> references_{0};
};

// The host's settings for one filter call; this host's only setting is the progress indicator.
class FilterConfigItem {
 public:
  FilterConfigItem() noexcept = default;
  explicit FilterConfigItem(Reference<XStatusIndicator> indicator) noexcept
      : indicator_(std::move(indicator)) {}

  Reference<XStatusIndicator> GetStatusIndicator() const noexcept { return indicator_; }

 private:
  Reference<XStatusIndicator> indicator_;
};
