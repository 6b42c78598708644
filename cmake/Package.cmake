# The Debian package: cpack -G DEB in the build directory (or scripts/package) makes
# kestil-tolvane_<version>_amd64.deb. It holds the install tree of cmake/Install.cmake under
# /opt/kestil-tolvane, installed with TOLVANE_INSTALL_LAYOUT=deb (working directories under /var/lib
# and /var/log, the package's own run-as account, no key file), plus the systemd unit and
# /usr/share/doc. The maintainer scripts in packaging/deb make the account, the directories and the
# key on the target machine, and take them away again on purge.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestil-tolvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kestil)
set(CPACK_PACKAGE_CONTACT "Kestil Tolvane team <tolvane@kestil.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP and WebSocket gateway to high-speed transfer servers")
set(CPACK_PACKAGE_DESCRIPTION
    "Lets browsers and other HTTP clients download files from, and upload files
to, remote high-speed transfer servers without a transfer client of their own.
For every transfer the gateway runs the command-line transfer client as a child
process. Includes a systemd unit and a local stand-in for the transfer client.")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/kestil-tolvane)
set(CPACK_STRIP_FILES ON)  # dladdr names stack frames from the dynamic symbols, which stay

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <name>_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages come from dpkg-shlibdeps; adduser is the postinst's.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm ${PROJECT_SOURCE_DIR}/packaging/deb/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# The install code of cmake/Install.cmake picks the package's layout from the environment: CPack
# reads this file before it installs into its staging directory, in the same process.
set(TOLVANE_CPACK_PROJECT_CONFIG ${PROJECT_BINARY_DIR}/CPackTolvane.cmake)
file(WRITE ${TOLVANE_CPACK_PROJECT_CONFIG} "set(ENV{TOLVANE_INSTALL_LAYOUT} deb)\n")
set(CPACK_PROJECT_CONFIG_FILE ${TOLVANE_CPACK_PROJECT_CONFIG})

configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog
               @ONLY)
install(CODE "
  set(tolvane_packaging_dir \"${PROJECT_SOURCE_DIR}/packaging\")
  set(tolvane_changelog \"${PROJECT_BINARY_DIR}/packaging/changelog\")
")
install(CODE [[
  if("$ENV{TOLVANE_INSTALL_LAYOUT}" STREQUAL "deb")
    # file(INSTALL) puts DESTDIR in front by itself; the gzip call needs it spelled out.
    file(INSTALL DESTINATION /usr/share/doc/kestil-tolvane TYPE FILE
         FILES "${tolvane_packaging_dir}/copyright")
    execute_process(COMMAND gzip -9n -c "${tolvane_changelog}"
                    OUTPUT_FILE "$ENV{DESTDIR}/usr/share/doc/kestil-tolvane/changelog.gz"
                    COMMAND_ERROR_IS_FATAL ANY)
    file(INSTALL DESTINATION "/usr/share/lintian/overrides" TYPE FILE
         FILES "${tolvane_packaging_dir}/lintian-overrides"
         RENAME kestil-tolvane)
  endif()
]])

include(CPack)
