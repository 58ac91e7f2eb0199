# Builds the shared library and the clients without sanitizers, in release
# mode, into their own build tree: the checks on what the library runs at
# load time and the install checks need a library free of the sanitizer
# runtimes' hooks.
#
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DGENERATOR=... -DMAKE_PROGRAM=...
#         -DTOOLCHAIN=... -DWERROR=ON|OFF -P plain-build.cmake
foreach(v SOURCE_DIR BINARY_DIR GENERATOR TOOLCHAIN WERROR)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "plain-build.cmake: ${v} is not set")
  endif()
endforeach()

# Configured every time, so that a change of the outer build's settings
# reaches it; a configuration with nothing new takes about a second.
set(_args -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
    -DCMAKE_BUILD_TYPE=Release
    -DKEL_SANITIZE=OFF -DKEL_FUZZ=OFF -DKEL_TESTS=OFF -DKEL_EXAMPLES=ON
    -DKEL_WERROR=${WERROR})
if(MAKE_PROGRAM)
  list(APPEND _args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} ${_args} OUTPUT_QUIET RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "configuring the plain library build failed")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "building the plain library failed")
endif()
