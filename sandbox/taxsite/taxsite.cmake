# The simulated tax site's pages (www/) embedded into a small library that
# kavori-sandbox and the tests' tax-site server link; taxsite.cpp itself is
# compiled by each of them.
set(taxsite_www app.css app.js index.html qr.svg)
list(TRANSFORM taxsite_www PREPEND ${CMAKE_CURRENT_LIST_DIR}/www/)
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
