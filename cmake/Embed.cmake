# vantoria_embed(TARGET SYMBOL FILE): compiles FILE's bytes into TARGET as
#   extern const unsigned char SYMBOL[]; extern const std::size_t SYMBOL_size;
# declared in the generated header "embedded/SYMBOL.h".
function(vantoria_embed target symbol file)
  get_filename_component(abs ${file} ABSOLUTE)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(src ${out_dir}/${symbol}.cpp)
  set(hdr ${out_dir}/embedded/${symbol}.h)
  add_custom_command(
    OUTPUT ${src} ${hdr}
    COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DSRC=${src} -DHDR=${hdr} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${abs} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${src} ${hdr})
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
