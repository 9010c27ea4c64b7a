// Visibility of the host layer's out-of-line symbols.
//
// The host layer is a shared library of its own. Modules that link against it are built with
// hidden visibility, so every class with members defined in the library must say that those
// members live in another shared object.
#pragma once

#if defined(__GNUC__)
#define HOST_API __attribute__((visibility("default")))
#else
#define HOST_API
#endif
