add_executable(signing_bench ${CMAKE_CURRENT_LIST_DIR}/signing_bench.cpp)
target_link_libraries(signing_bench PRIVATE tessaron_signing benchmark::benchmark OpenSSL::Crypto)
set_target_properties(signing_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
