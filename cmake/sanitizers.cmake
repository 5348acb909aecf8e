# CAM_SANITIZE=address builds everything with ASan and UBSan, CAM_SANITIZE=thread with TSan.
if(CAM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(CAM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT CAM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CAM_SANITIZE must be empty, address or thread")
endif()
