# ulvane_add_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>] [LABELS <l...>])
# Registers a Qt Test executable with ctest. Every test runs headless: the offscreen platform is
# a property of the test, not something the caller has to remember.
function(ulvane_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  # No test records into the user's alert history or notifies on the user's desktop: each has
  # a data folder of its own and a session bus address that leads nowhere.
  set(_isolation "XDG_DATA_HOME=${CMAKE_BINARY_DIR}/tests/data/${name};XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/tests/cache/${name};DBUS_SESSION_BUS_ADDRESS=unix:path=${CMAKE_BINARY_DIR}/tests/no-bus")
  # Nor do they take the developer's language: the built-in English unless a test says otherwise.
  string(APPEND _isolation ";LANG=C.UTF-8;LANGUAGE=;LC_ALL=;LC_MESSAGES=")
  math(EXPR fn_timeout "${T_TIMEOUT} * 1000")
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QTEST_FUNCTION_TIMEOUT=${fn_timeout};ULVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin;ULVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};QT_LOGGING_RULES=qt.multimedia*=false;${_isolation};${T_ENVIRONMENT}")
endfunction()
