# The codec support checks read the configuration center's JsonCpp values;
# the decoders use the decompression-session stand-in over libavcodec.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KIVO_VIDEO_DEPS REQUIRED IMPORTED_TARGET jsoncpp libavcodec libavutil)
target_link_libraries(${KIVO_TARGET} PUBLIC PkgConfig::KIVO_VIDEO_DEPS)
# The GPU filter framework draws with GLES2/3 through the platform's EGL
# display.
pkg_check_modules(KIVO_VIDEO_GL REQUIRED IMPORTED_TARGET egl glesv2)
target_link_libraries(${KIVO_TARGET} PUBLIC PkgConfig::KIVO_VIDEO_GL)
# The software H.264 encoder drives libx264 through its own API.
pkg_check_modules(KIVO_VIDEO_X264 REQUIRED IMPORTED_TARGET x264)
target_link_libraries(${KIVO_TARGET} PUBLIC PkgConfig::KIVO_VIDEO_X264)
# With no effect on, the capture preprocessor cuts, scales and converts the
# encode picture with libswscale instead of the GPU chain.
pkg_check_modules(KIVO_VIDEO_SWSCALE REQUIRED IMPORTED_TARGET libswscale)
target_link_libraries(${KIVO_TARGET} PUBLIC PkgConfig::KIVO_VIDEO_SWSCALE)
