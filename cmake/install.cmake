# Installs the headers, the libraries registered by inflight_public_library, the executable, and
# the files through which other builds find them: a CMake package (find_package(inflight)) and a
# pkg-config file (pkg-config inflight).
include(CMakePackageConfigHelpers)

set(INFLIGHT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/inflight)

get_property(inflight_libraries GLOBAL PROPERTY INFLIGHT_PUBLIC_LIBRARIES)
install(TARGETS ${inflight_libraries} EXPORT inflightTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS inflight RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/include/inflight/version.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/inflight)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT inflightTargets NAMESPACE inflight:: DESTINATION ${INFLIGHT_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/inflightConfig.cmake.in
  ${PROJECT_BINARY_DIR}/inflightConfig.cmake INSTALL_DESTINATION ${INFLIGHT_CMAKE_DIR})
# Before 1.0 a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/inflightConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/inflightConfig.cmake
  ${PROJECT_BINARY_DIR}/inflightConfigVersion.cmake DESTINATION ${INFLIGHT_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so it stays right under `cmake --install
# --prefix` and when the tree is moved; absolute directories are written as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(INFLIGHT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(INFLIGHT_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(INFLIGHT_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH up "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(INFLIGHT_PC_PREFIX "\${pcfiledir}/${up}")
  set(INFLIGHT_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(INFLIGHT_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/inflight.pc.in ${PROJECT_BINARY_DIR}/inflight.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/inflight.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
