# The room service's self-checks link its library; it is built with the
# tools, or here when the tools are switched off.
if(NOT KIVO_BUILD_TOOLS AND NOT TARGET test_room)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tools/room-service ${CMAKE_BINARY_DIR}/tools/room-service)
endif()
target_link_libraries(${exe} PRIVATE test_room)
# The program answers --help with its usage and success (exit code 0).
add_test(NAME room_service.HelpExitsZero COMMAND room-service --help)
set_tests_properties(room_service.HelpExitsZero PROPERTIES LABELS room_service)
