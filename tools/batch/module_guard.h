// Calls into a loaded module that must not end the program unnoticed: a module that calls exit()
// while a worker is inside it would otherwise end the run with that status, as if every input had
// been written. Each worker has one slot.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace module_guard {

// Call once, before any other thread starts. Should the program exit while a slot is held, each
// held slot's line is printed on standard error, the temporary files are removed, and the process
// ends with `status` instead.
void Install(size_t slots, int status);

// Holds slot `slot` for the time of one call into the module; `line` says which input it was for.
// Calls of one slot may overlap on several threads (a raster file's import feeding the filter):
// the line told is that of the call on the thread that exits, or else of the last one begun.
class InModule {
 public:
  InModule(size_t slot, std::string line);
  ~InModule();
  InModule(const InModule&) = delete;
  InModule& operator=(const InModule&) = delete;

 private:
  size_t slot_;
};

// Runs each call into a module holding slot `slot`, its line "PROGRAM: INPUT: `ended`": for the
// core's requests (raster_core::ModuleCall).
std::function<void(const std::function<void()>& call)> Around(size_t slot, const std::string& input,
                                                              const char* ended);

}  // namespace module_guard
