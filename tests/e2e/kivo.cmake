# End-to-end tests run clients against the local room service in-process.
target_link_libraries(${exe} PRIVATE test_room)
# The call demo's tests run kivo-call, room-service and call-analyze as
# programs, through scripts/demo.sh (only when the tools are built).
if(KIVO_BUILD_TOOLS)
  add_dependencies(${exe} kivo-call room-service call-analyze)
  # The stall tests measure each direction's delay as call-analyze does.
  target_link_libraries(${exe} PRIVATE call_analysis)
  target_compile_definitions(${exe} PRIVATE
    KIVO_CALL_BIN="$<TARGET_FILE:kivo-call>"
    KIVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KIVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
else()
  get_target_property(kivo_e2e_srcs ${exe} SOURCES)
  list(FILTER kivo_e2e_srcs EXCLUDE REGEX "/call_(demo|stall)_e2e_test\\.cc$")
  set_target_properties(${exe} PROPERTIES SOURCES "${kivo_e2e_srcs}")
endif()
# Programs of their own that the tests run as child processes (kept out of
# the test executable): room_peer, the second party of the room-object
# tests over the public API, and host_example, a whole host program that
# includes api/kivo.h and nothing else of the library. Each test finds its
# program through KIVO_<NAME>.
foreach(program room_peer host_example)
  get_target_property(kivo_e2e_srcs ${exe} SOURCES)
  list(FILTER kivo_e2e_srcs EXCLUDE REGEX "/${program}/")
  set_target_properties(${exe} PROPERTIES SOURCES "${kivo_e2e_srcs}")
  add_executable(${program} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/${program}/${program}.cc)
  # host_example also names every public method a host may call
  # (public_surface.cc), so a method that stops compiling or linking from
  # libkivo.so breaks the build.
  if(program STREQUAL "host_example")
    target_sources(${program} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/e2e/${program}/public_surface.cc)
  endif()
  target_include_directories(${program} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  # host_example links what a host links: libkivo.so, public surface only.
  if(program STREQUAL "host_example")
    target_link_libraries(${program} PRIVATE kivo Threads::Threads)
  else()
    target_link_libraries(${program} PRIVATE kivo_internal Threads::Threads)
  endif()
  kivo_project_flags(${program})
  add_dependencies(${exe} ${program})
  string(TOUPPER ${program} program_upper)
  target_compile_definitions(${exe} PRIVATE KIVO_${program_upper}="$<TARGET_FILE:${program}>")
endforeach()
# The key-point report test runs the report collector, which decodes with
# the telemetry tests' protobuf classes.
target_sources(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/collectors/key_point_https_collector.cc)
target_link_libraries(${exe} PRIVATE kivo_telemetry_test_protos)
# The log services' stand-in of the log upload tests (shared with the
# telemetry tests).
target_sources(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/telemetry/log_upload_collector.cc)
# The software encoder's room test decodes and compares with the video
# tests' helpers (libavcodec, the x264-made clip).
target_sources(${exe} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/video/sw_codec_test_util.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/video/encode_test_util.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/video/decode_test_util.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/video/h264_fixtures.cc)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KIVO_E2E_X264 REQUIRED IMPORTED_TARGET x264)
target_link_libraries(${exe} PRIVATE PkgConfig::KIVO_E2E_X264)
# The screen-share test plays the broadcast extension with the emulator
# library (built with the tools, or here when they are switched off).
if(NOT KIVO_BUILD_TOOLS AND NOT TARGET broadcast_ext)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tools/broadcast-ext ${CMAKE_BINARY_DIR}/tools/broadcast-ext)
endif()
target_link_libraries(${exe} PRIVATE broadcast_ext)
