# New connections per request, full or resumed handshakes, for bench/vs_nginx.sh.
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
add_executable(bench_tls_connect_client ${CMAKE_CURRENT_LIST_DIR}/tls_connect_client.c)
target_link_libraries(bench_tls_connect_client PRIVATE OpenSSL::SSL Threads::Threads)
