# Cross-building for 64-bit Arm Linux with Debian's cross compiler, against
# the folder of arm64 packages that scripts/install-deps makes. Programs of
# the build (tests, the build step that compiles the shipped shading
# program) run under user-mode emulation, called explicitly since nothing is
# registered to run foreign executables.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

if(NOT BRINDLEWAX_ARM64_SYSROOT)
  if(DEFINED ENV{BRINDLEWAX_ARM64_SYSROOT})
    set(BRINDLEWAX_ARM64_SYSROOT $ENV{BRINDLEWAX_ARM64_SYSROOT})
  else()
    set(BRINDLEWAX_ARM64_SYSROOT /opt/brindlewax-arm64-sysroot)
  endif()
endif()
set(BRINDLEWAX_ARM64_SYSROOT ${BRINDLEWAX_ARM64_SYSROOT} CACHE PATH "Folder of Debian's arm64 packages to build against")
if(NOT EXISTS ${BRINDLEWAX_ARM64_SYSROOT}/usr/include/stdio.h)
  message(FATAL_ERROR "${BRINDLEWAX_ARM64_SYSROOT} holds no arm64 libraries: run scripts/install-deps")
endif()
# try_compile projects get the toolchain file again, without the cache.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRINDLEWAX_ARM64_SYSROOT)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT ${BRINDLEWAX_ARM64_SYSROOT})
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})

# The programs name the folder's dynamic loader and libraries themselves.
# The emulator's own library prefix (-L) would serve too, but it shows the
# folder in place of every path it also holds, "/" among them, and the
# program compiler's checks walk from "/" to the bundle.
set(sysroot_libraries
    ${CMAKE_SYSROOT}/lib/aarch64-linux-gnu ${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu
    ${CMAKE_SYSROOT}/usr/lib/gcc/aarch64-linux-gnu/12)
list(JOIN sysroot_libraries ":" sysroot_libraries)
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,--dynamic-linker=${CMAKE_SYSROOT}/lib/ld-linux-aarch64.so.1 -Wl,--disable-new-dtags,-rpath,${sysroot_libraries}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--disable-new-dtags,-rpath,${sysroot_libraries}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,--disable-new-dtags,-rpath,${sysroot_libraries}")

# By its full path: some tests run programs with PATH emptied.
find_program(BRINDLEWAX_QEMU qemu-aarch64-static REQUIRED)

# The emulated programs that compile shading programs at run time need the
# cross compiler too (a program built for this machine would not load).
set(CMAKE_CROSSCOMPILING_EMULATOR
    env "CXX=aarch64-linux-gnu-g++ --sysroot=${CMAKE_SYSROOT}" ${BRINDLEWAX_QEMU})
# The same emulator without the compiler setting, for tests that run the
# build's programs with an environment of their own.
set(BRINDLEWAX_EMULATOR ${BRINDLEWAX_QEMU})
