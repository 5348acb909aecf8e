# Warning, floating-point and ABI flags for the project's own targets.
# -ffp-contract=off keeps float results bit-exact: no fused multiply-add on any target.
add_library(cam_flags INTERFACE)
# On 32-bit targets time_t and off_t are 32 bits unless a program asks for 64: the clock then
# stops on 2038-01-19 and a file ends at 2 GiB. Everything of ours is built with 64-bit time
# and file offsets (glibc 2.34 or later; talo/time/clock.cpp refuses to build without them).
# Applications need not be: the libraries' interface takes no time_t or off_t except
# sarv_set_time, which <talo/clock.h> binds to the entry point of the caller's time_t.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_compile_definitions(cam_flags INTERFACE _TIME_BITS=64 _FILE_OFFSET_BITS=64)
endif()
target_compile_options(cam_flags INTERFACE
  -Wall -Wextra
  $<$<BOOL:${CAM_WERROR}>:-Werror>
  -ffp-contract=off
  # g++ 12 at -O3 reports -Wrestrict inside libstdc++'s own std::string code (GCC bug
  # 105329), a false positive that no code of ours can avoid.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
