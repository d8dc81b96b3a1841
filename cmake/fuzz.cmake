# libFuzzer targets are built with clang beside the main (gcc) build.
#
#   add_fuzzer(NAME name SOURCES a.cpp b.cpp [INCLUDES dirs...] [LIBS -lfoo...]
#              [SECONDS n] [CORPUS dir])
#
# builds ${name} with clang++ -fsanitize=fuzzer,address,undefined and, when
# SECONDS is given, registers a ctest test that runs it for that long over a
# scratch copy of CORPUS.  Without clang++ nothing is built.
find_program(FUZZ_CLANGXX NAMES clang++ clang++-14)

function(add_fuzzer)
  cmake_parse_arguments(F "" "NAME;SECONDS;CORPUS" "SOURCES;INCLUDES;LIBS" ${ARGN})
  if(NOT FUZZ_CLANGXX)
    message(STATUS "clang++ not found: fuzz target ${F_NAME} not built")
    return()
  endif()
  set(srcs)
  foreach(s ${F_SOURCES})
    get_filename_component(abs ${s} ABSOLUTE)
    list(APPEND srcs ${abs})
  endforeach()
  set(incs)
  foreach(i ${F_INCLUDES})
    get_filename_component(abs ${i} ABSOLUTE)
    list(APPEND incs -I${abs})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME})
  # What the compiler and the linker read, as the other targets record it
  # (tests/deps): one rule per source from a preprocessing pass, which also
  # rebuilds the target when a header changes, and the linker's own list.
  set(deps ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${F_NAME}_build.dir)
  set(flags -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  set(defines)
  foreach(l ${F_LIBS})
    if(l MATCHES "^-[DUI]")
      list(APPEND defines ${l})
    endif()
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${deps}
    COMMAND sh -c "\"$0\" \"$@\" >'${deps}/compile.d'"
            ${FUZZ_CLANGXX} -M -MT ${out} ${flags} ${incs} ${defines} ${srcs}
    COMMAND ${FUZZ_CLANGXX} ${flags} ${incs} ${srcs} ${F_LIBS}
            -Wl,--dependency-file=${deps}/link.d -o ${out}
    DEPENDS ${srcs}
    DEPFILE ${deps}/compile.d
    COMMENT "Building fuzz target ${F_NAME} with clang"
    VERBATIM)
  add_custom_target(${F_NAME}_build ALL DEPENDS ${out})
  if(F_SECONDS)
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.corpus)
    set(seed "")
    if(F_CORPUS)
      get_filename_component(seed ${F_CORPUS} ABSOLUTE)
    endif()
    add_test(NAME fuzz.${F_NAME}
      COMMAND sh -c "rm -rf '${corpus}' && mkdir -p '${corpus}' && { [ -z '${seed}' ] || cp -r '${seed}'/. '${corpus}'/; } && '${out}' -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 '${corpus}'")
    set_tests_properties(fuzz.${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 600)
  endif()
endfunction()
