qb_bench(ipc_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ipc_bench.cpp LIBS qb_ipc qb_uiclient qb_platform)
