# lmv_embedded_table(<target> DIR <dir> NAMESPACE <ns> FUNCTION <name> [HASH_SCRIPT <file>])
# A static library holding the brotli-compressed files of <dir> as the table returned by
# <ns>::<name>(); the generator runs again whenever a file of <dir> changes.
if(NOT TARGET lmv_gen_embedded)
  pkg_check_modules(LMV_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
  add_executable(lmv_gen_embedded ${CMAKE_SOURCE_DIR}/tools/gen_embedded.cpp)
  target_link_libraries(lmv_gen_embedded PRIVATE PkgConfig::BROTLI PkgConfig::LMV_GLIB)
endif()

function(lmv_embedded_table target)
  cmake_parse_arguments(A "" "DIR;NAMESPACE;FUNCTION;HASH_SCRIPT" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${A_DIR}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(hash_args)
  if(A_HASH_SCRIPT)
    set(hash_args --hash-script ${A_HASH_SCRIPT})
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND lmv_gen_embedded --dir ${A_DIR} --out ${out} --namespace ${A_NAMESPACE}
            --function ${A_FUNCTION} ${hash_args}
    DEPENDS lmv_gen_embedded ${files} ${A_HASH_SCRIPT}
    COMMENT "Embedding ${A_DIR}")
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC lmv_context)
endfunction()
