# Data values of the settings store are written in base64 (libcrypto).
find_package(OpenSSL REQUIRED)
target_link_libraries(${KIVO_TARGET} PUBLIC OpenSSL::Crypto)
