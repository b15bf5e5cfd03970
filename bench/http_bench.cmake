# The HTTPS layer alone (with the panel's security headers), for bench/http_vs_nginx.sh.
add_executable(http_bench_server ${CMAKE_CURRENT_LIST_DIR}/http_bench_server.cpp)
target_link_libraries(http_bench_server PRIVATE zorna_web zorna_http)
