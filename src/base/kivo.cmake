# MD5 digests (base/util) come from OpenSSL's libcrypto.
find_package(OpenSSL REQUIRED)
target_link_libraries(${KIVO_TARGET} PUBLIC OpenSSL::Crypto)
