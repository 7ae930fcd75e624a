# Cross build for 32-bit Windows (win32) with Debian's mingw-w64, posix thread model.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(WOL_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
