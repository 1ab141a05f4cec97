# Data values of the settings store are written in base64 (libcrypto).
find_package(OpenSSL REQUIRED)
target_link_libraries(${KIVO_TARGET} PUBLIC OpenSSL::Crypto)

# The media-asset layer demuxes, decodes and converts music with FFmpeg.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KIVO_PLATFORM_MEDIA REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
target_link_libraries(${KIVO_TARGET} PUBLIC PkgConfig::KIVO_PLATFORM_MEDIA)

# The GL platform: one headless EGL display with GLES2/3 contexts (Mesa's
# software renderer where there is no GPU).
pkg_check_modules(KIVO_PLATFORM_GL REQUIRED IMPORTED_TARGET egl glesv2)
target_link_libraries(${KIVO_TARGET} PUBLIC PkgConfig::KIVO_PLATFORM_GL)
# The compression-session stand-in encodes H.264 with libx264 through its own API.
pkg_check_modules(KIVO_PLATFORM_X264 REQUIRED IMPORTED_TARGET x264)
target_link_libraries(${KIVO_TARGET} PUBLIC PkgConfig::KIVO_PLATFORM_X264)
