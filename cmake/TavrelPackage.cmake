# What a host developer downloads, made by
#   cmake --build BUILD --target package
# Windows: tavrel-VERSION-win32.zip (or -win64) with bin/tavrel.dll (carrying
# a version resource) and tavrel-top.exe, include/tavrel.h, lib/tavrel.lib
# for MSVC's linker, lib/libtavrel.dll.a for mingw's, the CMake package, a
# README for hosts and the licence.
# Linux: a .tar.gz with libtavrel.so (a SONAME and a version), the header,
# tavrel.pc for pkg-config, the CMake package, tavrel-top and the licence; on
# Debian also the .debs libtavrel0.2, libtavrel-dev and tavrel-top
# (cmake/TavrelDebian.cmake).
# The one version is the project's; tavrel.h states the same in its macros.

file(STRINGS ${PROJECT_SOURCE_DIR}/include/tavrel.h header_version
  REGEX "^#define TAVREL_VERSION_STRING ")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" header_version "${header_version}")
if(NOT header_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "include/tavrel.h says version \"${header_version}\", the project "
                      "${PROJECT_VERSION}: set its TAVREL_VERSION_ macros to the project's version")
endif()

# The licence, MIT, is in LICENSE; every package carries it.
set(TAVREL_COPYRIGHT_HOLDER "The tavrel developers")
set(TAVREL_COPYRIGHT "Copyright (c) 2026 ${TAVREL_COPYRIGHT_HOLDER}. MIT License.")
# Where the packages' users reach the project.
set(CPACK_PACKAGE_CONTACT "${TAVREL_COPYRIGHT_HOLDER} <maintainers@tavrel.org>")

if(WIN32)
  # The version resource, compiled by windres.
  enable_language(RC)
  configure_file(${PROJECT_SOURCE_DIR}/module/tavrel.rc.in ${PROJECT_BINARY_DIR}/tavrel.rc @ONLY)
  target_sources(tavrel PRIVATE ${PROJECT_BINARY_DIR}/tavrel.rc)

  # The import library for MSVC's linker, made from the module definition
  # as Visual Studio's lib /def would make it; mingw's linker takes
  # libtavrel.dll.a, which it writes itself.
  find_program(TAVREL_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(dlltool_machine i386)
  else()
    set(dlltool_machine i386:x86-64)
  endif()
  set(TAVREL_MSVC_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/tavrel.lib)
  add_custom_command(OUTPUT ${TAVREL_MSVC_IMPORT_LIBRARY}
    COMMAND ${TAVREL_DLLTOOL} -m ${dlltool_machine} -D tavrel.dll
            -d ${PROJECT_SOURCE_DIR}/module/tavrel.def -l ${TAVREL_MSVC_IMPORT_LIBRARY}
    DEPENDS ${PROJECT_SOURCE_DIR}/module/tavrel.def
    COMMENT "Making tavrel.lib, the import library for MSVC")
  add_custom_target(tavrel_msvc_import_library ALL DEPENDS ${TAVREL_MSVC_IMPORT_LIBRARY})
  install(FILES ${TAVREL_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt
    DESTINATION . RENAME README.txt)
else()
  # libtavrel.so.0.2.0, its SONAME libtavrel.so.0.2.
  set_target_properties(tavrel PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${TAVREL_ABI_VERSION})
  include(${PROJECT_SOURCE_DIR}/cmake/TavrelDebian.cmake)
endif()

set(CPACK_PACKAGE_NAME tavrel)
set(CPACK_PACKAGE_VENDOR "${TAVREL_COPYRIGHT_HOLDER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_SYSTEM_NAME win32)
  else()
    set(CPACK_SYSTEM_NAME win64)
  endif()
else()
  # The tarball holds what a plain install does; the .debs are made from the
  # Debian layout's components (cmake/TavrelDebian.cmake).
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
  if(TAVREL_DEBIAN_PACKAGES)
    list(APPEND CPACK_GENERATOR External)
    set(CPACK_EXTERNAL_ENABLE_STAGING ON)
    set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/TavrelDebianPackages.cmake)
    set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/TavrelCPackOptions.cmake)
    file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} @ONLY CONTENT
"# Read by cpack for each generator: the .debs take the Debian layout's
# components, the tarball what a plain install holds.
if(CPACK_GENERATOR STREQUAL \"External\")
  set(CPACK_COMPONENTS_ALL @TAVREL_DEBIAN_COMPONENTS@)
endif()
")
  endif()
endif()
include(CPack)
