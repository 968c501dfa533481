# Installation, for hosts that link the module rather than load it:
#   cmake --install BUILD --prefix PREFIX
# puts the module in place (on Windows tavrel.dll in bin/ and its import
# libraries in lib/, libtavrel.dll.a and tavrel.lib; elsewhere libtavrel.so in
# lib/, and tavrel.pc), the public header as include/tavrel.h, a CMake package
# in lib/cmake/tavrel, tavrel-top beside the module (Windows) or in bin/, and
# the licence, so that a host project writes
#   find_package(tavrel REQUIRED)
#   target_link_libraries(app PRIVATE tavrel::tavrel)
# and includes <tavrel.h>.
#
# On Debian, cmake/TavrelDebian.cmake installs the same files again, by
# components that a plain install leaves out, in the layout of the system
# (the library in the multiarch folder, each package's documents under
# share/doc): the .debs are made from those.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The version file: a host project gets a tavrel of the same minor version
# (before 1.0 a minor version may change the exports), built for its own
# system and pointer size. A package for another system is passed over, so
# that a cross build does not take the build machine's own.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavrelConfigVersion-basic.cmake
  COMPATIBILITY SameMinorVersion)
file(READ ${PROJECT_BINARY_DIR}/tavrelConfigVersion-basic.cmake version_rules)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/tavrelConfigVersion.cmake @ONLY CONTENT
"if(NOT CMAKE_SYSTEM_NAME STREQUAL \"@CMAKE_SYSTEM_NAME@\")
  set(PACKAGE_VERSION \"@PROJECT_VERSION@ (for @CMAKE_SYSTEM_NAME@)\")
  set(PACKAGE_VERSION_UNSUITABLE TRUE)
  return()
endif()
${version_rules}")

# The module, its header, its CMake package and (on Linux) tavrel.pc, below
# ROOT (empty, or a folder with a trailing slash) with the library in
# ROOT/LIBDIR, for the given components:
#   tavrel_install_module(ROOT root LIBDIR dir EXPORT name PC_PREFIX prefix
#     LIBRARY component DEVELOPMENT component [EXCLUDE_FROM_ALL])
# PC_PREFIX is tavrel.pc's prefix: absolute, or relative to the .pc file's
# folder (${pcfiledir}).
function(tavrel_install_module)
  cmake_parse_arguments(PARSE_ARGV 0 arg "EXCLUDE_FROM_ALL"
    "ROOT;LIBDIR;EXPORT;PC_PREFIX;LIBRARY;DEVELOPMENT" "")
  set(exclude)
  if(arg_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  set(libdir ${arg_ROOT}${arg_LIBDIR})
  set(includedir ${arg_ROOT}${CMAKE_INSTALL_INCLUDEDIR})
  set(package_dir ${libdir}/cmake/tavrel)
  # A shared object is read, not run: no execute bits, as a distribution
  # ships it.
  install(TARGETS tavrel EXPORT ${arg_EXPORT}
    RUNTIME DESTINATION ${arg_ROOT}${CMAKE_INSTALL_BINDIR} COMPONENT ${arg_LIBRARY} ${exclude}
    LIBRARY DESTINATION ${libdir} COMPONENT ${arg_LIBRARY} ${exclude}
      NAMELINK_COMPONENT ${arg_DEVELOPMENT}
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    ARCHIVE DESTINATION ${libdir} COMPONENT ${arg_DEVELOPMENT} ${exclude}
    INCLUDES DESTINATION ${includedir})
  install(FILES ${PROJECT_SOURCE_DIR}/include/tavrel.h DESTINATION ${includedir}
    COMPONENT ${arg_DEVELOPMENT} ${exclude})
  install(EXPORT ${arg_EXPORT} NAMESPACE tavrel:: DESTINATION ${package_dir}
    FILE tavrelTargets.cmake COMPONENT ${arg_DEVELOPMENT} ${exclude})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tavrelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/${arg_EXPORT}/tavrelConfig.cmake INSTALL_DESTINATION ${package_dir})
  install(FILES ${PROJECT_BINARY_DIR}/${arg_EXPORT}/tavrelConfig.cmake
    ${PROJECT_BINARY_DIR}/tavrelConfigVersion.cmake
    DESTINATION ${package_dir} COMPONENT ${arg_DEVELOPMENT} ${exclude})
  if(NOT WIN32)
    set(TAVREL_PC_PREFIX ${arg_PC_PREFIX})
    set(TAVREL_PC_LIBDIR ${arg_LIBDIR})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/tavrel.pc.in
      ${PROJECT_BINARY_DIR}/${arg_EXPORT}/tavrel.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${arg_EXPORT}/tavrel.pc DESTINATION ${libdir}/pkgconfig
      COMPONENT ${arg_DEVELOPMENT} ${exclude})
  endif()
endfunction()

# What a plain install and the archives hold. tavrel.pc names its folders
# relative to itself, so that an unpacked tarball works wherever it lies.
file(RELATIVE_PATH pc_prefix /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" pc_prefix "\${pcfiledir}/${pc_prefix}")
tavrel_install_module(ROOT "" LIBDIR ${CMAKE_INSTALL_LIBDIR} EXPORT tavrelTargets PC_PREFIX ${pc_prefix}
  LIBRARY Unspecified DEVELOPMENT Unspecified)
install(TARGETS tavrel-top RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
elseif(TAVREL_TASK_ITERATOR_BUILT)
  # The module holds the task iterator's loader code: its notice goes with
  # the licence.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  file(READ ${PROJECT_SOURCE_DIR}/linux/LICENSE.loader loader_licence)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/LICENSE CONTENT "${licence}\n\n${loader_licence}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/linux/LICENSE.loader)
  install(FILES ${PROJECT_BINARY_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/tavrel-top/tavrel-top.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
