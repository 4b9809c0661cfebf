qb_bench(scanner_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanner_bench.cpp LIBS qb_service)
