# The documentation page's viewer script: the redoc package's standalone bundle, fetched from the
# npm registry at build time (scripts/fetch-redoc) and installed as spec/content/redoc-standalone.js.
# It is never committed; a build without registry access fails here with the reason.
set(TOLVANE_REDOC_SCRIPT ${CMAKE_BINARY_DIR}/redoc/redoc-standalone.js)
add_custom_command(
  OUTPUT ${TOLVANE_REDOC_SCRIPT}
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-redoc ${CMAKE_BINARY_DIR}/redoc
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/fetch-redoc
  COMMENT "Fetching the documentation viewer script from the npm registry"
  VERBATIM)
add_custom_target(redoc ALL DEPENDS ${TOLVANE_REDOC_SCRIPT})
