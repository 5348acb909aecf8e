# Debian binary packages of the install components, made by cpack in a build configured for
# the system prefix (the deb and deb-armhf presets; scripts/package builds both):
#
#   libtalo1, libkiro1, libovra1   the shared libraries, named by their SONAME
#   libtalo-dev, ...               headers, link name, pkg-config and CMake files
#   kiro-tools                     bin/kiro with its manual page and bash completion
#
# Versions are the project's. Dependencies on other Debian packages come from
# dpkg-shlibdeps; those among the project's own packages are stated here, since the
# project's libraries are not installed where dpkg-shlibdeps looks for them.
set(CAM_DEB_MAINTAINER "Camera platform developers <camera-platform@example.com>" CACHE STRING
    "Maintainer field of the Debian packages")

# The Debian architecture of what is built: the cross build names its own.
if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
  set(cam_deb_arch armhf)
elseif(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "x86_64-linux-gnu")
  set(cam_deb_arch amd64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE cam_deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CAM_DEB_MAINTAINER}")
# Each package's description starts with its own synopsis: cpack puts the project's summary
# in front of it unless the summary is cpack's own default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${cam_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Lets dpkg-shlibdeps find the project's libraries that a package links (and skip them).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/talo ${PROJECT_BINARY_DIR}/kiro ${PROJECT_BINARY_DIR}/ovra)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps reads the architecture it resolves for from the environment, and picks the
# matching objdump.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackEnvironment.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "set(ENV{DEB_HOST_ARCH} \"${cam_deb_arch}\")
if(NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL \"/usr\")
  message(FATAL_ERROR \"Debian packages install under /usr: build them from the deb or \"
                      \"deb-armhf preset (scripts/package), not this build for \"
                      \"\${CPACK_PACKAGING_INSTALL_PREFIX}\")
endif()
")

# Every package carries its copyright notice and the changelog, as Debian packages do; a
# plain `cmake --install` leaves them out (EXCLUDE_FROM_ALL: only a component install, as
# cpack makes, writes them).
execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%cD
                OUTPUT_VARIABLE cam_deb_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                RESULT_VARIABLE cam_git_status)
if(NOT cam_git_status EQUAL 0 OR cam_deb_date STREQUAL "")
  string(TIMESTAMP cam_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(cam_deb_doc ${PROJECT_BINARY_DIR}/deb)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${cam_deb_doc}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${cam_deb_doc}/changelog OUTPUT_FILE ${cam_deb_doc}/changelog.gz)

# cam_deb_component(COMPONENT PACKAGE SECTION DEPENDS SUMMARY DESCRIPTION)
function(cam_deb_component component package section depends summary description)
  string(TOUPPER ${component} c)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${package} PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_PACKAGE_DEPENDS "${depends}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_DESCRIPTION "${summary}\n${description}" PARENT_SCOPE)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${cam_deb_doc}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

set(cam_v ${PROJECT_VERSION})
set(cam_so ${PROJECT_VERSION_MAJOR})
# Descriptions: a synopsis, then lines of at most 79 characters.
set(cam_about "They are the support libraries of an embedded Linux camera, linked by
its application processes, with plain C interfaces; on a PC they run
against host stand-ins for the NPU and the kernel side of the netlink bus.")
if(OVRA_NPU STREQUAL "host")
  set(cam_npu "This build runs the networks on the host NPU emulator, from host model
descriptions.")
  set(cam_npu_header " and <ovra_host_npu.h>")
else()
  set(cam_npu "This build runs the networks on the SoC vendor's NPU libraries.")
  set(cam_npu_header "")
endif()
cam_deb_component(talo libtalo${cam_so} libs ""
  "camera utility library"
  "libtalo gives the camera's applications an event loop, socket helpers and
an ARP probe, an asynchronous DNS resolver, a ring buffer and a face
background buffer pool, intrusive lists, character-set conversion (UTF-8,
UCS-2, GB2312), the weekly arming schedule, clock and process helpers, PCM
resampling and byte helpers.
${cam_about}")
cam_deb_component(talo-dev libtalo-dev libdevel "libtalo${cam_so} (= ${cam_v})"
  "camera utility library - development files"
  "The headers <talo.h> and <talo/*.h>, the link name, the pkg-config file
talo.pc and the CMake package talo (talo::talo) of libtalo.
${cam_about}")
cam_deb_component(kiro libkiro${cam_so} libs "libtalo${cam_so} (>= ${cam_v})"
  "camera netlink message bus"
  "libkiro carries checksummed frames between the camera's processes over
netlink datagrams, with endpoints that learn each other, and the
process-wide remote log call whose records reach the log collector.
${cam_about}")
cam_deb_component(kiro-dev libkiro-dev libdevel
  "libkiro${cam_so} (= ${cam_v}), libtalo-dev (= ${cam_v})"
  "camera netlink message bus - development files"
  "The header <kiro.h>, the link name, the pkg-config file kiro.pc and the
CMake package kiro (kiro::kiro) of libkiro. <kiro.h> includes libtalo's
lists, hence libtalo-dev.
${cam_about}")
cam_deb_component(ovra libovra${cam_so} libs
  "libkiro${cam_so} (>= ${cam_v}), libtalo${cam_so} (>= ${cam_v})"
  "camera NPU inference engine"
  "libovra runs the camera's vision tasks on its NPU: object detection, face
landmarks, head pose, quality, anti-spoofing and face recognition features.
${cam_npu}
${cam_about}")
cam_deb_component(ovra-dev libovra-dev libdevel "libovra${cam_so} (= ${cam_v})"
  "camera NPU inference engine - development files"
  "The headers <ovra.h>${cam_npu_header}, the link name, the pkg-config
file ovra.pc and the CMake package ovra (ovra::ovra) of libovra.
${cam_about}")
set(CPACK_COMPONENTS_ALL talo talo-dev kiro kiro-dev ovra ovra-dev)
# The run-time packages have the dynamic linker's cache rebuilt by dpkg's trigger.
foreach(c TALO KIRO OVRA)
  set(CPACK_DEBIAN_${c}_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
endforeach()
if(TARGET kiro_tool)
  cam_deb_component(kiro-tools kiro-tools net "libkiro${cam_so} (>= ${cam_v})"
    "camera message bus tools"
    "kiro is the command-line tool of the camera's netlink message bus: the
log collector (kiro logd), a listener that prints the frames of chosen
message ids, and commands that send a message or write a log record as a
camera process does.
${cam_about}")
  list(APPEND CPACK_COMPONENTS_ALL kiro-tools)
endif()

include(CPack)
