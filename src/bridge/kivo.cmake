# The viewer log enciphers its lines with libcrypto (AES-128-CBC, base64);
# the page channel reads page messages as JsonCpp values.
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KIVO_BRIDGE_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
target_link_libraries(${KIVO_TARGET} PUBLIC OpenSSL::Crypto PkgConfig::KIVO_BRIDGE_JSONCPP)
