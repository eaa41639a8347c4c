# add_proto_library(<target> ROOT <dir> PROTOS <relative paths...> [GRPC] [DEPS <targets...>])
#
# Generates C++ for the given .proto files (paths relative to ROOT, which is
# the import root) into the build tree at build time and wraps the result in
# a static library. With GRPC, the gRPC service stubs are generated as well.
# The include directory of the library is the generated root, so that code
# includes "<relative path>.pb.h" exactly as the .proto files import each other.
function(add_proto_library target)
  cmake_parse_arguments(ARG "GRPC" "ROOT" "PROTOS;DEPS;IMPORTS" ${ARGN})
  set(out_root "${CMAKE_CURRENT_BINARY_DIR}/${target}_gen")
  file(MAKE_DIRECTORY "${out_root}")
  set(import_flags "-I${ARG_ROOT}")
  foreach(imp IN LISTS ARG_IMPORTS)
    list(APPEND import_flags "-I${imp}")
  endforeach()
  set(srcs)
  set(hdrs)
  foreach(rel IN LISTS ARG_PROTOS)
    get_filename_component(dir "${rel}" DIRECTORY)
    get_filename_component(stem "${rel}" NAME_WE)
    set(base "${out_root}/${dir}/${stem}")
    set(outputs "${base}.pb.cc" "${base}.pb.h")
    set(plugin_flags)
    set(plugin_deps)
    if(ARG_GRPC)
      list(APPEND outputs "${base}.grpc.pb.cc" "${base}.grpc.pb.h")
      set(plugin_flags "--grpc_out=${out_root}"
          "--plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>")
      set(plugin_deps gRPC::grpc_cpp_plugin)
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND protobuf::protoc ${import_flags} "--cpp_out=${out_root}" ${plugin_flags}
              "${ARG_ROOT}/${rel}"
      DEPENDS "${ARG_ROOT}/${rel}" protobuf::protoc ${plugin_deps}
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND srcs "${base}.pb.cc")
    if(ARG_GRPC)
      list(APPEND srcs "${base}.grpc.pb.cc")
    endif()
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} SYSTEM PUBLIC "${out_root}")
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  if(ARG_GRPC)
    target_link_libraries(${target} PUBLIC gRPC::grpc++)
  endif()
  # Generated code is not ours to keep warning-free.
  target_compile_options(${target} PRIVATE -w)
endfunction()
