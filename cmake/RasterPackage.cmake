# What other builds use: the CMake package, the pkg-config file and the licence; and the Debian
# package that CPack makes of the whole install (cpack -G DEB in the build folder).
include(CMakePackageConfigHelpers)

install(EXPORT ${PROJECT_NAME}Targets NAMESPACE ${PROJECT_NAME}::
        DESTINATION "${RASTER_INSTALL_CMAKEDIR}")
configure_package_config_file(cmake/${PROJECT_NAME}Config.cmake.in
  "${PROJECT_BINARY_DIR}/${PROJECT_NAME}Config.cmake"
  INSTALL_DESTINATION "${RASTER_INSTALL_CMAKEDIR}"
  PATH_VARS RASTER_INSTALL_MODULEDIR)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/${PROJECT_NAME}ConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/${PROJECT_NAME}Config.cmake"
              "${PROJECT_BINARY_DIR}/${PROJECT_NAME}ConfigVersion.cmake"
        DESTINATION "${RASTER_INSTALL_CMAKEDIR}")

raster_relative_path(RASTER_PKGCONFIG_TO_PREFIX "${RASTER_INSTALL_PKGCONFIGDIR}" "")
configure_file(cmake/${PROJECT_NAME}.pc.in "${PROJECT_BINARY_DIR}/${PROJECT_NAME}.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/${PROJECT_NAME}.pc"
        DESTINATION "${RASTER_INSTALL_PKGCONFIGDIR}")

install(FILES LICENSE DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# CPack's settings would replace those of a project that adds this one as a subdirectory.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "${RASTER_COPYRIGHT_HOLDER}")
set(CPACK_PACKAGE_CONTACT "${RASTER_COPYRIGHT_HOLDER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "A graphic export filter module that host programs load at run time to save pictures as \
raster image files, and an import filter module that reads them back; the host library they run \
in; the rasterexport program that turns PNG, JPEG, TIFF, GIF, WebP, BMP, PNM and PAM pictures \
(and raster files) into raster files, and the rasterimport program that turns raster files into \
PNG or PNM pictures; and what hosts need to build against them: headers, a CMake package and a \
pkg-config file.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# Dependencies come from the binaries, through dpkg-shlibdeps. The host library is the package's
# own: its shlibs file tells other packages' builds which version of the package they need (CPack
# would make one too, but warns of every module, which has no SONAME), and CPack has the loader's
# cache renewed when it comes or goes.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Python package's extension is built for one Python version and links none of its libraries,
# so nothing computes that; it is of use only with Pillow.
if(RASTER_PYTHON)
  math(EXPR _next_minor "${Python_VERSION_MINOR} + 1")
  set(_python "${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}")
  set(_next_python "${Python_VERSION_MAJOR}.${_next_minor}")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
      "python3 (>= ${_python}), python3 (<< ${_next_python}), python3-pil")
endif()
configure_file(cmake/debian/shlibs.in "${PROJECT_BINARY_DIR}/debian/shlibs" @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/debian/shlibs")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
include(CPack)
