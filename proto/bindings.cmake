# Code generation for the platform's definition files.
#
# Every binding package is one library that consumers link by its name
# (sdk_common, sdk_sys, sdk_localdevice, baseos). The generated code lives in a
# static library that the name wraps with --whole-archive: each generated file
# enters its descriptor into the process-wide pool from a static initializer,
# and nothing references most files, so a plain archive would drop them.
#
# FindProtobuf's protobuf_generate derives output paths from the calling
# directory, which does not match protoc's own layout when the definitions lie
# in proto/ and the libraries elsewhere; the rule below calls protoc directly
# with the proto root as the only source include path, so that the registered
# file names are the definition paths ("sys/package_manager.proto").

set(VORREL_PROTO_ROOT ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")
# Generated sources and the third-party definitions prepared for protoc.
set(VORREL_PROTO_GEN_DIR ${CMAKE_BINARY_DIR}/proto_gen CACHE INTERNAL "")
set(VORREL_PROTO_DEPS_DIR ${CMAKE_BINARY_DIR}/proto_deps CACHE INTERNAL "")
file(MAKE_DIRECTORY ${VORREL_PROTO_DEPS_DIR})

# Files whose services have clients; only these get gRPC code. Every other
# file gets message and enum code only.
set(VORREL_PROTO_GRPC_FILES
  common/box.proto
  common/end_device.proto
  common/filetrans.proto
  common/iscsi.proto
  common/message.proto
  common/peripheral_device.proto
  common/security_context.proto
  common/users.proto
  sys/btrfs.proto
  sys/dirmon.proto
  sys/ingress.proto
  sys/package_manager.proto
  sys/tvos.proto
  sys/version.proto
  CACHE INTERNAL "")

# vorrel_proto_generate(OUT <var> ROOT <dir> PROTOS <file>... [DEPENDS <file>...])
# adds the protoc rules for definition files that lie under ROOT and appends
# the generated sources to OUT. DEPENDS names generated definition files that
# the given ones import, so that they exist before protoc reads them.
function(vorrel_proto_generate)
  cmake_parse_arguments(G "" "OUT;ROOT" "PROTOS;DEPENDS" ${ARGN})
  set(srcs ${${G_OUT}})
  foreach(file IN LISTS G_PROTOS)
    file(RELATIVE_PATH rel ${G_ROOT} ${file})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(outs ${VORREL_PROTO_GEN_DIR}/${stem}.pb.h ${VORREL_PROTO_GEN_DIR}/${stem}.pb.cc)
    # protoc names every file it read, imports included, so that a change to
    # an imported definition generates the importer again.
    set(depfile ${VORREL_PROTO_GEN_DIR}/${stem}.pb.d)
    set(args --cpp_out=${VORREL_PROTO_GEN_DIR} --dependency_out=${depfile})
    set(deps ${file} ${G_DEPENDS} protobuf::protoc)
    if(rel IN_LIST VORREL_PROTO_GRPC_FILES)
      list(APPEND outs ${VORREL_PROTO_GEN_DIR}/${stem}.grpc.pb.h ${VORREL_PROTO_GEN_DIR}/${stem}.grpc.pb.cc)
      list(APPEND args --grpc_out=${VORREL_PROTO_GEN_DIR}
        --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
      list(APPEND deps gRPC::grpc_cpp_plugin)
    endif()
    # protoc's dependency file names the outputs in the order of their
    # names, and the build tool trusts such a file only when its first name
    # is the rule's first output; otherwise it takes the outputs for stale
    # and generates them in every build.
    list(SORT outs)
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VORREL_PROTO_GEN_DIR}
      COMMAND protobuf::protoc ${args}
        -I${VORREL_PROTO_ROOT} -I${VORREL_PROTO_DEPS_DIR} ${file}
      DEPENDS ${deps}
      DEPFILE ${depfile}
      COMMENT "Generating bindings of ${rel}"
      VERBATIM)
    list(APPEND srcs ${outs})
  endforeach()
  set(${G_OUT} ${srcs} PARENT_SCOPE)
endfunction()

# vorrel_proto_library(<name> DIR <dir under proto/> [EXTRA_SOURCES <generated>...]
#                      [DEPENDS <generated definition files>...]
#                      [LINKS <binding libraries it imports>...])
# Collects proto/<dir>/*.proto by pattern, so that a new definition file needs
# no edit here.
function(vorrel_proto_library name)
  cmake_parse_arguments(P "" "DIR" "EXTRA_SOURCES;DEPENDS;LINKS" ${ARGN})
  backup_glob(protos ${VORREL_PROTO_ROOT}/${P_DIR}/*.proto)
  list(SORT protos)
  set(srcs ${P_EXTRA_SOURCES})
  vorrel_proto_generate(OUT srcs ROOT ${VORREL_PROTO_ROOT} PROTOS ${protos} DEPENDS ${P_DEPENDS})

  add_library(${name} INTERFACE)
  if(NOT srcs)
    # No definition file yet: the name still exists for its consumers.
    target_link_libraries(${name} INTERFACE ${P_LINKS} protobuf::libprotobuf gRPC::grpc++)
    return()
  endif()
  # Generated code is not held to our warning flags.
  add_library(${name}_gen STATIC ${srcs})
  target_include_directories(${name}_gen SYSTEM PUBLIC ${VORREL_PROTO_GEN_DIR})
  target_link_libraries(${name}_gen PUBLIC ${P_LINKS} protobuf::libprotobuf gRPC::grpc++)
  if(BACKUP_SANITIZE)
    # The sanitizer build is for our tests, which need the bindings only to
    # work: built quickly, without debug information.
    target_compile_options(${name}_gen PRIVATE -Og -g0)
  endif()
  target_link_libraries(${name} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_gen>")
endfunction()
