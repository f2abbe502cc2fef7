include(GoogleTest)

# Every test executable labelled "concurrent" (make test-tsan builds this).
add_custom_target(concurrent_tests)

# Sanitized builds run several times slower; their tests get longer limits.
if(VELMORA_SANITIZE)
  set(VELMORA_TEST_TIMEOUT_SCALE 3)
else()
  set(VELMORA_TEST_TIMEOUT_SCALE 1)
endif()

# velmora_test(NAME SOURCES ... LIBS ... [DISPLAY] [LABELS ...])
# A GoogleTest executable in the run folder. DISPLAY tests run as one CTest case
# under a private Xvfb server, HOME and XDG folders (scripts/with-display.sh).
# The label "concurrent" marks the tests of code that threads share; they also
# run under ThreadSanitizer.
function(velmora_test name)
  cmake_parse_arguments(T "DISPLAY" "" "SOURCES;LIBS;LABELS" ${ARGN})
  math(EXPR case_timeout "300 * ${VELMORA_TEST_TIMEOUT_SCALE}")
  math(EXPR display_timeout "600 * ${VELMORA_TEST_TIMEOUT_SCALE}")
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
    set_tests_properties(${name} PROPERTIES LABELS "display;${T_LABELS}" TIMEOUT ${display_timeout})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${case_timeout})
    # Discovery hands its properties on as a flat list, which splits a list of
    # labels into property names; the labels are set once the tests are known.
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_file}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()
