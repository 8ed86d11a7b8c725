# One switch for the whole build, so that every library and test links the same runtime.
if(INFLIGHT_SANITIZE)
  add_compile_options(-fsanitize=${INFLIGHT_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${INFLIGHT_SANITIZE})
endif()
