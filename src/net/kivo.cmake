# HTTPS transfers (libcurl), the platform JSON reader of the configuration
# center (JsonCpp), its archive (minizip) and its RSA decipher (libcrypto).
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KIVO_JSONCPP REQUIRED IMPORTED_TARGET GLOBAL jsoncpp)
if(NOT TARGET PkgConfig::KIVO_MINIZIP)
  pkg_check_modules(KIVO_MINIZIP REQUIRED IMPORTED_TARGET GLOBAL minizip)
endif()
target_link_libraries(${KIVO_TARGET} PUBLIC CURL::libcurl OpenSSL::Crypto
  PkgConfig::KIVO_JSONCPP PkgConfig::KIVO_MINIZIP)
