# The libraries a consumer links. Each is `inflight::<name>` both in this build (an alias) and in
# an install (the exported name), and carries its headers and C++20 as usage requirements, so a
# consumer needs no include path or standard of its own.

# The version header, generated from project(VERSION) into the build tree and installed with the
# other headers.
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.hpp.in
  ${PROJECT_BINARY_DIR}/include/inflight/version.hpp @ONLY)

# inflight_public_library(<target> <name>): makes <target> the package's `inflight::<name>`.
# cmake/install.cmake installs and exports every library registered here.
function(inflight_public_library target name)
  add_library(inflight::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PUBLIC)
    # The project's warnings apply to its own sources; $<BUILD_INTERFACE> keeps them out of the
    # exported link interface (a consumer's code is not held to them).
    target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:inflight_warnings>)
  endif()
  target_include_directories(${target} ${scope}
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${target} ${scope} cxx_std_20)
  set_property(GLOBAL APPEND PROPERTY INFLIGHT_PUBLIC_LIBRARIES ${target})
endfunction()
