# Thin archives: a static library names its objects instead of holding a
# second copy of them.
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

# One static library per subsystem; its sources are the folder's .cpp files,
# so adding a file needs no CMake edit.
function(velmars_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;EXCLUDE" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Every static velmars_* library of dir and its sub-folders, appended to out.
function(velmars_collect_libraries dir out)
  set(found ${${out}})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(target MATCHES "^velmars_" AND type STREQUAL "STATIC_LIBRARY")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    velmars_collect_libraries(${sub} found)
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# velmars_product: the whole product (every library of src/) as one shared
# library, which the test programs link instead of a static copy each. A
# program that links it must not link the static libraries too: a singleton
# would then exist twice in one process.
function(velmars_product_library)
  set(libs)
  velmars_collect_libraries(${PROJECT_SOURCE_DIR}/src libs)
  # What the libraries pass on to their users, without themselves.
  set(usage)
  foreach(lib IN LISTS libs)
    get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    foreach(dep IN LISTS deps)
      if(dep AND NOT dep MATCHES "^velmars_" AND NOT dep MATCHES "^\\$<LINK_ONLY:")
        list(APPEND usage ${dep})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES usage)
  set(source ${PROJECT_BINARY_DIR}/velmars_product.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The product's code comes from its static libraries.\n")
  add_library(velmars_product SHARED ${source})
  target_link_libraries(velmars_product PRIVATE -Wl,--whole-archive ${libs} -Wl,--no-whole-archive)
  target_link_libraries(velmars_product INTERFACE ${usage})
  target_include_directories(velmars_product INTERFACE ${PROJECT_SOURCE_DIR}/src)
  # Like the test programs, it keeps its symbols but not the debug
  # information, which the objects and the installer keep.
  target_link_options(velmars_product PRIVATE -Wl,--strip-debug)
endfunction()

# One test program per folder tests/<dir> (<dir>_tests), of its *_test.cpp
# files, each test case run as its own ctest process (the system has
# process-wide singletons). When VELMARS_TESTS_ONLY is set, only the dirs and
# dir/stem entries it lists.
# The files of a test program compile in batches of four, one compiler run
# each: the test headers (gtest, json, the support) are then read once per
# batch, which halves the tests' compile time. Helpers of one folder's test
# files therefore need names of their own, even in anonymous namespaces.
option(VELMARS_TEST_UNITY "Compile each test program's files in batches of four" ON)

function(velmars_tests dir)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  set(chosen)
  foreach(src IN LISTS test_sources)
    get_filename_component(stem ${src} NAME_WE)
    if(DEFINED VELMARS_TESTS_ONLY AND NOT dir IN_LIST VELMARS_TESTS_ONLY
       AND NOT "${dir}/${stem}" IN_LIST VELMARS_TESTS_ONLY)
      continue()
    endif()
    list(APPEND chosen ${src})
  endforeach()
  if(NOT chosen)
    return()
  endif()
  string(REPLACE "/" "_" target "${dir}_tests")
  add_executable(${target} ${chosen})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${VELMARS_TEST_UNITY} UNITY_BUILD_BATCH_SIZE 4)
  if(VELMARS_TEST_UNITY)
    # A test file included into its batch is no longer the main file, so gcc
    # takes a TEST_F of a fixture in an anonymous namespace for a header's class.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  # velmars_test_main gives each test process a home of its own.
  target_link_libraries(${target} PRIVATE velmars_test_main velmars_test_support GTest::gtest GTest::gmock)
  set_property(GLOBAL APPEND PROPERTY VELMARS_TEST_TARGETS ${target})
  # HOME is the guard folder that the test_home fixture checks is left empty
  # (see tests/CMakeLists.txt).
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300
      ENVIRONMENT "VELMARS_BUILD_DIR=${PROJECT_BINARY_DIR};VELMARS_SOURCE_DIR=${PROJECT_SOURCE_DIR};HOME=${VELMARS_GUARD_HOME}"
      ENVIRONMENT_MODIFICATION "${VELMARS_GUARD_UNSET}"
      FIXTURES_REQUIRED test_home)
endfunction()
