# One switch for the whole build, so that every library and test links the same runtime. The
# options are directory-scoped: in a parent project that adds inflight, they reach only inflight's
# own targets.
if(INFLIGHT_SANITIZE)
  add_compile_options(-fsanitize=${INFLIGHT_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${INFLIGHT_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND INFLIGHT_SANITIZE MATCHES "undefined")
    # Clang 14's function-type check cannot assemble coroutine frames ("Cannot represent a
    # difference across sections"); the other undefined-behaviour checks stay on.
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
