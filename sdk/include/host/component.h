// The host's component model: the host string, counted interfaces and the references that hold
// them, and the base that counts its own references.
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
