# Cross build for aarch64 Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu); the programs built run under qemu-user, which ctest
# calls for every test command that names a target.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUORZAN_CROSS_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
