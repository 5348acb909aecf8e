# pkg-config files and CMake package configs for the three libraries.
#
# Both follow the public headers: a library whose header includes another library's header
# requires that library (<kiro.h> includes <talo/list.h>: kiro requires talo); whatever a
# library links only for its own implementation (json-c, libm, threads, libkiro under
# libovra) stays out of its consumers' flags. The libraries find each other at run time
# through their run path ($ORIGIN), so a program names only the libraries it calls.
include(CMakePackageConfigHelpers)

# A system install (prefix /usr) names its prefix, so that pkg-config recognises the system
# directories and gives no -I or -L for them. Any other prefix gets .pc files that locate the
# installed tree from their own place, so that the tree can be moved (or staged with DESTDIR)
# and still be found. The choice is made when installing: `cmake --install --prefix` may
# name another prefix than the configured one.
set(pc_relocatable_prefix "\${pcfiledir}/..")
string(REPLACE "/" ";" _libdir_parts "${CMAKE_INSTALL_LIBDIR}")
foreach(_part ${_libdir_parts})
  string(APPEND pc_relocatable_prefix "/..")
endforeach()

function(cam_package name requires description)
  set(PC_NAME ${name})
  set(PC_REQUIRES "")
  foreach(req ${requires})
    list(APPEND PC_REQUIRES "${req} = ${PROJECT_VERSION}")
  endforeach()
  list(JOIN PC_REQUIRES ", " PC_REQUIRES)
  set(PC_DESCRIPTION ${description})
  set(PC_PREFIX "${pc_relocatable_prefix}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/lib.pc.in
                 ${PROJECT_BINARY_DIR}/pkgconfig/relocatable/${name}.pc @ONLY)
  set(PC_PREFIX "/usr")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/lib.pc.in
                 ${PROJECT_BINARY_DIR}/pkgconfig/system/${name}.pc @ONLY)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(_cam_pc \"${PROJECT_BINARY_DIR}/pkgconfig/system/${name}.pc\")
    else()
      set(_cam_pc \"${PROJECT_BINARY_DIR}/pkgconfig/relocatable/${name}.pc\")
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
         TYPE FILE FILES \"\${_cam_pc}\")" COMPONENT ${name}-dev)

  set(CONFIG_REQUIRES "${requires}")
  install(EXPORT ${name}Targets NAMESPACE ${name}::
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name} COMPONENT ${name}-dev)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/libConfig.cmake.in
    ${PROJECT_BINARY_DIR}/${name}Config.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/${name}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/${name}Config.cmake
                ${PROJECT_BINARY_DIR}/${name}ConfigVersion.cmake
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name} COMPONENT ${name}-dev)
endfunction()

cam_package(talo "" "Camera utility library: event loop, sockets, ARP, DNS, ring buffer, frame pool, lists, character sets, schedules, clocks, PCM and byte helpers")
cam_package(kiro "talo" "Camera netlink message bus and log channel")
cam_package(ovra "" "Camera NPU inference engine and vision tasks")
