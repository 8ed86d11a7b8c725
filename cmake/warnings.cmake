# Warnings are errors on every target of the project, for GCC and Clang alike.
add_library(inflight_warnings INTERFACE)
target_compile_options(inflight_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion -Wformat=2 -Werror)
