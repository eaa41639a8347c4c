include(GoogleTest)

# add_unit_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [RUN_SERIAL])
#
# One test executable; every GoogleTest case becomes its own CTest test, so
# `ctest -j` spreads them over the cores and a failure names the case.
# Tests that link gRPC or start the daemon carry the label "grpc": Debian's
# gRPC and protobuf are not built with ThreadSanitizer, so the TSan build skips them.
# RUN_SERIAL: the executable's cases never run beside another test (for tests
# that need a fixed, machine-wide resource such as a well-known port).
function(add_unit_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(props)
    set(props PROPERTIES ${props})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${props})
endfunction()
