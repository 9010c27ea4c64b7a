# Whether the Python module (python/) is built: RASTER_BUILD_PYTHON, on by default at the top level,
# asks for it; it is built when pybind11 and Python's development files are found, for the Python
# whose packages serve it, Debian's /usr/bin/python3 (python3-pil is Pillow for that one), unless
# Python_EXECUTABLE names another. RASTER_PYTHON tells the rest of the build whether it is.
#
#   <prefix>/lib/python3/dist-packages/rasterfilter/   the package, where Debian's python3
#                                                      looks under /usr, in lib/ whichever folder
#                                                      the libraries are in; RUNPATH $ORIGIN/../../..
#                                                      (../../../<triplet> for lib/<triplet>/)
option(RASTER_BUILD_PYTHON "Build the Python module (pybind11)" ${PROJECT_IS_TOP_LEVEL})
set(RASTER_INSTALL_PYTHONDIR "lib/python3/dist-packages" CACHE STRING
    "Where the Python package is installed, relative to the prefix")
if(IS_ABSOLUTE "${RASTER_INSTALL_PYTHONDIR}")
  message(FATAL_ERROR "RASTER_INSTALL_PYTHONDIR must be relative to the prefix, so that an "
                      "install can be moved: '${RASTER_INSTALL_PYTHONDIR}'")
endif()

set(RASTER_PYTHON OFF)
if(RASTER_BUILD_PYTHON)
  if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH
        "The Python the module is built for and tested with")
  endif()
  find_package(Python 3 COMPONENTS Interpreter Development.Module)
  if(Python_FOUND)
    find_package(pybind11 2.6 CONFIG QUIET)
  endif()
  if(Python_FOUND AND pybind11_FOUND)
    set(RASTER_PYTHON ON)
  else()
    message(NOTICE "rasterfilter: the Python module is not built: pybind11 or Python's "
                   "development files were not found (apt-get install pybind11-dev python3-dev, "
                   "as scripts/setup does; or -DRASTER_BUILD_PYTHON=OFF to say so)")
  endif()
endif()

set(RASTER_PYTHON_PACKAGEDIR "${RASTER_INSTALL_PYTHONDIR}/${PROJECT_NAME}")
set(RASTER_BUILD_PYTHONDIR "${PROJECT_BINARY_DIR}/${RASTER_INSTALL_PYTHONDIR}")
raster_relative_path(RASTER_PYTHON_TO_LIB "${RASTER_PYTHON_PACKAGEDIR}" "${CMAKE_INSTALL_LIBDIR}")
raster_relative_path(RASTER_PYTHON_TO_MODULES "${RASTER_PYTHON_PACKAGEDIR}"
                     "${RASTER_INSTALL_MODULEDIR}")

# Under AddressSanitizer the extension, the gdk-pixbuf loader and the libraries they load need the
# sanitizer's runtime, which Python is built without: whatever runs them in Python loads this one
# first (LD_PRELOAD).
set(RASTER_PYTHON_PRELOAD "")
if(RASTER_SANITIZE MATCHES "address")
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=libclang_rt.asan-x86_64.so
                  OUTPUT_VARIABLE RASTER_PYTHON_PRELOAD OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
