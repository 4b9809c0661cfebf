qb_bench(pipe_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipe_bench.cpp LIBS qb_service)
