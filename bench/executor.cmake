add_executable(executor_bench ${CMAKE_CURRENT_LIST_DIR}/executor_bench.cpp)
target_link_libraries(executor_bench PRIVATE tessaron_executor benchmark::benchmark Threads::Threads)
set_target_properties(executor_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
