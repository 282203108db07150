# The fuzzing build (-DVELMARS_FUZZ=ON): clang with libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer over all of our code. Configure it in a build
# tree of its own with clang-14 as the compiler; the normal build is untouched.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VELMARS_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14)")
endif()
# Every finding must stop the run, undefined behaviour included.
add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# A finding's stack needs file and line, nothing more of the debug information.
add_compile_options(-gline-tables-only)
