# cam_add_library(NAME [LINKS libs...] [PRIVATE_LINKS libs...] [STATIC_LINKS libs...]
#                  [INCLUDE dir] [SHARED_CXX_RUNTIME])
#
# Builds one library three ways from a single set of objects. The objects come from each
# source folder's own CMakeLists.txt, which names its files with
# target_sources(NAME_obj PRIVATE ...): no globbing, so a tool or test peer placed next to
# the library's sources never slips into it.
#   NAME_obj     object library (position independent, hidden visibility)
#   NAME         the shared library with SONAME libNAME.so.<major>, the product
#   NAME_static  static archive of the same objects, for tests that reach internals
# LINKS are the libraries whose headers the public headers include: a program that links
# NAME links them too. PRIVATE_LINKS serve the implementation only. STATIC_LINKS replace both
# for the static archive (default: LINKS and PRIVATE_LINKS).
# SHARED_CXX_RUNTIME links the toolchain's libstdc++ instead of the private run-time pieces
# below: for a library that calls another C++ library (whose objects and exceptions must meet
# the same runtime that made them).
#
# The version header <NAME/version.h> (version macros and NAME_version()) is generated from
# the project's version into the build tree; the public header includes it.
function(cam_add_library name)
  cmake_parse_arguments(ARG "SHARED_CXX_RUNTIME" "INCLUDE" "LINKS;PRIVATE_LINKS;STATIC_LINKS"
                        ${ARGN})
  string(TOUPPER ${name} LIB)
  set(lib ${name})
  set(generated ${PROJECT_BINARY_DIR}/generated/${name}/include)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in ${generated}/${name}/version.h @ONLY)
  install(FILES ${generated}/${name}/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${name}
          COMPONENT ${name}-dev)

  add_library(${name}_obj OBJECT)
  set_target_properties(${name}_obj PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name}_obj PUBLIC
    $<BUILD_INTERFACE:${ARG_INCLUDE}> $<BUILD_INTERFACE:${generated}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${PROJECT_SOURCE_DIR})
  # The objects see the include paths of their dependencies but link nothing themselves.
  foreach(dep ${ARG_LINKS} ${ARG_PRIVATE_LINKS})
    if(TARGET ${dep})
      target_include_directories(${name}_obj PUBLIC
        $<TARGET_PROPERTY:${dep},INTERFACE_INCLUDE_DIRECTORIES>)
    endif()
  endforeach()
  target_link_libraries(${name}_obj PRIVATE cam_flags cam_base)
  # No exception ever crosses the C interface, so the libraries are built without them.
  target_compile_options(${name}_obj PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)

  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_obj>)
  # Installed, the library finds the project's other libraries beside itself, wherever the
  # tree is installed.
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "$ORIGIN")
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${ARG_INCLUDE}> $<BUILD_INTERFACE:${generated}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})
  target_link_options(${name} PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/c_abi.map)
  # The compiler's helper routines (32-bit ARM has no divide instruction in its baseline, so
  # every division calls one) are linked in, so the camera needs no libgcc_s.
  target_link_options(${name} PRIVATE -static-libgcc)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/c_abi.map)
  # Every symbol a library needs must come from its declared dependencies. Sanitizer builds
  # leave the runtime to the executable (clang links it only there).
  if(CAM_SANITIZE STREQUAL "" AND NOT CAM_BUILD_FUZZ)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  if(CAM_SANITIZE STREQUAL "" AND NOT CAM_BUILD_FUZZ AND NOT ARG_SHARED_CXX_RUNTIME)
    # The few C++ run-time pieces the libraries use are linked in and stay private under the
    # version script, so the camera's applications need no libstdc++: operator new and
    # delete and the container failure paths from base/cxx_runtime.h (which keep the
    # exception machinery out), the rest (guard variables, std::map's tree rebalancing) from
    # the static libstdc++. No C++ object crosses the C interface, so each library's private
    # copy sees only its own allocations. Sanitizer builds keep the shared runtime the
    # sanitizers intercept.
    set(runtime_src ${CMAKE_CURRENT_BINARY_DIR}/${name}_cxx_runtime.cpp)
    file(WRITE ${runtime_src} "#include \"base/cxx_runtime.h\"\n")
    target_sources(${name} PRIVATE ${runtime_src})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE -fno-exceptions -fvisibility=hidden)
    target_link_options(${name} PRIVATE -static-libstdc++)
  endif()

  add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}_obj>)
  target_include_directories(${name}_static PUBLIC
    $<BUILD_INTERFACE:${ARG_INCLUDE}> $<BUILD_INTERFACE:${generated}>
    PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT ARG_STATIC_LINKS)
    set(ARG_STATIC_LINKS ${ARG_LINKS} ${ARG_PRIVATE_LINKS})
  endif()
  target_link_libraries(${name}_static PUBLIC ${ARG_STATIC_LINKS})
endfunction()
