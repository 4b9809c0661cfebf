qb_bench(monitor_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/monitor_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/LoopMount.cpp ${CMAKE_SOURCE_DIR}/tests/support/TempDir.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/ChildProcess.cpp
  LIBS qb_driver qb_service)
target_include_directories(monitor_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
add_dependencies(monitor_bench QuilletBackupMonitor)
target_compile_definitions(monitor_bench PRIVATE QB_MONITOR_PROGRAM="$<TARGET_FILE:QuilletBackupMonitor>")
