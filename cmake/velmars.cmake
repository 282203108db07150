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

# One test program per *_test.cpp file of tests/<dir>, each test case run as
# its own ctest process (the system has process-wide singletons). When
# VELMARS_TESTS_ONLY is set, only the dirs and dir/stem entries it lists.
function(velmars_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  foreach(src IN LISTS test_sources)
    get_filename_component(stem ${src} NAME_WE)
    if(DEFINED VELMARS_TESTS_ONLY AND NOT dir IN_LIST VELMARS_TESTS_ONLY
       AND NOT "${dir}/${stem}" IN_LIST VELMARS_TESTS_ONLY)
      continue()
    endif()
    set(target ${dir}_${stem})
    string(REPLACE "/" "_" target ${target})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE velmars_test_support ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    # Test programs keep their symbols but not the libraries' debug
    # information: a fifth of the build tree and of the link time.
    target_link_options(${target} PRIVATE -Wl,--strip-debug)
    set_property(GLOBAL APPEND PROPERTY VELMARS_TEST_TARGETS ${target})
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "VELMARS_BUILD_DIR=${PROJECT_BINARY_DIR};VELMARS_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endforeach()
endfunction()
