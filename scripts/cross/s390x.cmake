# Cross build for s390x with Debian's cross compiler and the s390x libraries
# unpacked in build-cross-sysroot/s390x by scripts/install-cross-deps.sh.
# Tests run under qemu-user with that sysroot as the library prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)

get_filename_component(_root "${CMAKE_CURRENT_LIST_DIR}/../../build-cross-sysroot/s390x" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH "${_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Headers of the sysroot (the architecture's own ones first), and the
# libraries that the sysroot's libraries load in turn, for the linker.
set(CMAKE_CXX_FLAGS_INIT "-isystem ${_root}/usr/include/s390x-linux-gnu -isystem ${_root}/usr/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,-rpath-link,${_root}/usr/lib/s390x-linux-gnu:${_root}/lib/s390x-linux-gnu")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L ${_root})

# pkg-config (RE2) reads the sysroot's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${_root}")
set(ENV{PKG_CONFIG_LIBDIR} "${_root}/usr/lib/s390x-linux-gnu/pkgconfig:${_root}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
