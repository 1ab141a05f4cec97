# End-to-end tests run clients against the local room service in-process.
target_link_libraries(${exe} PRIVATE test_room)
# The call demo's tests run kivo-call, room-service and call-analyze as
# programs, through scripts/demo.sh.
add_dependencies(${exe} kivo-call room-service call-analyze)
target_compile_definitions(${exe} PRIVATE
  KIVO_CALL_BIN="$<TARGET_FILE:kivo-call>"
  KIVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  KIVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
