# The console host that drives the control through the shared module, as a
# program on Linux would; the end-to-end test runs it beside the daemon.
if(TARGET control_tests AND TARGET KivVoIP AND TARGET velmorand)
    add_executable(kivvoip_console_host ${CMAKE_CURRENT_SOURCE_DIR}/control/host/KivVoIPConsoleHost.cpp)
    target_link_libraries(kivvoip_console_host PRIVATE velmoran_platform)
    target_include_directories(kivvoip_console_host PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    add_dependencies(control_tests kivvoip_console_host)
    target_compile_definitions(control_tests PRIVATE KIVVOIP_HOST_PATH="$<TARGET_FILE:kivvoip_console_host>")
endif()
