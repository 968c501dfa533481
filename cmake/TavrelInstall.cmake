# Installation, for hosts that link the module rather than load it:
#   cmake --install BUILD --prefix PREFIX
# puts the module in place (on Windows tavrel.dll in bin/ and its import
# libraries in lib/, libtavrel.dll.a and tavrel.lib; elsewhere libtavrel.so in
# lib/, and tavrel.pc), the public
# header as include/tavrel.h, and a CMake package in lib/cmake/tavrel, so
# that a host project writes
#   find_package(tavrel REQUIRED)
#   target_link_libraries(app PRIVATE tavrel::tavrel)
# and includes <tavrel.h>.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TAVREL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavrel)

install(TARGETS tavrel EXPORT tavrelTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tavrel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT tavrelTargets NAMESPACE tavrel:: DESTINATION ${TAVREL_PACKAGE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tavrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tavrelConfig.cmake
  INSTALL_DESTINATION ${TAVREL_PACKAGE_DIR})
# Before 1.0 a minor version may change the exports.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavrelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/tavrelConfig.cmake
  ${PROJECT_BINARY_DIR}/tavrelConfigVersion.cmake
  DESTINATION ${TAVREL_PACKAGE_DIR})
