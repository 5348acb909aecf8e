# Warning and floating-point flags for the project's own targets.
# -ffp-contract=off keeps float results bit-exact: no fused multiply-add on any target.
add_library(cam_flags INTERFACE)
target_compile_options(cam_flags INTERFACE
  -Wall -Wextra
  $<$<BOOL:${CAM_WERROR}>:-Werror>
  -ffp-contract=off)
