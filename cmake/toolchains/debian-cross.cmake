# The part the cross toolchain files share: Debian's cross compilers for
# QUORZAN_CROSS_TRIPLE, the target's libraries and headers under
# /usr/<triple>, and qemu-user as the emulator that runs what is built.
set(CMAKE_C_COMPILER ${QUORZAN_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUORZAN_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${QUORZAN_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(QUORZAN_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORZAN_QEMU} -L /usr/${QUORZAN_CROSS_TRIPLE})
