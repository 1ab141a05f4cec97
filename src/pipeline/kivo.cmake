# The MP4 writer of local recording muxes with libavformat, encodes with
# libavcodec (libx264 and the native AAC encoder) and scales with libswscale.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KIVO_PIPELINE_MP4 REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
target_link_libraries(${KIVO_TARGET} PUBLIC PkgConfig::KIVO_PIPELINE_MP4)
