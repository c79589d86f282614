# Cross build for 64-bit Windows with Debian's mingw-w64, POSIX-threads variant
# (std::thread and std::mutex need it; the win32 variant lacks them).
#
#   cmake -S . -B build-windows --toolchain cmake/toolchains/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ULMAREN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ULMAREN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ULMAREN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ULMAREN_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${ULMAREN_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${ULMAREN_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "Archive indexer")

# Headers and libraries come from the mingw sysroot (and the prefixes given in
# CMAKE_PREFIX_PATH); programs run at build time come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ULMAREN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
