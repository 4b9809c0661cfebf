# The snapshot of a large file on a file system without shared extents, beside cp, and its
# life as the backup job spends it.
qb_bench(snapshot_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/snapshot_bench.cpp LIBS qb_jobs)
add_dependencies(snapshot_bench SnapLib6 SnapLib5)
target_compile_definitions(snapshot_bench PRIVATE QB_SNAPLIB_DIR="$<TARGET_FILE_DIR:SnapLib6>/")
