# Warning and floating-point flags for the project's own targets.
# -ffp-contract=off keeps float results bit-exact: no fused multiply-add on any target.
add_library(cam_flags INTERFACE)
target_compile_options(cam_flags INTERFACE
  -Wall -Wextra
  $<$<BOOL:${CAM_WERROR}>:-Werror>
  -ffp-contract=off
  # g++ 12 at -O3 reports -Wrestrict inside libstdc++'s own std::string code (GCC bug
  # 105329), a false positive that no code of ours can avoid.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
