qb_bench(catalog_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/catalog_bench.cpp LIBS qb_catalog)
