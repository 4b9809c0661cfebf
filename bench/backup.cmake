# A whole backup through the backup client to the local peer over loopback TLS, beside gzip -6
# and a plain TLS write loop.
if(TARGET qb_peer)
  qb_bench(backup_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/backup_bench.cpp LIBS qb_client qb_peer)
  target_include_directories(backup_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
