# The telemetry tests read the report records back with libprotobuf, as a
# decoder independent of the project's own (test-only: the library never
# links it). The messages come from tests/telemetry/proto/ through protoc.
find_package(Protobuf REQUIRED)
set(proto_dir ${CMAKE_CURRENT_SOURCE_DIR}/telemetry/proto)
set(proto_out ${CMAKE_CURRENT_BINARY_DIR}/telemetry_proto)
file(MAKE_DIRECTORY ${proto_out})
set(proto_srcs "")
foreach(name key_point status_report)
  add_custom_command(
    OUTPUT ${proto_out}/${name}.pb.cc ${proto_out}/${name}.pb.h
    COMMAND protobuf::protoc --cpp_out=${proto_out} -I ${proto_dir} ${proto_dir}/${name}.proto
    DEPENDS ${proto_dir}/${name}.proto protobuf::protoc
    COMMENT "protoc ${name}.proto")
  list(APPEND proto_srcs ${proto_out}/${name}.pb.cc)
endforeach()
# Generated code builds without the project's warning flags.
add_library(kivo_telemetry_test_protos STATIC ${proto_srcs})
target_include_directories(kivo_telemetry_test_protos SYSTEM PUBLIC ${proto_out})
target_link_libraries(kivo_telemetry_test_protos PUBLIC protobuf::libprotobuf)
target_link_libraries(${exe} PRIVATE kivo_telemetry_test_protos)
# The record tests share the signaling tests' hex and window helpers.
target_sources(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/signaling/records_test_util.cc)
# The key-point report server of the sending tests (it decodes with the
# test protobuf classes above, so it builds with this executable).
target_sources(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/collectors/key_point_https_collector.cc)
