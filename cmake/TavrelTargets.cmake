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
endfunction()

# Windows programs run here under Wine, in a prefix of the project's own.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(TAVREL_WINEPREFIX "${CMAKE_BINARY_DIR}/../wineprefix" CACHE PATH
    "Wine prefix in which the Windows tests run")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/cmake/wine-run;${TAVREL_WINEPREFIX}")
endif()
