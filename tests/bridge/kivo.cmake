# The browser half of the bridge tests runs in a program of its own, so one
# headless browser serves all its cases: kivo_bridge_chromium_tests, CTest
# test "bridge_chromium_e2e" (label "chromium"). The Chromium view and the
# page servers form a library the round-trip benchmark links too.
get_target_property(kivo_bridge_srcs ${exe} SOURCES)
list(FILTER kivo_bridge_srcs EXCLUDE REGEX "/(chromium_[a-z0-9_]+|page_server)\\.cc$")
set_target_properties(${exe} PROPERTIES SOURCES "${kivo_bridge_srcs}")

add_library(kivo_bridge_chromium STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/bridge/chromium_web_view.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/bridge/chromium_test_browser.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/bridge/page_server.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/bridge/fake_cloud.cc)
# The page servers: Debian's cpp-httplib, test-only.
pkg_check_modules(KIVO_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(kivo_bridge_chromium PUBLIC kivo_test_support PRIVATE PkgConfig::KIVO_TEST_HTTPLIB)
target_compile_definitions(kivo_bridge_chromium PUBLIC
  KIVO_BRIDGE_PAGE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/bridge/page")
kivo_project_flags(kivo_bridge_chromium)

add_executable(kivo_bridge_chromium_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/bridge/chromium_e2e_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/bridge/chromium_web_view_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/bridge/bridge_test_util.cc)
target_link_libraries(kivo_bridge_chromium_tests PRIVATE kivo_bridge_chromium test_room GTest::gmock_main)
kivo_project_flags(kivo_bridge_chromium_tests)
add_dependencies(kivo_bridge_chromium_tests room_peer)
target_compile_definitions(kivo_bridge_chromium_tests PRIVATE KIVO_ROOM_PEER="$<TARGET_FILE:room_peer>")
add_test(NAME bridge_chromium_e2e COMMAND kivo_bridge_chromium_tests)
set_tests_properties(bridge_chromium_e2e PROPERTIES LABELS "chromium" TIMEOUT 600)
