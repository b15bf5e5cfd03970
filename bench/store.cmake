# The store: Update on a full document (tmpfs and disk) and one password derivation, next to a
# plain C program doing the same derivation straight through OpenSSL.
if(benchmark_FOUND)
    add_executable(bench_store ${CMAKE_CURRENT_SOURCE_DIR}/store_bench.cpp)
    target_link_libraries(bench_store PRIVATE zorna_store benchmark::benchmark)
endif()
add_executable(bench_pbkdf2_plain ${CMAKE_CURRENT_SOURCE_DIR}/pbkdf2_plain.c)
target_link_libraries(bench_pbkdf2_plain PRIVATE OpenSSL::Crypto)
