# The Debian package: what goes where, and the CPack settings. scripts/package.sh builds it
# into the build directory; tests/package checks what it holds.
#
# Layout: the tools under /usr/bin with the package's prefix, the SQL under
# /usr/share/<package>, the default settings as a conffile in /etc/<package> (linked from the
# working directory by postinst), the systemd unit, and /var/lib/<package> as the service's
# working directory, owned by its system account.

set(TRACKER_PACKAGE_NAME cdn-tracker)
set(TRACKER_SERVICE_USER cdn-tracker)
if(PROJECT_VERSION)
  set(TRACKER_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(TRACKER_PACKAGE_VERSION 0.1.0)
endif()
set(TRACKER_PACKAGE_MAINTAINER "CDN tracker maintainers <root@localhost>" CACHE STRING
    "Maintainer field of the Debian package")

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
foreach(script postinst prerm postrm conffiles)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${script}.in ${pkg_gen}/debian/${script} @ONLY)
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/sql/schema.sql ${CMAKE_SOURCE_DIR}/sql/demo.sql
        DESTINATION share/${TRACKER_PACKAGE_NAME})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/${TRACKER_PACKAGE_NAME})
# The dashboard page as the build bundled it; the packaged settings point DASHBOARD_DIR here.
if(TRACKER_DASHBOARD_BUILT)
  install(DIRECTORY ${TRACKER_DASHBOARD_BUILD_DIR}/ DESTINATION share/${TRACKER_PACKAGE_NAME}/dashboard)
endif()
# It may hold the database password: owner-only from the start (postinst gives it to the
# service account).
install(FILES ${pkg_gen}/settings.ini DESTINATION /etc/${TRACKER_PACKAGE_NAME}
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${pkg_gen}/${TRACKER_PACKAGE_NAME}.service DESTINATION /lib/systemd/system)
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
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, odbc-mariadb")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mariadb-client")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${pkg_gen}/debian/postinst ${pkg_gen}/debian/prerm ${pkg_gen}/debian/postrm ${pkg_gen}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
