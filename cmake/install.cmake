# Install rules: the shared library with its SONAME links, the public
# headers, a pkg-config file and a CMake package exporting kel::kel.

include(CMakePackageConfigHelpers)

set(KEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kel CACHE STRING
    "Where the CMake package files of kel are installed, relative to the prefix")
set(KEL_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig CACHE STRING
    "Where kel.pc is installed, relative to the prefix")

install(TARGETS kel EXPORT kelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

install(EXPORT kelTargets
  NAMESPACE kel::
  FILE kelTargets.cmake
  DESTINATION ${KEL_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/kelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/kelConfig.cmake
  INSTALL_DESTINATION ${KEL_INSTALL_CMAKEDIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kelConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kelConfig.cmake ${CMAKE_BINARY_DIR}/kelConfigVersion.cmake
  DESTINATION ${KEL_INSTALL_CMAKEDIR})

# kel.pc names the prefix the files are actually installed to, which
# `cmake --install --prefix` may change after configuration, so the file is
# made when installing.  Directories given as absolute paths stay absolute.
foreach(_d LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_d}}")
    set(KEL_PC_${_d} "${CMAKE_INSTALL_${_d}}")
  else()
    set(KEL_PC_${_d} "\${prefix}/${CMAKE_INSTALL_${_d}}")
  endif()
endforeach()
set(KEL_PC_PREFIX "@KEL_PC_PREFIX@")
set(KEL_PC_LIBS_PRIVATE "-lz")
foreach(_l IN LISTS CMAKE_DL_LIBS)
  string(APPEND KEL_PC_LIBS_PRIVATE " -l${_l}")
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/cmake/kel.pc.in ${CMAKE_BINARY_DIR}/kel.pc.in @ONLY)
install(CODE "
  set(KEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_BINARY_DIR}/kel.pc.in\" \"${CMAKE_BINARY_DIR}/kel.pc\" @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/kel.pc DESTINATION ${KEL_INSTALL_PKGCONFIGDIR})
