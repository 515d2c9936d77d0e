add_executable(control_bench ${CMAKE_CURRENT_LIST_DIR}/control_bench.cpp)
target_link_libraries(control_bench PRIVATE tessaron_control benchmark::benchmark OpenSSL::SSL OpenSSL::Crypto
                      Threads::Threads)
set_target_properties(control_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
