# Shared part of the cross toolchain files: a Debian 12 machine builds for another Debian
# architecture with Debian's cross GCC and the target's libraries installed through multiarch
# (scripts/install-deps.sh --arch ARCH). Expects WOL_TRIPLET (GNU triplet) and
# CMAKE_SYSTEM_PROCESSOR set by the including file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${WOL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${WOL_TRIPLET}-g++)
# The target's libraries and their CMake packages live in /usr/lib/TRIPLET; the compiler, built
# for multiarch, searches there and in /usr/include/TRIPLET on its own.
set(CMAKE_LIBRARY_ARCHITECTURE ${WOL_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config reads the target's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${WOL_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# The target's programs run under qemu's user-mode emulator: the unit tests' discovery at build
# time and ctest. The target's dynamic loader and libraries are those multiarch installed in /.
set(CMAKE_CROSSCOMPILING_EMULATOR ${WOL_QEMU} -L /)
