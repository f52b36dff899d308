# tolvane_server_test(<name> SOURCES <files> [LIBS <targets>] [ENV <k=v>...])
# A QtTest against the private mail servers: label "servers", runs after the fixture
# "mailservers" has started them, finds them through env TOLVANE_SERVERS_STATE and links the
# helper library tolvane_test_servers (tests/servers/test_servers.h).
# Test folders configured before tests/servers include this file themselves:
#   include(${CMAKE_SOURCE_DIR}/tests/servers/server_test.cmake)
include_guard(GLOBAL)

# Debian's interpreter: it has python3-aiosmtpd, which a pyenv or venv python3 may not.
set(TOLVANE_SERVERS_PYTHON /usr/bin/python3 CACHE FILEPATH "python3 that runs the test mail servers")

function(tolvane_server_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
    tolvane_test(${name}
        SOURCES ${T_SOURCES}
        LIBS tolvane_test_servers ${T_LIBS}
        LABELS servers
        ENV "TOLVANE_SERVERS_STATE=${CMAKE_BINARY_DIR}/mailservers" ${T_ENV})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED mailservers)
endfunction()
