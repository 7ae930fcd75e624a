# Cross build for Debian arm64 (64-bit Raspberry Pi OS, 64-bit ARM boards).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(WOL_TRIPLET aarch64-linux-gnu)
set(WOL_QEMU qemu-aarch64-static)
set(WOL_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
