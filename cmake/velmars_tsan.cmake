# The ThreadSanitizer build (-DVELMARS_TSAN=ON): clang with -fsanitize=thread
# over all of our code, and only the tests of the threaded subsystems (the
# analytics SDK and its reporter, IPC, the downloader, the logger, the worker
# pool) with the tools they start. Configure it in a build tree of its own with clang-14;
# the normal build is untouched.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VELMARS_TSAN needs clang (-DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14)")
endif()
add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
add_link_options(-fsanitize=thread)

# <dir> takes every test program of tests/<dir>; <dir>/<stem> one of them.
set(VELMARS_TESTS_ONLY report ipc downloader telemetry/reporter_test telemetry/init_report_test
    foundation/logger_test foundation/log_burst_test foundation/worker_pool_test)
set(VELMARS_TSAN_TOOLS tally_tool ipc_tool ranger_get)
