# The Debian package: what goes where, and the CPack settings. scripts/package.sh builds it
# into the build directory; tests/package checks what it holds.
#
# Layout: the tools under /usr/bin with the package's prefix and a manual page each, the SQL
# under /usr/share/<package>, the default settings as a conffile in /etc/<package> (linked
# from the working directory by postinst), the systemd unit, and /var/lib/<package> as the
# service's working directory, owned by its system account. The package is checked with
# lintian (tests/package); the warnings it may give are overridden, with reasons, in
# debian/lintian-overrides.

set(TRACKER_PACKAGE_NAME cdn-tracker)
set(TRACKER_SERVICE_USER cdn-tracker)
if(PROJECT_VERSION)
  set(TRACKER_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(TRACKER_PACKAGE_VERSION 0.1.0)
endif()
# Who answers for the package: set it when building for others (-DTRACKER_PACKAGE_MAINTAINER=
# "Name <address>"), or through DEBFULLNAME and DEBEMAIL as for Debian's own tools. The
# fallback names the project at a reserved domain, so a package built without either
# cannot pass for someone's.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(tracker_default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(tracker_default_maintainer "CDN tracker maintainers <cdn-tracker@example.org>")
endif()
set(TRACKER_PACKAGE_MAINTAINER "${tracker_default_maintainer}" CACHE STRING
    "Maintainer field of the Debian package (Name <address>)")
# Build trees configured before kept the former placeholder, which no package should carry.
if(TRACKER_PACKAGE_MAINTAINER STREQUAL "CDN tracker maintainers <root@localhost>")
  set_property(CACHE TRACKER_PACKAGE_MAINTAINER PROPERTY VALUE "${tracker_default_maintainer}")
endif()
if(NOT TRACKER_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^@<> ]+@[^@<> ]+\\.[^@<> ]+>$")
  message(FATAL_ERROR "TRACKER_PACKAGE_MAINTAINER must read \"Name <user@host.domain>\": "
                      "${TRACKER_PACKAGE_MAINTAINER}")
endif()

# Installed names of the tools, so that they do not collide with other packages' programs.
# A tool that is not listed is installed as <package>-<tool>.
set(TRACKER_TOOL_INSTALL_NAMES
    tracker=${TRACKER_PACKAGE_NAME}
    peer=${TRACKER_PACKAGE_NAME}-peer
    trackeradmin=${TRACKER_PACKAGE_NAME}-admin
    geoimport=${TRACKER_PACKAGE_NAME}-geoimport
    monitor=${TRACKER_PACKAGE_NAME}-monitor)

function(tracker_install_name tool out)
  set(name ${TRACKER_PACKAGE_NAME}-${tool})
  foreach(entry ${TRACKER_TOOL_INSTALL_NAMES})
    string(REPLACE "=" ";" pair ${entry})
    list(GET pair 0 from)
    if(from STREQUAL tool)
      list(GET pair 1 name)
    endif()
  endforeach()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# The executable built from each tools/<tool>.cpp, whatever its target is called (a tool whose
# name is taken by a layer's library needs a target name of its own).
get_property(tracker_targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
foreach(src ${TRACKER_TOOL_SOURCES})
  get_filename_component(tool ${src} NAME_WE)
  set(tool_target "")
  foreach(target ${tracker_targets})
    get_target_property(type ${target} TYPE)
    get_target_property(sources ${target} SOURCES)
    if(type STREQUAL "EXECUTABLE" AND src IN_LIST sources)
      set(tool_target ${target})
    endif()
  endforeach()
  if(NOT tool_target)
    message(FATAL_ERROR "packaging: no executable target is built from ${src}")
  endif()
  tracker_install_name(${tool} installed)
  list(APPEND tracker_installed_tools ${tool}=${installed})
  install(PROGRAMS $<TARGET_FILE:${tool_target}> DESTINATION bin RENAME ${installed})
  # install(PROGRAMS) copies the build's file as it is; the package wants it without the
  # debugging sections of the RelWithDebInfo build.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${installed}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endforeach()

set(pkg_gen ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_CURRENT_LIST_DIR}/settings.ini.in ${pkg_gen}/settings.ini @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/cdn-tracker.service.in ${pkg_gen}/${TRACKER_PACKAGE_NAME}.service @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/cdn-tracker.logrotate.in ${pkg_gen}/${TRACKER_PACKAGE_NAME}.logrotate @ONLY)
foreach(script postinst prerm postrm conffiles)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${script}.in ${pkg_gen}/debian/${script} @ONLY)
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${pkg_gen}/debian/changelog @ONLY)

