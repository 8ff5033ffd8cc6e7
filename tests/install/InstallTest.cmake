# Installs the build into a fresh prefix and runs from there:
#   cmake -DBUILD_DIR=<build> -DPREFIX=<scratch folder> -DC_COMPILER=<cc> -DCXX_COMPILER=<c++>
#         -P InstallTest.cmake
# quellin must run from P/bin with libkelvak.so taken from P/lib (its RPATH,
# not the build tree), and the installed libraries must find each other.
# The prefix is removed afterwards, whatever happened.

# A folder of this run's own beside the one named, so that two test runs in
# one build tree never install into each other's prefix.
string(TIMESTAMP now "%s%f")
string(RANDOM LENGTH 8 run)
set(PREFIX "${PREFIX}.${now}${run}")

function(fail msg)
  file(REMOVE_RECURSE "${PREFIX}")
  message(FATAL_ERROR "${msg}")
endfunction()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  fail("cmake --install failed (${rc}):\n${out}")
endif()

set(programs bin/quellin bin/stellig bin/tollmr_vio bin/tollmr bin/ombrel bin/prubo bin/trasko bin/kandrel bin/fenlow bin/quorrin bin/brell bin/vmsg
             bin/varnock bin/gorvane)
set(libraries lib/libkelvak.so.1 lib/libbastil.so.1 lib/liblurva.so.1 lib/libhob.so.1 lib/libzarn.so.1
              lib/libwelkaftp.so.1 lib/libhasplik.so.1 lib/libmirrow.so.1 lib/libkur.so.1 lib/libvplatform.so.1)
foreach(file ${programs} ${libraries} include/comm/Lurva.h include/kelvak/Kelvak.h include/filebase/Zarn.h)
  if(NOT EXISTS "${PREFIX}/${file}")
    fail("not installed: ${file}")
  endif()
endforeach()

# Every installed program and library finds all of its libraries.
foreach(file ${programs} ${libraries})
  execute_process(COMMAND ldd "${PREFIX}/${file}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR out MATCHES "not found")
    fail("${file}: libraries not resolved:\n${out}")
  endif()
endforeach()

# Those that use libkelvak.so take it from the prefix, not the build tree.
foreach(file bin/quellin bin/stellig lib/libbastil.so.1 lib/libzarn.so.1)
  execute_process(COMMAND ldd "${PREFIX}/${file}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR out MATCHES "not found")
    fail("${file}: libraries not resolved:\n${out}")
  endif()
  if(NOT out MATCHES "libkelvak\\.so\\.1 => ${PREFIX}/(bin/\\.\\./)?lib/libkelvak\\.so\\.1")
    fail("${file} does not take libkelvak.so.1 from ${PREFIX}/lib:\n${out}")
  endif()
endforeach()

# One platform library for the whole process, taken from the prefix; the FTP
# library takes the line classes from the installed liblurva.so.
foreach(check "bin/tollmr_vio;libvplatform" "bin/ombrel;libvplatform" "lib/libwelkaftp.so.1;libvplatform"
              "lib/libwelkaftp.so.1;liblurva" "lib/libzarn.so.1;libvplatform")
  list(GET check 0 file)
  list(GET check 1 lib)
  execute_process(COMMAND ldd "${PREFIX}/${file}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "${lib}\\.so\\.1 => ${PREFIX}/(bin/\\.\\./)?lib/${lib}\\.so\\.1")
    fail("${file} does not take ${lib}.so.1 from ${PREFIX}/lib:\n${out}")
  endif()
endforeach()

# Every installed header is C: a C99 program includes it from the prefix
# alone (so it names only installed headers), and so does a C++ program.
file(GLOB_RECURSE headers RELATIVE "${PREFIX}/include" "${PREFIX}/include/*.h")
foreach(header filebase/Hob.h filebase/FileRecord.h comm/Lurva.h)
  list(FIND headers ${header} at)
  if(at EQUAL -1)
    fail("${header} is not among the installed headers: ${headers}")
  endif()
endforeach()
foreach(header ${headers})
  foreach(lang "${C_COMPILER};-x;c;-std=c99" "${CXX_COMPILER};-x;c++;-std=c++20")
    file(WRITE "${PREFIX}/header-check.txt" "#include \"${header}\"\n")
    execute_process(COMMAND ${lang} -pedantic -Wall -Wextra -Werror -fsyntax-only
                            -I "${PREFIX}/include" "${PREFIX}/header-check.txt"
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      string(REPLACE ";" " " command "${lang}")
      fail("installed ${header} does not compile (${command}):\n${out}")
    endif()
  endforeach()
endforeach()

# The installed quellin indexes an empty user file: it loads the installed
# libkelvak.so and makes the index with it.
set(bbs "${PREFIX}/bbs")
file(MAKE_DIRECTORY "${bbs}")
file(WRITE "${bbs}/Users" "")
execute_process(COMMAND "${PREFIX}/bin/quellin" WORKING_DIRECTORY "${bbs}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  fail("installed quellin failed (${rc}):\n${out}")
endif()
if(NOT out MATCHES "Recreating \"User.Name.Index\"" OR NOT EXISTS "${bbs}/User.Name.Index")
  fail("installed quellin made no index:\n${out}")
endif()

file(REMOVE_RECURSE "${PREFIX}")
