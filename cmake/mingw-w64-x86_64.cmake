# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads).
# QUENWICK_WIN_PREFIXES names the folders that scripts/windows-deps fills:
# the static libraries (libtiff, libjpeg-turbo, Little CMS, zlib, libdeflate)
# and the static Qt. scripts/windows-deps builds those libraries and Qt with
# this file too, each finding the ones built before it, and takes the
# compilers' names from the two lines below.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(QUENWICK_WIN_PREFIXES "" CACHE STRING "Folders holding the Windows libraries and Qt")
# try_compile projects read the toolchain file again and need the prefixes too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUENWICK_WIN_PREFIXES)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${QUENWICK_WIN_PREFIXES})
set(CMAKE_PREFIX_PATH ${QUENWICK_WIN_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# The host's Qt tools (moc, uic, rcc) build for the target's Qt.
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")

# pkg-config must read the Windows libraries' .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "")
foreach(prefix ${QUENWICK_WIN_PREFIXES})
  if(EXISTS ${prefix}/lib/pkgconfig)
    set(ENV{PKG_CONFIG_LIBDIR} "$ENV{PKG_CONFIG_LIBDIR}:${prefix}/lib/pkgconfig")
  endif()
endforeach()
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
