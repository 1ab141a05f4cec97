# The business-info rewrite of an enter request parses and writes JSON with
# JsonCpp (strict), standing in for the platform's JSON serialisation.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KIVO_API_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
target_link_libraries(${KIVO_TARGET} PUBLIC PkgConfig::KIVO_API_JSONCPP)
