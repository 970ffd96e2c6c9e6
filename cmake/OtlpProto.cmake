# The OTLP wire messages and collector services, generated at build time into one library of their
# own: generated code and gRPC headers compile only here and in the few exporter sources.
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_program(FB_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

set(FB_OTLP_PROTO_DIR ${PROJECT_SOURCE_DIR}/src/observability/otlp/proto)
set(FB_OTLP_GEN_DIR ${PROJECT_BINARY_DIR}/gen/otlp_proto)
file(MAKE_DIRECTORY ${FB_OTLP_GEN_DIR})

set(fb_otlp_messages otlp_common otlp_resource otlp_trace otlp_metrics otlp_logs)
set(fb_otlp_services otlp_trace_service otlp_metrics_service otlp_logs_service)
set(fb_otlp_gen_sources)
foreach(name IN LISTS fb_otlp_messages fb_otlp_services)
  set(outputs ${FB_OTLP_GEN_DIR}/${name}.pb.cc ${FB_OTLP_GEN_DIR}/${name}.pb.h)
  set(plugin_args)
  if(name IN_LIST fb_otlp_services)
    list(APPEND outputs ${FB_OTLP_GEN_DIR}/${name}.grpc.pb.cc ${FB_OTLP_GEN_DIR}/${name}.grpc.pb.h)
    set(plugin_args --grpc_out=${FB_OTLP_GEN_DIR} --plugin=protoc-gen-grpc=${FB_GRPC_CPP_PLUGIN})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND protobuf::protoc --proto_path=${FB_OTLP_PROTO_DIR} --cpp_out=${FB_OTLP_GEN_DIR} ${plugin_args}
            ${FB_OTLP_PROTO_DIR}/${name}.proto
    DEPENDS ${FB_OTLP_PROTO_DIR}/${name}.proto
    COMMENT "protoc ${name}.proto"
    VERBATIM)
  list(APPEND fb_otlp_gen_sources ${outputs})
endforeach()

add_library(fb_otlp_proto STATIC ${fb_otlp_gen_sources})
# Generated code: the project's warning flags do not apply.
target_include_directories(fb_otlp_proto SYSTEM PUBLIC ${FB_OTLP_GEN_DIR})
target_link_libraries(fb_otlp_proto PUBLIC protobuf::libprotobuf gRPC::grpc++)
# Generated serializers are most of a sanitizer build's cost when instrumented and optimised; like
# libprotobuf itself they are not the project's code to check, so they compile plainly.
target_compile_options(fb_otlp_proto PRIVATE -O0 -fno-sanitize=all)
