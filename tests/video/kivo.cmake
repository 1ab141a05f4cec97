# Real H.264 fixtures: the tests encode their streams with libx264.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KIVO_TEST_X264 REQUIRED IMPORTED_TARGET x264)
target_link_libraries(${exe} PRIVATE PkgConfig::KIVO_TEST_X264)
