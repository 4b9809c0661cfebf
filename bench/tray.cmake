qb_bench(tray_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tray_bench.cpp LIBS qb_tray qb_catalog)
