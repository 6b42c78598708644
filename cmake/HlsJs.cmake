# The stream page's HLS player: the hls.js package's minified browser build, fetched from the npm
# registry at build time (scripts/fetch-hlsjs) and installed beside examples/stream.html as
# examples/hls.min.js. It is never committed; a build without registry access fails here with the
# reason.
set(TOLVANE_HLSJS_SCRIPT ${CMAKE_BINARY_DIR}/hlsjs/hls.min.js)
add_custom_command(
  OUTPUT ${TOLVANE_HLSJS_SCRIPT}
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-hlsjs ${CMAKE_BINARY_DIR}/hlsjs
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/fetch-hlsjs
  COMMENT "Fetching the stream page's HLS player from the npm registry"
  VERBATIM)
add_custom_target(hlsjs ALL DEPENDS ${TOLVANE_HLSJS_SCRIPT})
