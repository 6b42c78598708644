# Install tree:
#   DIR/kestil-tolvane-server
#   DIR/config/default.properties   (paths point into DIR, filled in at install time)
#   DIR/trenk-local/                (the local transfer client's directory)
#   DIR/var/                        (log, source-file-list and stream directories, made at start-up)
#   DIR/examples/                   (the browser pages, and hls.min.js for the stream page)
install(TARGETS kestil-tolvane-server RUNTIME DESTINATION .)

install(DIRECTORY DESTINATION config)
install(CODE "
  # A relative --prefix is taken from where cmake --install was called.
  get_filename_component(prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE BASE_DIR \"\$ENV{PWD}\")
  file(READ \"${PROJECT_SOURCE_DIR}/config/default.properties.in\" text)
  string(REPLACE \"@INSTALL_DIR@\" \"\${prefix}\" text \"\${text}\")
  file(WRITE \"\${prefix}/config/default.properties\" \"\${text}\")
  message(STATUS \"Installing: \${prefix}/config/default.properties\")
")

install(FILES ${PROJECT_BINARY_DIR}/spec/api.yaml DESTINATION spec)

install(FILES ${PROJECT_SOURCE_DIR}/tools/trenk-local/kestil.conf DESTINATION trenk-local)
install(TARGETS trenk-local RUNTIME DESTINATION trenk-local)
# The client's key file is made per installation, never shipped.
install(CODE "
  set(key \"\${CMAKE_INSTALL_PREFIX}/trenk-local/kestilweb_id.openssh\")
  if(NOT EXISTS \"\${key}\")
    string(RANDOM LENGTH 64 ALPHABET 0123456789abcdef secret)
    file(WRITE \"\${key}\" \"\${secret}\\n\")
    file(CHMOD \"\${key}\" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
")

install(FILES ${TOLVANE_REDOC_SCRIPT} DESTINATION spec/content)

install(FILES ${PROJECT_SOURCE_DIR}/examples/upload.html ${PROJECT_SOURCE_DIR}/examples/stream.html
              ${TOLVANE_HLSJS_SCRIPT} DESTINATION examples)
