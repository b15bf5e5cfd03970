# The fuzz build (ZORNA_FUZZ=ON, clang only): every module is instrumented for libFuzzer and built
# with AddressSanitizer and UndefinedBehaviorSanitizer; fuzz/ adds one executable per target.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZORNA_FUZZ needs clang (CC=clang-19 CXX=clang++-19)")
endif()
if(ZORNA_SANITIZE OR ZORNA_TSAN)
    message(FATAL_ERROR "ZORNA_FUZZ brings its own sanitizers")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