# Manual pages: each tool's packaging/man/<tool>.scd, made into <installed name>.1 by scdoc
# and compressed as Debian wants them (gzip -9n: no name or time stamp, so builds repeat).
find_program(TRACKER_SCDOC scdoc)
find_program(TRACKER_GZIP gzip)
if(NOT TRACKER_SCDOC OR NOT TRACKER_GZIP)
  message(FATAL_ERROR "scdoc and gzip make the manual pages (scripts/install-deps.sh installs them)")
endif()
set(man_pages "")
foreach(entry ${tracker_installed_tools})
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 tool)
  list(GET pair 1 installed)
  set(source ${CMAKE_CURRENT_LIST_DIR}/man/${tool}.scd)
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "packaging: tools/${tool}.cpp has no manual page ${source}")
  endif()
  set(page ${pkg_gen}/man/${installed}.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg_gen}/man
    COMMAND sh -c "\"$1\" < \"$2\" | \"$3\" -9n > \"$4\"" sh ${TRACKER_SCDOC} ${source} ${TRACKER_GZIP} ${page}
    DEPENDS ${source}
    COMMENT "Manual page ${installed}(1)"
    VERBATIM)
  list(APPEND man_pages ${page})
endforeach()
set(changelog_gz ${pkg_gen}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND sh -c "\"$1\" -9nc < \"$2\" > \"$3\"" sh ${TRACKER_GZIP} ${pkg_gen}/debian/changelog ${changelog_gz}
  DEPENDS ${pkg_gen}/debian/changelog
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${man_pages} ${changelog_gz})
install(FILES ${man_pages} DESTINATION share/man/man1)
install(FILES ${changelog_gz} ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        DESTINATION share/doc/${TRACKER_PACKAGE_NAME})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides
        DESTINATION share/lintian/overrides RENAME ${TRACKER_PACKAGE_NAME})

install(FILES ${CMAKE_SOURCE_DIR}/sql/schema.sql ${CMAKE_SOURCE_DIR}/sql/demo.sql
        DESTINATION share/${TRACKER_PACKAGE_NAME})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/${TRACKER_PACKAGE_NAME})
# The dashboard page as the build bundled it; the packaged settings point DASHBOARD_DIR here.
if(TRACKER_DASHBOARD_BUILT)
  install(DIRECTORY ${TRACKER_DASHBOARD_BUILD_DIR}/ DESTINATION share/${TRACKER_PACKAGE_NAME}/dashboard)
endif()
# It may hold the database password: no one but root and the service's group may read it
# from the start (postinst gives it to that group). The service reads it and cannot change it.
install(FILES ${pkg_gen}/settings.ini DESTINATION /etc/${TRACKER_PACKAGE_NAME}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${pkg_gen}/${TRACKER_PACKAGE_NAME}.service DESTINATION /lib/systemd/system)
# logrotate rotates the server log and tells the tracker with SIGHUP.
install(FILES ${pkg_gen}/${TRACKER_PACKAGE_NAME}.logrotate DESTINATION /etc/logrotate.d
        RENAME ${TRACKER_PACKAGE_NAME} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(DIRECTORY DESTINATION /var/lib/${TRACKER_PACKAGE_NAME}
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TRACKER_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${TRACKER_PACKAGE_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tracker of a peer-assisted content delivery network")
set(CPACK_PACKAGE_DESCRIPTION [[
Peers report the media files they hold over UDP and ask which other peers
hold a file; the tracker answers with the file's web location and up to 16
peers ordered by address prefix, geographic distance or at random, after
checking the file's access policy. The catalogue lives in MariaDB or MySQL,
reached through ODBC. Several trackers can replicate their state and elect
a primary.

Includes the systemd service and tools to manage monitor accounts, load
location data and try the peer protocol.]])
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TRACKER_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries (SOCI, unixODBC, libcurl, OpenSSL, libmicrohttpd for the metrics
# endpoint, the C++ runtime) come from dpkg-shlibdeps, which reads the local package database
# only; naming them here as well would only repeat them. The ODBC driver is loaded by
# name at run time, so it is named here; adduser is for postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# init-system-helpers gives the maintainer scripts deb-systemd-helper and deb-systemd-invoke.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~), odbc-mariadb")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mariadb-client")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${pkg_gen}/debian/postinst ${pkg_gen}/debian/prerm ${pkg_gen}/debian/postrm ${pkg_gen}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
