# What other builds use: the CMake package, the pkg-config file and the licence; and the Debian
# packages that CPack makes of the install (cpack -G DEB in a build folder configured for the
# prefix /usr), one for each install component, as the table below says.
include(CMakePackageConfigHelpers)

install(EXPORT ${PROJECT_NAME}Targets NAMESPACE ${PROJECT_NAME}::
        DESTINATION "${RASTER_INSTALL_CMAKEDIR}" COMPONENT development)
if(RASTER_BUILD_TOOLS)
  install(EXPORT ${PROJECT_NAME}ToolsTargets NAMESPACE ${PROJECT_NAME}::
          DESTINATION "${RASTER_INSTALL_CMAKEDIR}" COMPONENT tools)
endif()
configure_package_config_file(cmake/${PROJECT_NAME}Config.cmake.in
  "${PROJECT_BINARY_DIR}/${PROJECT_NAME}Config.cmake"
  INSTALL_DESTINATION "${RASTER_INSTALL_CMAKEDIR}"
  PATH_VARS RASTER_INSTALL_MODULEDIR)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/${PROJECT_NAME}ConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/${PROJECT_NAME}Config.cmake"
              "${PROJECT_BINARY_DIR}/${PROJECT_NAME}ConfigVersion.cmake"
        DESTINATION "${RASTER_INSTALL_CMAKEDIR}" COMPONENT development)

raster_relative_path(RASTER_PKGCONFIG_TO_PREFIX "${RASTER_INSTALL_PKGCONFIGDIR}" "")
configure_file(cmake/${PROJECT_NAME}.pc.in "${PROJECT_BINARY_DIR}/${PROJECT_NAME}.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/${PROJECT_NAME}.pc"
        DESTINATION "${RASTER_INSTALL_PKGCONFIGDIR}" COMPONENT development)

# The licence of a whole install. The packages are made of components, and each holds it as
# Debian's copyright file in its own doc folder instead (raster_package below), so that this
# component is in none of them.
install(FILES LICENSE DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT licence)
set(_unpackaged_components licence)

# The packages and CPack's settings are the top-level project's alone: a project that adds this
# one as a subdirectory has its own components, and its own CPack settings, which these would
# replace.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# TEXT in lines of at most 79 characters, as a package's description has them after its space.
function(raster_wrapped variable text)
  string(ASCII 1 _semicolon)  # one character, so that the lengths stay right
  string(REPLACE ";" "${_semicolon}" _text "${text}")
  string(REPLACE " " ";" _words "${_text}")
  set(_lines)
  set(_line "")
  foreach(_word IN LISTS _words)
    string(LENGTH "${_line} ${_word}" _length)
    if(_line STREQUAL "")
      set(_line "${_word}")
    elseif(_length GREATER 79)
      list(APPEND _lines "${_line}")
      set(_line "${_word}")
    else()
      string(APPEND _line " ${_word}")
    endif()
  endforeach()
  list(APPEND _lines "${_line}")
  list(JOIN _lines "\n" _text)
  string(REPLACE "${_semicolon}" ";" _text "${_text}")
  set(${variable} "${_text}" PARENT_SCOPE)
endfunction()

# raster_package(COMPONENT NAME package SECTION section SUMMARY line DESCRIPTION text
#                [RUNTIME] [DEPENDS text] [RECOMMENDS text])
#
# The Debian package of an install component: its name, section and description; RUNTIME, that it
# runs on the runtime library's package of the same version; DEPENDS and RECOMMENDS, what it needs
# besides the libraries that dpkg-shlibdeps finds in its binaries. A component that nothing in the
# build installs (the Python package without pybind11, the programs without RASTER_BUILD_TOOLS, a
# loader whose toolkit is missing) makes no package.
set(_packaged_components)

