# A throwaway update key for builds that were given none: the private half stays in the build
# folder (test-update-key.pem, mode 0600) for the tests to sign packages with, the public half
# becomes this build's update key. It is made once per build folder and never leaves it, unless
# ZORNA_TEST_UPDATE_KEY_FILE names another place (the test package keeps its key in debian/, so
# that it outlives the package build's folder). Release builds pass the real public key as
# ZORNA_UPDATE_KEY and skip this file.
find_program(ZORNA_OPENSSL_PROGRAM openssl REQUIRED)
set(ZORNA_TEST_UPDATE_KEY_FILE ${CMAKE_BINARY_DIR}/test-update-key.pem
    CACHE FILEPATH "private half of the throwaway update key, made when missing")
if(NOT EXISTS ${ZORNA_TEST_UPDATE_KEY_FILE})
    execute_process(
        COMMAND ${ZORNA_OPENSSL_PROGRAM} genpkey -algorithm ed25519 -out ${ZORNA_TEST_UPDATE_KEY_FILE}
        RESULT_VARIABLE key_status ERROR_VARIABLE key_error)
    if(NOT key_status EQUAL 0)
        message(FATAL_ERROR "cannot generate the test update key: ${key_error}")
    endif()
    file(CHMOD ${ZORNA_TEST_UPDATE_KEY_FILE} PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
# The raw public key is the last 32 bytes of its DER form.
execute_process(
    COMMAND ${ZORNA_OPENSSL_PROGRAM} pkey -in ${ZORNA_TEST_UPDATE_KEY_FILE} -pubout -outform DER
    COMMAND tail -c 32
    COMMAND ${ZORNA_OPENSSL_PROGRAM} base64 -A
    OUTPUT_VARIABLE test_public_key OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE key_status ERROR_VARIABLE key_error)
string(LENGTH "${test_public_key}" test_public_key_length)
if(NOT key_status EQUAL 0 OR NOT test_public_key_length EQUAL 44)
    message(FATAL_ERROR "cannot read the test update key: ${key_error}")
endif()
# A normal variable: it shadows the empty cache entry for this configure run only, so the cache
# never holds a key that the next run could mistake for a real one.
set(ZORNA_UPDATE_KEY "${test_public_key}")
message(STATUS "Update key: throwaway test key from ${ZORNA_TEST_UPDATE_KEY_FILE} (not for release)")
if(CMAKE_BUILD_TYPE STREQUAL "Release")
    message(WARNING "Release build with the throwaway test update key: pass -DZORNA_UPDATE_KEY=<key>")
endif()
