# How the system's programs and shared libraries are installed:
#   cmake --install build/release --prefix P
# puts programs in P/bin and shared libraries in P/lib. Programs find the
# libraries through an RPATH relative to themselves ($ORIGIN/../lib), and
# libraries find each other through $ORIGIN, so the installed tree works
# wherever it is put and needs no LD_LIBRARY_PATH.
#
#   vantri_install_program(tgt)
#   vantri_install_library(tgt VERSION x.y.z [HEADERS h...])
#
# A library's SOVERSION is the first number of its VERSION; HEADERS are its
# public C headers, installed under P/include/<subsystem>/ beside the path
# they have under include/ in the sources.

set(VANTRI_INSTALL_BINDIR bin)
set(VANTRI_INSTALL_LIBDIR lib)
set(VANTRI_INSTALL_INCLUDEDIR include)

function(vantri_install_program tgt)
  set_target_properties(${tgt} PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${VANTRI_INSTALL_LIBDIR}")
  install(TARGETS ${tgt} RUNTIME DESTINATION ${VANTRI_INSTALL_BINDIR})
endfunction()

function(vantri_install_library tgt)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "VERSION" "HEADERS")
  if(NOT arg_VERSION)
    message(FATAL_ERROR "vantri_install_library(${tgt}): VERSION is required")
  endif()
  string(REGEX MATCH "^[0-9]+" soversion "${arg_VERSION}")
  set_target_properties(${tgt} PROPERTIES
    VERSION ${arg_VERSION}
    SOVERSION ${soversion}
    INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${tgt}
    LIBRARY DESTINATION ${VANTRI_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${VANTRI_INSTALL_BINDIR})
  foreach(header IN LISTS arg_HEADERS)
    # include/comm/Lurva.h -> P/include/comm/Lurva.h
    cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    cmake_path(RELATIVE_PATH header BASE_DIRECTORY ${PROJECT_SOURCE_DIR}/include OUTPUT_VARIABLE rel)
    cmake_path(GET rel PARENT_PATH reldir)
    install(FILES ${header} DESTINATION ${VANTRI_INSTALL_INCLUDEDIR}/${reldir})
  endforeach()
endfunction()