function(raster_package component)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "RUNTIME"
                        "NAME;SECTION;SUMMARY;DESCRIPTION;DEPENDS;RECOMMENDS" "")
  get_cmake_property(_installed COMPONENTS)
  if(NOT component IN_LIST _installed)
    return()
  endif()
  string(TOUPPER "${component}" _variable)
  set(CPACK_DEBIAN_${_variable}_PACKAGE_NAME "${ARG_NAME}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${_variable}_PACKAGE_SECTION "${ARG_SECTION}" PARENT_SCOPE)
  raster_wrapped(_description "${ARG_DESCRIPTION}")
  set(CPACK_DEBIAN_${_variable}_DESCRIPTION "${ARG_SUMMARY}\n${_description}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${_variable}_PACKAGE_DEPENDS "${ARG_DEPENDS}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${_variable}_PACKAGE_RECOMMENDS "${ARG_RECOMMENDS}" PARENT_SCOPE)
  # The one package that held all of this once gives way to the packages that share it out.
  set(CPACK_DEBIAN_${_variable}_PACKAGE_CONFLICTS "${PROJECT_NAME}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${_variable}_PACKAGE_REPLACES "${PROJECT_NAME}" PARENT_SCOPE)
  if(ARG_RUNTIME)
    set(CPACK_COMPONENT_${_variable}_DEPENDS runtime PARENT_SCOPE)
  endif()
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${ARG_NAME}" RENAME copyright
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  set(_packaged_components ${_packaged_components} ${component} PARENT_SCOPE)
endfunction()

set(_runtime_package librasterfilter${PROJECT_VERSION_MAJOR})
set(_python_depends "")
if(RASTER_PYTHON)
  # The extension is built for one Python version and links none of its libraries, so that
  # nothing computes this.
  math(EXPR _next_minor "${Python_VERSION_MINOR} + 1")
  set(_python "${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}")
  set(_python_depends
      "python3 (>= ${_python}), python3 (<< ${Python_VERSION_MAJOR}.${_next_minor}), python3-pil")
endif()

# The packages, as Debian names and splits such a library's: the runtime library, its -dev
# package, the programs, the Python package, and each loader of a toolkit in a package of its own.
raster_package(runtime NAME ${_runtime_package} SECTION libs
  SUMMARY "raster image export and import filter modules and their core library"
  DESCRIPTION "The core library, librastercore, through whose C API programs write pictures as \
raster image files and read them back; the host library that filter modules run in; and the \
export and import filter modules, which the core loads from its own folder.")
raster_package(development NAME librasterfilter-dev SECTION libdevel RUNTIME
  SUMMARY "raster image export and import filter modules: development files"
  DESCRIPTION "The headers of the core library's C API and of the host interfaces that filter \
modules and their hosts compile against, the libraries to link, a CMake package and a pkg-config \
file.")
raster_package(tools NAME ${PROJECT_NAME}-tools SECTION graphics RUNTIME
  SUMMARY "write pictures as raster image files, and raster files as pictures"
  DESCRIPTION "rasterexport turns PNG, JPEG, TIFF, GIF, WebP, BMP, PNM and PAM pictures (and \
raster files) into raster image files; rasterimport turns raster files into PNG or PNM \
pictures. With their manual pages and bash completions.")
raster_package(python NAME python3-${PROJECT_NAME} SECTION python RUNTIME
  DEPENDS "${_python_depends}" RECOMMENDS python3-numpy
  SUMMARY "raster image files for Pillow, through rasterfilter's filter modules"
  DESCRIPTION "The rasterfilter Python package: Image.save writes raster image files and \
Image.open reads them through the export and import filter modules, and rasterfilter.export \
writes Pillow images and numpy arrays as the rasterexport program does.")
raster_package(gdk_pixbuf_loader NAME ${PROJECT_NAME}-gdk-pixbuf SECTION graphics RUNTIME
  SUMMARY "raster image loader for GdkPixbuf"
  DESCRIPTION "A GdkPixbuf loader that reads raster image files through the import filter \
module, for the image viewers and toolkits that load pictures through GdkPixbuf.")
raster_package(qt5_plugin NAME qt5-image-formats-plugin-${PROJECT_NAME} SECTION libs RUNTIME
  SUMMARY "raster image plug-in for Qt 5"
  DESCRIPTION "A Qt 5 image format plug-in that reads and writes raster image files through the \
filter modules, for the programs that open pictures through QImageReader.")
raster_package(qt6_plugin NAME qt6-image-formats-plugin-${PROJECT_NAME} SECTION libs RUNTIME
  SUMMARY "raster image plug-in for Qt 6"
  DESCRIPTION "A Qt 6 image format plug-in that reads and writes raster image files through the \
filter modules, for the programs that open pictures through QImageReader.")

# Every installed file is in exactly one package: a component that the table does not name would
# be in none.
get_cmake_property(_installed COMPONENTS)
foreach(_component IN LISTS _installed)
  if(NOT _component IN_LIST _packaged_components AND NOT _component IN_LIST _unpackaged_components)
    message(FATAL_ERROR "rasterfilter: files are installed in the component '${_component}', "
                        "which no Debian package holds: give each install() its COMPONENT, and "
                        "each component a line in the table of cmake/RasterPackage.cmake")
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "${RASTER_COPYRIGHT_HOLDER}")
set(CPACK_PACKAGE_CONTACT "${RASTER_COPYRIGHT_HOLDER}")
# CPack puts a summary that is not its own default before each package's description; these
# have their own.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${_packaged_components})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies on other packages' libraries come from the binaries, through dpkg-shlibdeps, which
# finds this project's own libraries in the build tree (the packages' dependencies on them are the
# table's). The host and core libraries' shlibs file, in the runtime package, tells other
# packages' builds which version of it they need (CPack would make one too, but warns of every
# module, which has no SONAME); CPack has the loader's cache renewed when it comes or goes.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${RASTER_BUILD_LIBDIR}")
configure_file(cmake/debian/shlibs.in "${PROJECT_BINARY_DIR}/debian/shlibs" @ONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/debian/shlibs")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
# The packages' libraries go in Debian's multiarch folder, /usr/lib/<triplet>/, which the build's
# folders decide: cpack refuses a build whose libraries would go elsewhere.
set(RASTER_PACKAGE_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
if(NOT CMAKE_LIBRARY_ARCHITECTURE)
  set(RASTER_PACKAGE_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
endif()
configure_file(cmake/debian/package_check.cmake.in
               "${PROJECT_BINARY_DIR}/debian/package_check.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/debian/package_check.cmake")
include(CPack)
