# Helpers shared by every folder's CMakeLists.txt, the sanitizers and the warnings.
include(GoogleTest)
include(GNUInstallDirs)

# "cmake --install" puts the service, the monitor and the snapshot libraries in one folder of
# their own, since the service starts and loads them from beside itself; the file-manager
# extension and its registration script go there too. Components: service, tray, shellext.
set(QB_INSTALL_PROGRAM_DIR ${CMAKE_INSTALL_LIBEXECDIR}/quilletbackup)

# QB_SANITIZE: empty takes the build type's default (ON for Debug only).
set(QB_SANITIZERS "${QB_SANITIZE}")
if(QB_SANITIZERS STREQUAL "")
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(QB_SANITIZERS ON)
  else()
    set(QB_SANITIZERS OFF)
  endif()
endif()
string(TOLOWER "${QB_SANITIZERS}" QB_SANITIZERS)
set(QB_TEST_ENV "")
if(QB_SANITIZERS STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(QB_TEST_ENV "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")
elseif(QB_SANITIZERS MATCHES "^(on|yes|true|1|address)$")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT QB_SANITIZERS MATCHES "^(off|no|false|0)$")
  message(FATAL_ERROR "QB_SANITIZE must be ON, thread or OFF, not '${QB_SANITIZE}'")
endif()
if(QB_BUILD_FUZZ AND QB_SANITIZERS STREQUAL "thread")
  message(FATAL_ERROR "The fuzz targets build with AddressSanitizer, which QB_SANITIZE=thread excludes")
endif()
message(STATUS "QuilletBackup: ${CMAKE_BUILD_TYPE} build, ${CMAKE_CXX_COMPILER_ID}, sanitizers: ${QB_SANITIZERS}")

set(QB_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false -Wrestrict, -Wstringop-overflow and -Warray-bounds hits from inlined
  # std::string code at -O3.
  list(APPEND QB_WARNINGS -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=array-bounds)
endif()

# qb_quiet_false_uninitialized(<files...>): GCC 12 reports -Wmaybe-uninitialized inside the
# standard library for these files at -O2 and above, a known false positive; silenced there only.
function(qb_quiet_false_uninitialized)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      APPEND PROPERTY COMPILE_OPTIONS -Wno-maybe-uninitialized)
  endif()
endfunction()

# qb_quiet_false_restrict(<files...>): GCC 12 reports -Wrestrict inside std::string for these
# files at -O2 and above (a literal put before a string, or assigned to one: the copy it names
# cannot overlap), a known false positive fixed in GCC 13; silenced there only.
function(qb_quiet_false_restrict)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set_property(SOURCE ${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      APPEND PROPERTY COMPILE_OPTIONS -Wno-restrict)
  endif()
endfunction()

# qb_library(<name> [LIBS <deps...>]): a static library of every .cpp in the folder.
function(qb_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QB_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# qb_test(<name> [LIBS <deps...>] [ENV <NAME=value>] [TIMEOUT <seconds>] [EXCLUDE <files...>]):
# one GoogleTest program of every *_test.cpp in the folder but those EXCLUDE names; ENV is one
# environment setting for each of its tests, TIMEOUT the longest each may run (300 s when not
# given).
function(qb_test name)
  cmake_parse_arguments(ARG "" "ENV;TIMEOUT" "LIBS;SOURCES;EXCLUDE" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    foreach(excluded ${ARG_EXCLUDE})
      list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
    endforeach()
  endif()
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${QB_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qb_testsupport GTest::gtest GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT})
  # One setting only passes through test discovery; a ThreadSanitizer build has no use for the
  # folder's own (LeakSanitizer) setting and takes its suppressions instead.
  set(env "${ARG_ENV}")
  if(QB_TEST_ENV)
    set(env "${QB_TEST_ENV}")
  endif()
  if(env)
    list(APPEND properties ENVIRONMENT "${env}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

# qb_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program.
function(qb_bench name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QB_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# qb_precompile_qt(<target> [<more headers>...]): the Qt Widgets headers most tray sources use,
# precompiled once for the target; parsing them is most of such a source's compile time.
function(qb_precompile_qt target)
  target_precompile_headers(${target} PRIVATE
    <QApplication> <QCheckBox> <QComboBox> <QCoreApplication> <QDialog> <QDialogButtonBox>
    <QGridLayout> <QHBoxLayout> <QLabel> <QLineEdit> <QMenu> <QMessageBox> <QObject> <QPainter>
    <QProgressBar> <QPushButton> <QRadioButton> <QString> <QTableView> <QVBoxLayout> <QWidget>
    <functional> <memory> <string> <vector> ${ARGN})
endfunction()
