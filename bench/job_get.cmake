# "job.get" answer time against the size of the job's log (Google Benchmark).
if(benchmark_FOUND)
    add_executable(bench_job_get ${CMAKE_CURRENT_SOURCE_DIR}/job_get.cpp)
    target_link_libraries(bench_job_get PRIVATE zorna_agent benchmark::benchmark)
endif()
