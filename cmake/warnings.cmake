# Warnings are errors on every target of the project, for GCC and Clang alike.
add_library(inflight_warnings INTERFACE)
target_compile_options(inflight_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wdouble-promotion -Wformat=2 -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 reports overlapping copies inside std::string's own operator+ when it inlines it at -O2
  # and above (a known false positive of that release), so optimised builds would not compile.
  target_compile_options(inflight_warnings INTERFACE -Wno-restrict)
endif()
