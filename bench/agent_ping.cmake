add_executable(bench_ping_echo_server ${CMAKE_CURRENT_SOURCE_DIR}/ping_echo_server.c)
add_executable(bench_ping_client ${CMAKE_CURRENT_SOURCE_DIR}/ping_client.c)
