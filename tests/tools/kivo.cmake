# The tools' tests: the call analysis as a library, kivo-call and the room
# service as programs run by the tests.
target_link_libraries(${exe} PRIVATE call_analysis test_room)
add_dependencies(${exe} kivo kivo-call room-service call-analyze)
target_compile_definitions(${exe} PRIVATE
  KIVO_CALL_BIN="$<TARGET_FILE:kivo-call>"
  KIVO_ROOM_SERVICE_BIN="$<TARGET_FILE:room-service>"
  KIVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  KIVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
