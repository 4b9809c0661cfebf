qb_bench(pipe_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipe_bench.cpp ${CMAKE_SOURCE_DIR}/tests/support/TempDir.cpp
  LIBS qb_service)
target_include_directories(pipe_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
