// An X display of the tests' own, for readers that need one: an Xvfb server on a free display
// number, so that nothing is drawn on the screen of whoever runs the tests.
#pragma once

#include <sys/types.h>

#include <string>

class VirtualDisplay {
 public:
  // Starts Xvfb with one small 24-bit screen; throws std::runtime_error when it cannot.
  VirtualDisplay();
  // Stops the server.
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // The value for DISPLAY, ":N".
  const std::string& Name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};
