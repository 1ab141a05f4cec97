# Codecs: Opus, and FFmpeg's AAC/MP3 decoders, AAC encoder and resampler;
# the music reader demuxes files and streams with libavformat.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KIVO_AUDIO_CODECS REQUIRED IMPORTED_TARGET opus libavformat libavcodec libavutil libswresample)
target_link_libraries(${KIVO_TARGET} PUBLIC PkgConfig::KIVO_AUDIO_CODECS)

# Time stretch of the live jitter buffer (Debian builds it for float samples).
pkg_check_modules(KIVO_SOUNDTOUCH REQUIRED IMPORTED_TARGET soundtouch)
target_link_libraries(${KIVO_TARGET} PUBLIC PkgConfig::KIVO_SOUNDTOUCH)

# The route-change report is serialised with JsonCpp, standing in for the
# platform's JSON serialisation.
pkg_check_modules(KIVO_AUDIO_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
target_link_libraries(${KIVO_TARGET} PUBLIC PkgConfig::KIVO_AUDIO_JSONCPP)

# The neural model files: the archive is unpacked with minizip and its signed
# list checked with libcrypto (ECDSA P-256, SHA-1, MD5).
find_package(OpenSSL REQUIRED)
if(NOT TARGET PkgConfig::KIVO_MINIZIP)
  pkg_check_modules(KIVO_MINIZIP REQUIRED IMPORTED_TARGET GLOBAL minizip)
endif()
target_link_libraries(${KIVO_TARGET} PUBLIC OpenSSL::Crypto PkgConfig::KIVO_MINIZIP)
