# Where things go, and the two kinds of shipped target: filter modules and programs.
#
# The build tree is laid out as the install is, so that what runs from the build tree finds its
# libraries and modules the way an installed copy does, through $ORIGIN paths only:
#
#   <prefix>/bin/                   programs                  RUNPATH $ORIGIN/../lib
#   <prefix>/lib/                   the host and core libraries  RUNPATH $ORIGIN
#   <prefix>/lib/rasterfilter/      filter modules            RUNPATH $ORIGIN/..
#   <prefix>/include/rasterfilter/  the public headers (include/ in the source tree)
#
# lib/ is GNUInstallDirs' CMAKE_INSTALL_LIBDIR: lib/ under any prefix but a system one, and on
# Debian lib/<multiarch triplet>/ (lib/x86_64-linux-gnu/) for the prefix /usr, as the Debian
# packages are built; every RUNPATH above is computed from the folders, whichever they are.

include(GNUInstallDirs)

foreach(_dir BINDIR LIBDIR INCLUDEDIR DATADIR MANDIR DOCDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    message(FATAL_ERROR "CMAKE_INSTALL_${_dir} must be relative to the prefix, so that an "
                        "install can be moved: '${CMAKE_INSTALL_${_dir}}'")
  endif()
endforeach()

set(RASTER_INSTALL_MODULEDIR "${CMAKE_INSTALL_LIBDIR}/${PROJECT_NAME}")
set(RASTER_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/${PROJECT_NAME}")
set(RASTER_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/${PROJECT_NAME}")
set(RASTER_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(RASTER_INSTALL_COMPLETIONDIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")

# The folders that an install makes are rwxr-xr-x, whatever the umask of whoever installs: the
# module folder, which the programs load code from, among them. (The package's own folders take
# the same through CPack's setting.)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The relative path from one install folder to another, "." for the same one.
function(raster_relative_path variable from to)
  file(RELATIVE_PATH _path "/${from}" "/${to}")
  string(REGEX REPLACE "/$" "" _path "${_path}")
  if(_path STREQUAL "")
    set(_path ".")
  endif()
  set(${variable} "${_path}" PARENT_SCOPE)
endfunction()

raster_relative_path(RASTER_BIN_TO_LIB "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_LIBDIR}")
raster_relative_path(RASTER_BIN_TO_MODULES "${CMAKE_INSTALL_BINDIR}" "${RASTER_INSTALL_MODULEDIR}")
raster_relative_path(RASTER_MODULES_TO_LIB "${RASTER_INSTALL_MODULEDIR}" "${CMAKE_INSTALL_LIBDIR}")

# Every binary of the build is linked with its final RUNPATH: nothing is rewritten at install,
# and no entry is ever empty (an empty entry is the current folder to the loader). Targets that
# are not installed, such as tests, set an absolute one into the build tree.
set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
set(CMAKE_INSTALL_RPATH "")

set(RASTER_BUILD_BINDIR "${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_BINDIR}")
set(RASTER_BUILD_LIBDIR "${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR}")
set(RASTER_BUILD_MODULEDIR "${PROJECT_BINARY_DIR}/${RASTER_INSTALL_MODULEDIR}")
set(RASTER_BUILD_MANDIR "${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_MANDIR}")

# Every binary that is installed, for the checks of the built and the installed files.
set_property(GLOBAL PROPERTY RASTER_SHIPPED_TARGETS "")

# raster_add_module(TARGET EXPORT_NAME NAME VERSION_SCRIPT FILE SOURCES ... [OUTPUT_NAME NAME]
#                   [LIBRARIES ...])
#
# A filter module: loaded at run time from the private module folder, linked against the host
# library, exporting only what its version script names. rasterfilter::NAME names it inside the
# tree and in the installed package alike.
function(raster_add_module target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "EXPORT_NAME;VERSION_SCRIPT;OUTPUT_NAME"
                        "SOURCES;LIBRARIES")
  if(NOT ARG_EXPORT_NAME OR NOT ARG_VERSION_SCRIPT OR NOT ARG_SOURCES)
    message(FATAL_ERROR "raster_add_module(${target}) needs EXPORT_NAME, VERSION_SCRIPT and SOURCES")
  endif()
  get_filename_component(_script "${ARG_VERSION_SCRIPT}" ABSOLUTE)

  add_library(${target} MODULE ${ARG_SOURCES})
  add_library(${PROJECT_NAME}::${ARG_EXPORT_NAME} ALIAS ${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} rasterhost)
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${ARG_EXPORT_NAME}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${_script}"
    LIBRARY_OUTPUT_DIRECTORY "${RASTER_BUILD_MODULEDIR}"
    INSTALL_RPATH "$ORIGIN/${RASTER_MODULES_TO_LIB}")
  if(ARG_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
  target_link_options(${target} PRIVATE "-Wl,--version-script=${_script}")
  # Sanitizer runtimes are linked into executables only, so modules built with them have open
  # ends that the program fills.
  if(NOT RASTER_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  install(TARGETS ${target} EXPORT ${PROJECT_NAME}Targets
          LIBRARY DESTINATION "${RASTER_INSTALL_MODULEDIR}" COMPONENT runtime)
  set_property(GLOBAL APPEND PROPERTY RASTER_SHIPPED_TARGETS ${target})
endfunction()

# raster_program_definitions(TARGET)
#
# What a program and the code it is built from know of themselves: RASTER_VERSION and
# RASTER_LICENSE, what --version tells, and RASTER_BIN_TO_MODULES, the module folder from the
# program's, which --help tells. The modules are found by the core library.
function(raster_program_definitions target)
  target_compile_definitions(${target} PRIVATE
    RASTER_VERSION="${PROJECT_VERSION}"
    RASTER_LICENSE="${RASTER_LICENSE}"
    RASTER_BIN_TO_MODULES="${RASTER_BIN_TO_MODULES}")
endfunction()

# raster_add_program(TARGET SOURCES ... [LIBRARIES ...] [MODULES ...] [SUMMARY TEXT]
#                    [MANUAL FILE] [COMPLETION FILE])
#
# A program in bin/ that loads MODULES from the module folder (raster_program_definitions).
# With RASTER_BUILD_MANUALS its manual page is made from its --help by help2man, SUMMARY being
# the page's one-line description and MANUAL a help2man include file of the program's own
# sections (what --help is too short for, EXIT STATUS, SEE ALSO); COMPLETION is its bash
# completion script.
function(raster_add_program target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "SUMMARY;MANUAL;COMPLETION" "SOURCES;LIBRARIES;MODULES")
  if(NOT ARG_SOURCES OR NOT ARG_SUMMARY)
    message(FATAL_ERROR "raster_add_program(${target}) needs SOURCES and SUMMARY")
  endif()

  add_executable(${target} ${ARG_SOURCES})
  add_executable(${PROJECT_NAME}::${target} ALIAS ${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES})
  raster_program_definitions(${target})
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${RASTER_BUILD_BINDIR}"
    INSTALL_RPATH "$ORIGIN/${RASTER_BIN_TO_LIB}")
  # The modules are loaded at run time: build them with the program.
  if(ARG_MODULES)
    add_dependencies(${target} ${ARG_MODULES})
  endif()
  # The programs' targets have an export set of their own, installed with them: the CMake package
  # of a system that has the libraries but not the programs names no files that are not there.
  install(TARGETS ${target} EXPORT ${PROJECT_NAME}ToolsTargets
          RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tools)
  set_property(GLOBAL APPEND PROPERTY RASTER_SHIPPED_TARGETS ${target})

  if(RASTER_BUILD_MANUALS)
    find_program(RASTER_HELP2MAN help2man)
    if(NOT RASTER_HELP2MAN)
      message(FATAL_ERROR "help2man makes the manual pages: install it (scripts/setup does), "
                          "or configure with -DRASTER_BUILD_MANUALS=OFF")
    endif()
    set(_page "${RASTER_BUILD_MANDIR}/man1/${target}.1")
    set(_include "${PROJECT_BINARY_DIR}/manual.h2m")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/manual.h2m.in" "${_include}" @ONLY)
    set(_own "")
    set(_own_include "")
    if(ARG_MANUAL)
      cmake_path(ABSOLUTE_PATH ARG_MANUAL BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
                 OUTPUT_VARIABLE _own)
      set(_own_include "--include=${_own}")
    endif()
    add_custom_command(
      OUTPUT "${_page}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${RASTER_BUILD_MANDIR}/man1"
      COMMAND "${RASTER_HELP2MAN}" --no-info
              "--name=${ARG_SUMMARY}" "--version-string=${PROJECT_VERSION}"
              "--include=${_include}" ${_own_include} "--output=${_page}"
              "$<TARGET_FILE:${target}>"
      DEPENDS ${target} "${_include}" ${_own}
      COMMENT "Making the manual page of ${target} from its --help"
      VERBATIM)
    add_custom_target(${target}_manual ALL DEPENDS "${_page}")
    install(FILES "${_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tools)
  endif()
  if(ARG_COMPLETION)
    install(FILES "${ARG_COMPLETION}" DESTINATION "${RASTER_INSTALL_COMPLETIONDIR}"
            RENAME ${target} COMPONENT tools)
  endif()
endfunction()
