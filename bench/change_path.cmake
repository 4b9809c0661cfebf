qb_bench(change_path_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/change_path_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/TempDir.cpp LIBS qb_service)
target_include_directories(change_path_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
