# Installers made by CPack: Debian and RPM packages and a tarball, each in two parts, `quorvel`
# (the desktop program with its desktop entry, metainfo, icons and manual page) and
# `quorvel-server` (the server with its systemd unit and manual page). scripts/package builds one
# kind at a time, with QUORVEL_BUNDLE_TYPE set to match, so that each program knows which
# installer it came in. Dependencies are computed from the binaries by dpkg-shlibdeps and rpm.
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR Kelbo)
set(CPACK_PACKAGE_CONTACT "Kelbo <packages@kelbo.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The packaging's own revision of this version: 0.1.0-1, 0.1.0-2 (scripts/package --release N).
set(QUORVEL_PACKAGE_RELEASE 1 CACHE STRING "Revision of the Debian and RPM packages of this version")
if(NOT QUORVEL_PACKAGE_RELEASE MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "QUORVEL_PACKAGE_RELEASE must be a whole number from 1, not '${QUORVEL_PACKAGE_RELEASE}'")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUORVEL_PACKAGE_RELEASE})
set(CPACK_RPM_PACKAGE_RELEASE ${QUORVEL_PACKAGE_RELEASE})
set(CPACK_PACKAGE_HOMEPAGE_URL https://kelbo.com/quorvel/)
set(CPACK_GENERATOR DEB RPM TGZ)
set(CPACK_COMPONENTS_ALL quorvel quorvel-server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
# Installed with DESTDIR, so that the prefix seen at install time (and written into the systemd
# unit) is the one the package installs to.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/cpack)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackPerGenerator.cmake)
set(CPACK_QUORVEL_BUNDLE_TYPE "${QUORVEL_BUNDLE_TYPE}")

set(quorvel_summary "Desktop client for a package-repository server")
set(quorvel_description
    "Quorvel uploads a package file with its metadata and a SHA-256 checksum
file that it makes itself, lists the packages a repository server holds,
narrowed by operating system, distribution, release and package name, and
asks the server to re-scan its folders. The reference server is in the
package quorvel-server.")
set(server_summary "Reference package-repository server for Quorvel")
set(server_description
    "quorvel-server stores uploaded packages in a folder tree, checks each
against the SHA-256 checksum file that comes with it, keeps an index of them
in SQLite and answers Quorvel's upload, filter, list and sync requests over
HTTP. Its sandboxed systemd unit keeps the packages in
/var/lib/quorvel-server and listens on 127.0.0.1:8080.")

set(CPACK_COMPONENT_QUORVEL_DISPLAY_NAME Quorvel)
set(CPACK_COMPONENT_QUORVEL_DESCRIPTION "${quorvel_summary}")
set(CPACK_COMPONENT_QUORVEL-SERVER_DISPLAY_NAME quorvel-server)
set(CPACK_COMPONENT_QUORVEL-SERVER_DESCRIPTION "${server_summary}")

# Debian: file names as dpkg names them, dependencies from dpkg-shlibdeps.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_QUORVEL_PACKAGE_NAME quorvel)
set(CPACK_DEBIAN_QUORVEL_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_QUORVEL_DESCRIPTION "${quorvel_summary}\n${quorvel_description}")
set(CPACK_DEBIAN_QUORVEL-SERVER_PACKAGE_NAME quorvel-server)
set(CPACK_DEBIAN_QUORVEL-SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_QUORVEL-SERVER_DESCRIPTION "${server_summary}\n${server_description}")
# The server's unit made known to systemd on installation and upgrade, stopped on removal, its
# state deleted on purge (data/debian/quorvel-server/: the steps debhelper writes for a unit).
set(CPACK_DEBIAN_QUORVEL-SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/data/debian/quorvel-server/postinst
    ${PROJECT_SOURCE_DIR}/data/debian/quorvel-server/prerm
    ${PROJECT_SOURCE_DIR}/data/debian/quorvel-server/postrm)
# deb-systemd-helper and deb-systemd-invoke, which those scripts call; GnuPG's programs (gpg,
# gpg-agent, gpgconf), which sign the APT indexes (the libraries are found above).
set(CPACK_DEBIAN_QUORVEL-SERVER_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~), gnupg")
# The site it ships for nginx puts it on a network with TLS.
set(CPACK_DEBIAN_QUORVEL-SERVER_PACKAGE_SUGGESTS "nginx")

# RPM: file names as rpm names them, dependencies found by rpm's automatic requirements; the
# folders that the filesystem package owns are left to it.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_AUTOPROV ON)
set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
set(CPACK_RPM_PACKAGE_URL "${CPACK_PACKAGE_HOMEPAGE_URL}")
set(CPACK_RPM_QUORVEL_PACKAGE_NAME quorvel)
set(CPACK_RPM_QUORVEL_PACKAGE_SUMMARY "${quorvel_summary}")
set(CPACK_RPM_QUORVEL_PACKAGE_DESCRIPTION "${quorvel_description}")
set(CPACK_RPM_QUORVEL_PACKAGE_GROUP "Development/Tools")
set(CPACK_RPM_QUORVEL-SERVER_PACKAGE_NAME quorvel-server)
set(CPACK_RPM_QUORVEL-SERVER_PACKAGE_SUMMARY "${server_summary}")
set(CPACK_RPM_QUORVEL-SERVER_PACKAGE_DESCRIPTION "${server_description}")
set(CPACK_RPM_QUORVEL-SERVER_PACKAGE_GROUP "System Environment/Daemons")
set(CPACK_RPM_QUORVEL-SERVER_PACKAGE_REQUIRES "gnupg2")
# The same for RPM: the steps of systemd's scriptlet macros, written out (data/rpm/).
set(CPACK_RPM_QUORVEL-SERVER_POST_INSTALL_SCRIPT_FILE ${PROJECT_SOURCE_DIR}/data/rpm/quorvel-server.post)
set(CPACK_RPM_QUORVEL-SERVER_PRE_UNINSTALL_SCRIPT_FILE ${PROJECT_SOURCE_DIR}/data/rpm/quorvel-server.preun)
set(CPACK_RPM_QUORVEL-SERVER_POST_UNINSTALL_SCRIPT_FILE ${PROJECT_SOURCE_DIR}/data/rpm/quorvel-server.postun)
set(CPACK_RPM_QUORVEL-SERVER_PACKAGE_SUGGESTS nginx)
set(CPACK_RPM_QUORVEL-SERVER_PACKAGE_REQUIRES_POST systemd)
set(CPACK_RPM_QUORVEL-SERVER_PACKAGE_REQUIRES_PREUN systemd)
set(CPACK_RPM_QUORVEL-SERVER_PACKAGE_REQUIRES_POSTUN systemd)
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/applications /usr/share/metainfo /usr/share/icons /usr/share/icons/hicolor
    /usr/share/man /usr/share/man/man1 /usr/lib/systemd /usr/lib/systemd/system)
foreach(size 16 24 32 48 64 128 256 512)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
       /usr/share/icons/hicolor/${size}x${size} /usr/share/icons/hicolor/${size}x${size}/apps)
endforeach()

# Archive: one tarball per part, to unpack at / (`tar -C / -xzf ...`): it installs below /usr/local.
set(CPACK_ARCHIVE_FILE_NAME quorvel-${PROJECT_VERSION}-Linux)
set(CPACK_ARCHIVE_QUORVEL_FILE_NAME quorvel-${PROJECT_VERSION}-Linux)
set(CPACK_ARCHIVE_QUORVEL-SERVER_FILE_NAME quorvel-server-${PROJECT_VERSION}-Linux)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)

# What Debian asks of every package besides its files: the copyright and the changelog.
if(QUORVEL_BUNDLE_TYPE STREQUAL "deb")
  execute_process(COMMAND date -u -R -d "${QUORVEL_RELEASE_DATE} 12:00"
                  OUTPUT_VARIABLE release_date_rfc2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  find_program(GZIP gzip REQUIRED)
  foreach(package quorvel quorvel-server)
    set(doc ${PROJECT_BINARY_DIR}/debian-doc/${package})
    file(MAKE_DIRECTORY ${doc})
    configure_file(${PROJECT_SOURCE_DIR}/data/debian/copyright ${doc}/copyright COPYONLY)
    # The packages have a revision of their own, so the changelog is the Debian one.
    configure_file(${PROJECT_SOURCE_DIR}/data/debian/changelog.in ${doc}/changelog.Debian @ONLY)
    add_custom_command(OUTPUT ${doc}/changelog.Debian.gz
                       COMMAND ${GZIP} -9nkf ${doc}/changelog.Debian
                       DEPENDS ${doc}/changelog.Debian VERBATIM)
    list(APPEND debian_docs ${doc}/changelog.Debian.gz)
    install(FILES ${doc}/copyright ${doc}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${package})
    # Each override says why in the file (data/debian/lintian-overrides).
    install(FILES ${PROJECT_SOURCE_DIR}/data/debian/lintian-overrides RENAME ${package}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${package})
  endforeach()
  add_custom_target(debian_docs ALL DEPENDS ${debian_docs})
endif()

include(CPack)
