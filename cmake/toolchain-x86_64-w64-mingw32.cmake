# Cross-compiling for Windows with the mingw-w64 toolchain (x86_64).
set(TAVREL_MINGW_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-w64.cmake)
