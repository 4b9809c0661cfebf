qb_bench(pipeline_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pipeline_bench.cpp LIBS qb_jobs)
target_include_directories(pipeline_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
