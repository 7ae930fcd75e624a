# Cross build for 64-bit Windows (win64) with Debian's mingw-w64, posix thread model.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(WOL_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
