# Cross-compiling for Windows with the mingw-w64 toolchain of Debian, for the
# processor that the including toolchain file names first:
#   set(TAVREL_MINGW_PROCESSOR i686)    # or x86_64
#   set(TAVREL_MINGW_CXX_FLAGS "...")   # optional
#   include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-w64.cmake)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${TAVREL_MINGW_PROCESSOR})
set(TAVREL_MINGW_TRIPLE ${TAVREL_MINGW_PROCESSOR}-w64-mingw32)

# The posix thread model, which the tests need (std::thread, std::mutex).
# The module uses none of the C++ run-time's threads or exceptions, so
# nothing of the thread library is linked into it (module/allocation.cpp).
set(CMAKE_C_COMPILER ${TAVREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVREL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TAVREL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CXX_FLAGS_INIT "${TAVREL_MINGW_CXX_FLAGS}")
