# Cross build for armhf with Debian's cross compiler and the armhf libraries
# unpacked in build-cross-sysroot/armhf by scripts/install-cross-deps.sh.
# Tests run under qemu-user with that sysroot as the library prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

get_filename_component(_root "${CMAKE_CURRENT_LIST_DIR}/../../build-cross-sysroot/armhf" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH "${_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Headers of the sysroot (the architecture's own ones first), and the
# libraries that the sysroot's libraries load in turn, for the linker.
# -Wno-psabi: GCC notes that parameter passing of some types changed in GCC
# 7.1; everything here is built by one compiler.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi -isystem ${_root}/usr/include/arm-linux-gnueabihf -isystem ${_root}/usr/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,-rpath-link,${_root}/usr/lib/arm-linux-gnueabihf:${_root}/lib/arm-linux-gnueabihf")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${_root})

# pkg-config (RE2) reads the sysroot's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${_root}")
set(ENV{PKG_CONFIG_LIBDIR} "${_root}/usr/lib/arm-linux-gnueabihf/pkgconfig:${_root}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
