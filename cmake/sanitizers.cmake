# One switch for the whole build, so that every library and test links the same runtime.
if(INFLIGHT_SANITIZE)
  add_compile_options(-fsanitize=${INFLIGHT_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${INFLIGHT_SANITIZE})
endif()
# Clang 14 cannot assemble UBSan's function-type check on coroutine frames ("Cannot represent a
# difference across sections"), so the clang-asan preset did not build; leave that one check out.
if(INFLIGHT_SANITIZE MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
  add_compile_options(-fno-sanitize=function)
endif()
