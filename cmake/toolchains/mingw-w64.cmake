# Shared part of the Windows toolchain files: Debian's mingw-w64 cross compilers of the posix
# thread model (std::thread and std::mutex come from winpthreads), and the libraries that
# scripts/windows-deps.sh builds from Debian's source packages into a prefix of their own.
# Expects WOL_TRIPLET and CMAKE_SYSTEM_PROCESSOR set by the including file, and the prefix in
# WOL_WINDOWS_DEPS (scripts/build.sh passes it; `scripts/windows-deps.sh --print-prefix ARCH`
# names it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${WOL_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WOL_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${WOL_TRIPLET}-windres)

if(NOT WOL_WINDOWS_DEPS AND DEFINED ENV{WOL_WINDOWS_DEPS})
  set(WOL_WINDOWS_DEPS "$ENV{WOL_WINDOWS_DEPS}")
endif()
if(NOT WOL_WINDOWS_DEPS)
  message(FATAL_ERROR "a Windows build needs WOL_WINDOWS_DEPS, the prefix of its libraries "
                      "(scripts/windows-deps.sh --print-prefix ARCH)")
endif()
set(WOL_WINDOWS_DEPS "${WOL_WINDOWS_DEPS}" CACHE PATH "Prefix of the Windows build's libraries")
# The compiler checks run in projects of their own, which see only the variables named here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WOL_WINDOWS_DEPS)

# Libraries, headers and CMake packages come from the prefix and mingw-w64's own folder only,
# never from the build machine's /usr (its glibc headers would mix in); programs run here.
set(CMAKE_FIND_ROOT_PATH "${WOL_WINDOWS_DEPS}" /usr/${WOL_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${WOL_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The programs and unit tests run under Wine, in a Wine prefix of the build's own.
get_filename_component(_wol_scripts "${CMAKE_CURRENT_LIST_DIR}/../../scripts" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_wol_scripts}/wine-run.sh" --prefix "${CMAKE_BINARY_DIR}/wine-prefix")
