# Fails when the library file holds the text TEXT:
#   cmake -DLIB=libquorzan.so -DTEXT=injected -P check_absent.cmake
cmake_minimum_required(VERSION 3.20)
file(STRINGS ${LIB} found REGEX "${TEXT}")
if(found)
  message(FATAL_ERROR "${LIB} holds \"${TEXT}\": ${found}")
endif()
