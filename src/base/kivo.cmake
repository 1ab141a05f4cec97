# MD5 digests (base/util) come from OpenSSL's libcrypto.
find_package(OpenSSL REQUIRED)
target_link_libraries(${KIVO_TARGET} PUBLIC OpenSSL::Crypto)

# Log files: raw deflate of log blocks (zlib) and zip archives of log files
# (minizip).
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KIVO_MINIZIP REQUIRED IMPORTED_TARGET GLOBAL minizip)
target_link_libraries(${KIVO_TARGET} PUBLIC ZLIB::ZLIB PkgConfig::KIVO_MINIZIP)

# The FEC coders' GF(2^8) products run on ISA-L's erasure-code kernels.
pkg_check_modules(KIVO_ISAL REQUIRED IMPORTED_TARGET libisal)
target_link_libraries(${KIVO_TARGET} PRIVATE PkgConfig::KIVO_ISAL)
