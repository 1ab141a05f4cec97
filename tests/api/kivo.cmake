# The hand-over tests also run room objects in real rooms, on the local room
# service inside the test process.
target_link_libraries(${exe} PRIVATE test_room)
