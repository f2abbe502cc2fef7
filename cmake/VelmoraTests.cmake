include(GoogleTest)

# Every test executable labelled "concurrent" (make test-tsan builds this).
add_custom_target(concurrent_tests)

# velmora_test(NAME SOURCES ... LIBS ... [DISPLAY] [LABELS ...])
# A GoogleTest executable in the run folder. DISPLAY tests run as one CTest case
# under a private Xvfb server, HOME and XDG folders (scripts/with-display.sh).
# The label "concurrent" marks the tests of code that threads share; they also
# run under ThreadSanitizer.
function(velmora_test name)
  cmake_parse_arguments(T "DISPLAY" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VELMORA_BIN_DIR="${VELMORA_BIN_DIR}")
  add_dependencies(${name} velmora_models)
  if("concurrent" IN_LIST T_LABELS)
    add_dependencies(concurrent_tests ${name})
  endif()
  if(T_DISPLAY)
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-display.sh $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS "display;${T_LABELS}" TIMEOUT 600)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
  endif()
endfunction()
