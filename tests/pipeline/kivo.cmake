# The screen-share tunnel tests play the extension's side with the emulator
# library (built with the tools, or here when the tools are switched off).
if(NOT KIVO_BUILD_TOOLS AND NOT TARGET broadcast_ext)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tools/broadcast-ext ${CMAKE_BINARY_DIR}/tools/broadcast-ext)
endif()
target_link_libraries(${exe} PRIVATE broadcast_ext)
