# End-to-end tests run clients against the local room service in-process.
target_link_libraries(${exe} PRIVATE test_room)
