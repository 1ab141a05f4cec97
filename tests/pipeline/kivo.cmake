# The screen-share tunnel tests play the extension's side with the emulator
# library (built with the tools, or here when the tools are switched off).
if(NOT KIVO_BUILD_TOOLS AND NOT TARGET broadcast_ext)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tools/broadcast-ext ${CMAKE_BINARY_DIR}/tools/broadcast-ext)
endif()
target_link_libraries(${exe} PRIVATE broadcast_ext)
# One test runs the emulator program as a separate process.
add_dependencies(${exe} kivo-broadcast-ext)
target_compile_definitions(${exe} PRIVATE KIVO_BROADCAST_EXT_BIN="$<TARGET_FILE:kivo-broadcast-ext>")
add_test(NAME broadcast_ext.HelpExitsZero COMMAND kivo-broadcast-ext --help)
set_tests_properties(broadcast_ext.HelpExitsZero PROPERTIES LABELS pipeline)
