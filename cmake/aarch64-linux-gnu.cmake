# Cross build for linux/arm64 on a Debian machine of another architecture, with
# Debian's cross compiler (crossbuild-essential-arm64) and the arm64 variants of
# the libraries installed beside the native ones (multiarch, /usr/lib/aarch64-linux-gnu).
# scripts/build-arm64 installs all of it and configures build-arm64/ with this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Programs (pkg-config, the compilers' helpers) are the machine's own; libraries,
# headers and CMake package files are searched for the target only, so that the
# native ones beside them are never picked by mistake.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the .pc files of the arm64 libraries only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# ctest (and anything else that runs a built program, such as a test
# discovery step) runs the arm64 executables under user-mode emulation.
find_program(TESSARON_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TESSARON_QEMU_AARCH64})
