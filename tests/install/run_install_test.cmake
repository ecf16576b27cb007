# Installs the build into a fresh prefix, then builds and runs a C99
# consumer against it with find_package(quorzan) and with pkg-config, shared
# and static, and round-trips a file through the installed tool.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DLIBDIR=lib
#         -DC_COMPILER=cc -DPKG_CONFIG=pkg-config -P run_install_test.cmake
cmake_minimum_required(VERSION 3.20)

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(STEP_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(libdir ${prefix}/${LIBDIR})
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f include/quorzan.h ${LIBDIR}/libquorzan.a ${LIBDIR}/pkgconfig/quorzan.pc
          ${LIBDIR}/cmake/quorzan/quorzanConfig.cmake ${LIBDIR}/cmake/quorzan/quorzanConfigVersion.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

set(expected_text "%nUXeHello^~World^~this~is~text.\n")

# find_package(quorzan)
step(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-consumer
     -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_BUILD_TYPE=Release)
step(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-consumer)
foreach(kind shared static)
  step(${WORK_DIR}/cmake-consumer/consumer_${kind})
  if(NOT STEP_OUTPUT STREQUAL expected_text)
    message(FATAL_ERROR "consumer_${kind} printed '${STEP_OUTPUT}'")
  endif()
endforeach()

# pkg-config: the shared library, then the archive with Libs.private.
set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
step(${PKG_CONFIG} --cflags quorzan)
separate_arguments(cflags UNIX_COMMAND "${STEP_OUTPUT}")
step(${PKG_CONFIG} --libs quorzan)
separate_arguments(libs UNIX_COMMAND "${STEP_OUTPUT}")
step(${PKG_CONFIG} --static --libs quorzan)
separate_arguments(static_libs UNIX_COMMAND "${STEP_OUTPUT}")
list(TRANSFORM static_libs REPLACE "^-lquorzan$" "${libdir}/libquorzan.a")

step(${C_COMPILER} -std=c99 -pedantic -Wall -Werror ${cflags} ${CONSUMER_DIR}/main.c ${libs}
     -o ${WORK_DIR}/pc_shared)
step(${C_COMPILER} -std=c99 -pedantic -Wall -Werror ${cflags} ${CONSUMER_DIR}/main.c ${static_libs}
     -o ${WORK_DIR}/pc_static)
set(ENV{LD_LIBRARY_PATH} ${libdir})
foreach(kind shared static)
  step(${WORK_DIR}/pc_${kind})
  if(NOT STEP_OUTPUT STREQUAL expected_text)
    message(FATAL_ERROR "pc_${kind} printed '${STEP_OUTPUT}'")
  endif()
endforeach()
unset(ENV{LD_LIBRARY_PATH})

# The installed tool, when the build has it.
if(EXISTS ${prefix}/bin/quorzan)
  step(${prefix}/bin/quorzan ${CONSUMER_DIR}/main.c)
  file(WRITE ${WORK_DIR}/main.txt "${STEP_OUTPUT}")
  step(${prefix}/bin/quorzan -d ${WORK_DIR}/main.txt)
  file(READ ${CONSUMER_DIR}/main.c original)
  if(NOT STEP_OUTPUT STREQUAL original)
    message(FATAL_ERROR "the installed tool's round trip differs")
  endif()
endif()
