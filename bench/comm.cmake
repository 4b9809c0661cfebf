# Item throughput of the messenger over loopback TLS, beside a plain TLS write loop; request/reply
# round trips per second from several threads sharing one messenger.
if(TARGET qb_peer)
  qb_bench(comm_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/comm_bench.cpp LIBS qb_comm qb_peer)
endif()
