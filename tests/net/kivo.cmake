# The HTTPS tests run their own TLS server (OpenSSL's libssl).
find_package(OpenSSL REQUIRED)
target_link_libraries(${exe} PRIVATE OpenSSL::SSL OpenSSL::Crypto)
