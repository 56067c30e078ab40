# The simulated tax site's pages (www/) embedded into a small library that
# kavori-sandbox links; taxsite.cpp itself is compiled by the sandbox target.
# Safe to include more than once (tests include it too).
if(NOT TARGET kavori_taxsite_assets)
  file(GLOB taxsite_www CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/www/*)
  set(taxsite_assets_cpp ${CMAKE_BINARY_DIR}/generated/taxsite_assets.cpp)
  string(REPLACE ";" "," taxsite_www_arg "${taxsite_www}")
  add_custom_command(
    OUTPUT ${taxsite_assets_cpp}
    COMMAND ${CMAKE_COMMAND} -DOUT=${taxsite_assets_cpp} -DNAMESPACE=kavori::sandbox
            -DFUNCTION=taxsite_asset "-DFILES=${taxsite_www_arg}"
            -P ${PROJECT_SOURCE_DIR}/src/taxsite/embed_files.cmake
    DEPENDS ${taxsite_www} ${PROJECT_SOURCE_DIR}/src/taxsite/embed_files.cmake
    COMMENT "Embedding the simulated tax site's pages")
  add_library(kavori_taxsite_assets STATIC ${taxsite_assets_cpp})
  if(TARGET kavori-sandbox)
    target_link_libraries(kavori-sandbox PRIVATE kavori_taxsite_assets)
  elseif(CMAKE_CURRENT_SOURCE_DIR STREQUAL "${PROJECT_SOURCE_DIR}/sandbox")
    cmake_language(DEFER CALL target_link_libraries kavori-sandbox PRIVATE kavori_taxsite_assets)
  endif()
endif()
