# add_flatbuffers_library(<target> ROOT <dir> SCHEMAS <relative paths...>)
#
# Generates C++ for the given .fbs files (paths relative to ROOT, the include
# root) into the build tree at build time with flatc, and wraps the headers in
# an interface library. Code includes "<relative dir>/<stem>_generated.h", so
# a schema at fendra/fb/table_index.fbs is included as
# "fendra/fb/table_index_generated.h". Mutators are generated too (the table
# builder patches one scalar of a finished buffer in place).
function(add_flatbuffers_library target)
  cmake_parse_arguments(ARG "" "ROOT" "SCHEMAS" ${ARGN})
  set(out_root "${CMAKE_CURRENT_BINARY_DIR}/${target}_gen")
  set(headers)
  foreach(rel IN LISTS ARG_SCHEMAS)
    get_filename_component(dir "${rel}" DIRECTORY)
    get_filename_component(stem "${rel}" NAME_WE)
    set(out_dir "${out_root}/${dir}")
    file(MAKE_DIRECTORY "${out_dir}")
    set(header "${out_dir}/${stem}_generated.h")
    add_custom_command(
      OUTPUT "${header}"
      COMMAND flatbuffers::flatc --cpp --gen-mutable --no-warnings -o "${out_dir}"
              "${ARG_ROOT}/${rel}"
      DEPENDS "${ARG_ROOT}/${rel}" flatbuffers::flatc
      COMMENT "flatc ${rel}"
      VERBATIM)
    list(APPEND headers "${header}")
  endforeach()
  add_custom_target(${target}_generate DEPENDS ${headers})
  add_library(${target} INTERFACE)
  add_dependencies(${target} ${target}_generate)
  target_include_directories(${target} SYSTEM INTERFACE "${out_root}")
  target_link_libraries(${target} INTERFACE flatbuffers::flatbuffers)
endfunction()
