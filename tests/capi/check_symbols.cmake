# Symbol checks on a built library, run as a test:
#   cmake -DNM=nm -DLIB=libquorzan.so -DCHECK=exports -P check_symbols.cmake
#   cmake -DNM=nm -DLIB=libquorzan.a  -DCHECK=no_output -P check_symbols.cmake
#
# exports:   the dynamic symbol table defines exactly quorzan_encode,
#            quorzan_decode and quorzan_strerror.
# no_output: the library references nothing that prints or reads the
#            environment (the codec logs nothing and has no configuration).
cmake_minimum_required(VERSION 3.20)

if(CHECK STREQUAL "exports")
  execute_process(COMMAND ${NM} -D --defined-only ${LIB}
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
elseif(LIB MATCHES "\\.a$")
  execute_process(COMMAND ${NM} --undefined-only ${LIB}
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
else()
  execute_process(COMMAND ${NM} -D --undefined-only ${LIB}
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()

# The symbol names, without their version suffix (name@GLIBC_2.2.5).
set(names "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F ]* [A-Za-z] ([^ @]+)")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)

if(CHECK STREQUAL "exports")
  set(expected quorzan_decode quorzan_encode quorzan_strerror)
  if(NOT names STREQUAL expected)
    message(FATAL_ERROR "${LIB} exports [${names}], expected exactly [${expected}]")
  endif()
elseif(CHECK STREQUAL "no_output")
  set(forbidden
    printf fprintf vprintf vfprintf dprintf vdprintf
    __printf_chk __fprintf_chk __vfprintf_chk __vprintf_chk __dprintf_chk
    puts fputs fputc putc putchar fwrite perror syslog
    stderr stdout getenv secure_getenv)
  set(found "")
  foreach(name IN LISTS forbidden)
    if(name IN_LIST names)
      list(APPEND found ${name})
    endif()
  endforeach()
  if(found)
    message(FATAL_ERROR "${LIB} references [${found}]")
  endif()
else()
  message(FATAL_ERROR "unknown CHECK '${CHECK}'")
endif()
