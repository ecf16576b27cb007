# Cross build for s390x Linux with Debian's cross compiler
# (g++-s390x-linux-gnu); the programs built run under qemu-user, which ctest
# calls for every test command that names a target.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QUORZAN_CROSS_TRIPLE s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
