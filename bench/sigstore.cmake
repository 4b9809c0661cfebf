# The signature store's index: heap bytes per signature, and puts, look-ups and drops.
qb_bench(sigstore_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sigstore_bench.cpp LIBS qb_jobs)
