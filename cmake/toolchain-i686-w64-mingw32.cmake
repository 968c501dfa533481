# Cross-compiling for Windows with the mingw-w64 toolchain (i686).
set(TAVREL_MINGW_PROCESSOR i686)
# Floating point in SSE registers, not x87: every step of the CPU percentage
# is rounded to double as it is computed, as on the 64-bit builds. Every
# processor Windows 8 and later runs on has SSE2.
set(TAVREL_MINGW_CXX_FLAGS "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-w64.cmake)
