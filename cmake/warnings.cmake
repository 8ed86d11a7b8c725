# Warnings are errors on every target of the project, for GCC and Clang alike.
add_library(inflight_warnings INTERFACE)
target_compile_options(inflight_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion -Wformat=2 -Werror)
# GCC 12 at -O2 and above reports std::string concatenation ("a" + s) as an overlapping memcpy
# (its bug 105651), which fails the optimised build; later versions do not.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(inflight_warnings INTERFACE -Wno-restrict)
endif()
