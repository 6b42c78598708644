# Install tree:
#   DIR/kestil-tolvane-server
#   DIR/config/default.properties   (paths point into DIR, filled in at install time)
#   DIR/trenk-local/                (the local transfer client's directory)
#   DIR/var/                        (log, source-file-list and stream directories, made at start-up)
#   DIR/examples/                   (the browser pages, and hls.min.js for the stream page)
#
# The Debian package (cmake/Package.cmake) installs the same tree with TOLVANE_INSTALL_LAYOUT=deb in
# the environment: the working directories move to /var/lib and /var/log, the transfer client runs
# as the package's own account, the local transfer client serves a folder under /var/lib, and the
# override template and the systemd unit come along. The key file is then made by the package's
# postinst on the target machine instead.
install(TARGETS kestil-tolvane-server RUNTIME DESTINATION .)

install(DIRECTORY DESTINATION config)
install(CODE "
  # A relative --prefix is taken from where cmake --install was called.
  get_filename_component(prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE BASE_DIR \"\$ENV{PWD}\")
  if(\"\$ENV{TOLVANE_INSTALL_LAYOUT}\" STREQUAL \"deb\")
    set(state_dir /var/lib/kestil-tolvane)
    set(log_dir /var/log/kestil-tolvane)
    set(run_as kestil-tolvane)
    set(run_as_group kestil-tolvane)
  else()
    set(state_dir \"\${prefix}/var\")
    set(log_dir \"\${prefix}/var/log\")
    set(run_as nobody)
    set(run_as_group nogroup)
  endif()
  file(READ \"${PROJECT_SOURCE_DIR}/config/default.properties.in\" text)
  string(REPLACE \"@INSTALL_DIR@\" \"\${prefix}\" text \"\${text}\")
  string(REPLACE \"@STATE_DIR@\" \"\${state_dir}\" text \"\${text}\")
  string(REPLACE \"@LOG_DIR@\" \"\${log_dir}\" text \"\${text}\")
  string(REPLACE \"@RUN_AS_USER@\" \"\${run_as}\" text \"\${text}\")
  string(REPLACE \"@RUN_AS_GROUP@\" \"\${run_as_group}\" text \"\${text}\")
  file(WRITE \"\$ENV{DESTDIR}\${prefix}/config/default.properties\" \"\${text}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${prefix}/config/default.properties\")
")

install(FILES ${PROJECT_BINARY_DIR}/spec/api.yaml DESTINATION spec)

install(FILES ${PROJECT_SOURCE_DIR}/tools/trenk-local/kestil.conf DESTINATION trenk-local)
install(TARGETS trenk-local RUNTIME DESTINATION trenk-local)
# The client's key file is made per installation, never shipped.
install(CODE "
  set(key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/trenk-local/kestilweb_id.openssh\")
  if(\"\$ENV{TOLVANE_INSTALL_LAYOUT}\" STREQUAL \"deb\")
    # The package's postinst makes it on the target machine.
  elseif(NOT EXISTS \"\${key}\")
    string(RANDOM LENGTH 64 ALPHABET 0123456789abcdef secret)
    file(WRITE \"\${key}\" \"\${secret}\\n\")
    file(CHMOD \"\${key}\" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
")

install(FILES ${TOLVANE_REDOC_SCRIPT} DESTINATION spec/content)

install(FILES ${PROJECT_SOURCE_DIR}/examples/upload.html ${PROJECT_SOURCE_DIR}/examples/stream.html
              ${TOLVANE_HLSJS_SCRIPT} DESTINATION examples)

# What only the package installs: the local transfer client serves a folder under /var/lib (made by
# the postinst; the demo folder under /tmp is no place for a service's data), the empty override
# file, which the package marks as a conffile, and the systemd unit.
install(CODE "set(tolvane_packaging_dir \"${PROJECT_SOURCE_DIR}/packaging\")")
install(CODE [[
  if("$ENV{TOLVANE_INSTALL_LAYOUT}" STREQUAL "deb")
    set(conf "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/trenk-local/kestil.conf")
    file(READ "${conf}" text)
    string(REGEX REPLACE "\nroot=[^\n]*" "\nroot=/var/lib/kestil-tolvane/trenk-local-data"
           changed "${text}")
    if(changed STREQUAL text)
      message(FATAL_ERROR "No root= line to point at the package's data folder in ${conf}")
    endif()
    file(WRITE "${conf}" "${changed}")
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/config" TYPE FILE
         FILES "${tolvane_packaging_dir}/gatewayconfig.properties")
    file(INSTALL DESTINATION "/lib/systemd/system" TYPE FILE
         FILES "${tolvane_packaging_dir}/kestil-tolvane.service")
  endif()
]])
