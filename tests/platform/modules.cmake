# The in-process server that the creation tests load with dlopen.
add_library(platform_test_server MODULE ${CMAKE_CURRENT_SOURCE_DIR}/platform/modules/TestServerModule.cpp)
target_link_libraries(platform_test_server PRIVATE velmoran_platform)
add_dependencies(platform_tests platform_test_server)
target_compile_definitions(platform_tests PRIVATE PLATFORM_TEST_SERVER_PATH="$<TARGET_FILE:platform_test_server>"
                                             PLATFORM_TEST_SERVER_WIDE_PATH=L"$<TARGET_FILE:platform_test_server>")
