# tesk_embed_assets(<library> DIR <folder> NAMESPACE <ns> FUNCTION <fn> [DEPENDS <targets>...])
# Builds a static library whose one source, generated at build time, holds every
# file under <folder> compressed with brotli, reachable as
#   namespace <ns> { std::span<const tesk::framework::Asset> <fn>(); }
# The folder is read again on every build; the source is rewritten only when
# its listing changed. DEPENDS names targets that produce the folder.
function(tesk_embed_assets lib)
  cmake_parse_arguments(E "" "DIR;NAMESPACE;FUNCTION" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${lib}_assets.cpp)
  add_custom_target(${lib}_generate
    COMMAND tesk_embed_assets ${E_DIR} ${out} ${E_NAMESPACE} ${E_FUNCTION}
    BYPRODUCTS ${out}
    COMMENT "Embedding the assets of ${E_DIR}"
    VERBATIM)
  add_dependencies(${lib}_generate tesk_embed_assets)
  if(E_DEPENDS)
    add_dependencies(${lib}_generate ${E_DEPENDS})
  endif()
  add_library(${lib} STATIC ${out})
  add_dependencies(${lib} ${lib}_generate)
  target_link_libraries(${lib} PUBLIC tesk_framework)
endfunction()
