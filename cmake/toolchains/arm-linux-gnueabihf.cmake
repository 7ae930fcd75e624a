# Cross build for Debian armhf (32-bit Raspberry Pi OS, 32-bit ARM boards with hard float).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(WOL_TRIPLET arm-linux-gnueabihf)
set(WOL_QEMU qemu-arm-static)
set(WOL_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC notes that std::map iterators are passed differently than before GCC 7.1; everything here
# is built by one compiler, so the note says nothing about this program.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
