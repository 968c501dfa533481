# Compiler settings shared by every target of the project.

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra)
  if(TAVREL_WERROR)
    add_compile_options(-Werror)
  endif()
endif()

# The module's own code, and the platform layer linked into it: no
# exceptions, no RTTI, nothing visible beyond the exports.
function(tavrel_module_code target)
  # The source tree in the build only: an installed module's hosts get the
  # installed header (cmake/TavrelInstall.cmake).
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_compile_definitions(${target} PRIVATE TAVREL_BUILDING_MODULE)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(WIN32)
    # The process-status functions from psapi.dll, as every Windows has them,
    # rather than their kernel32 forms of Windows 7 and later.
    target_compile_definitions(${target} PRIVATE PSAPI_VERSION=1)
  endif()
endfunction()

# An interface library NAME that gives whatever links it the objects of the
# object libraries named after it, with their usage requirements: one name for
# several of them, whose objects CMake otherwise hands only to a target that
# links them directly.
function(tavrel_object_set name)
  add_library(${name} INTERFACE)
  foreach(library IN LISTS ARGN)
    target_sources(${name} INTERFACE $<TARGET_OBJECTS:${library}>)
  endforeach()
  target_link_libraries(${name} INTERFACE ${ARGN})
endfunction()

# Windows programs run here under Wine, in a prefix of the project's own.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(TAVREL_WINEPREFIX "${CMAKE_BINARY_DIR}/../wineprefix" CACHE PATH
    "Wine prefix in which the Windows tests run")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/cmake/wine-run;${TAVREL_WINEPREFIX}")
endif()
