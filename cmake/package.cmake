# pkg-config files and CMake package configs for the three libraries.
include(CMakePackageConfigHelpers)

# The .pc files locate the installed tree from their own place, so an installed tree can be
# moved (or staged with DESTDIR) and still be found.
set(PC_PREFIX "\${pcfiledir}/..")
string(REPLACE "/" ";" _libdir_parts "${CMAKE_INSTALL_LIBDIR}")
foreach(_part ${_libdir_parts})
  string(APPEND PC_PREFIX "/..")
endforeach()

function(cam_package name requires libs_private description)
  set(PC_NAME ${name})
  set(PC_REQUIRES ${requires})
  set(PC_LIBS_PRIVATE ${libs_private})
  set(PC_DESCRIPTION ${description})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/lib.pc.in ${PROJECT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  install(EXPORT ${name}Targets NAMESPACE ${name}::
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/${name}Config.cmake.in
    ${PROJECT_BINARY_DIR}/${name}Config.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/${name}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/${name}Config.cmake
                ${PROJECT_BINARY_DIR}/${name}ConfigVersion.cmake
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
endfunction()

cam_package(talo "" "-lpthread" "Camera utility library: containers, text, time and byte helpers")
cam_package(kiro "talo" "" "Camera netlink message bus and log channel")
cam_package(ovra "kiro json-c" "-lm" "Camera NPU inference engine and vision tasks")
