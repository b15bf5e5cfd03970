# Builds the files under static/ into the program as a table of byte arrays.
file(GLOB_RECURSE zorna_static_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/static/*)
set(zorna_static_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_files.cpp)
add_custom_command(
    OUTPUT ${zorna_static_cpp}
    COMMAND ${CMAKE_COMMAND} -DSTATIC_DIR=${CMAKE_CURRENT_SOURCE_DIR}/static -DOUT=${zorna_static_cpp}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_generate.cmake
    DEPENDS ${zorna_static_files} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_generate.cmake
    COMMENT "Embedding static files")
add_library(zorna_static STATIC ${zorna_static_cpp})
target_include_directories(zorna_static PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
