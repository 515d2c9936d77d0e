# Installation and the Debian package.
#
# cmake --install and cpack -G DEB install the same tree. The agent replaces its
# own executable when it updates itself, so the service never runs an installed
# file: it runs /var/lib/tessaron/bin/tessaron, which <prefix>/sbin/tessaron
# links to and which tessaron-install-release fills from the installed release
# <libexecdir>/tessaron/tessaron when it is missing (before every start) or
# older (when the package is installed or upgraded). Everything of the agent is
# named tessaron: the release, the helpers, the example configuration and the
# documentation under <prefix>, and its data, executable and rollback state
# under /var/lib/tessaron; only the configuration keeps its own path,
# /etc/kelbrant-tessaron/config.json.
include(GNUInstallDirs)

set(TESSARON_STATEDIR /var/lib/tessaron)
set(TESSARON_AGENT ${TESSARON_STATEDIR}/bin/tessaron)
set(TESSARON_CONFIGDIR /etc/kelbrant-tessaron)

set(TESSARON_PACKAGE_MAINTAINER "Tessaron maintainers <maintainers@tessaron.example>" CACHE STRING
    "Maintainer (name and mail address) of the Debian package")

# The package holds what the build made, so its architecture is that of the
# build's target (a cross build for arm64 gives an arm64 package), never that
# of the machine that runs cpack.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" tessaron_processor)
if(tessaron_processor MATCHES "^(x86_64|amd64)$")
  set(tessaron_deb_architecture amd64)
elseif(tessaron_processor MATCHES "^(aarch64|arm64)$")
  set(tessaron_deb_architecture arm64)
endif()
set(TESSARON_DEB_ARCHITECTURE "${tessaron_deb_architecture}" CACHE STRING
    "Debian architecture of the package; by default that of the target processor")
if(NOT TESSARON_DEB_ARCHITECTURE)
  message(FATAL_ERROR "no Debian architecture is known for the processor "
                      "'${CMAKE_SYSTEM_PROCESSOR}'; set TESSARON_DEB_ARCHITECTURE")
endif()

install(TARGETS tessaron RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tessaron)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/tessaron-rollback
                 ${PROJECT_SOURCE_DIR}/packaging/tessaron-install-release
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tessaron)
# The command administrators run is the agent that the service runs.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
file(CREATE_LINK ${TESSARON_AGENT} ${PROJECT_BINARY_DIR}/packaging/tessaron SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/packaging/tessaron DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/config.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tessaron RENAME config.example.json)

# Debian wants the manual page and the change log compressed, reproducibly (no
# name or time stamp in the gzip header).
set(tessaron_gzipped)
foreach(doc tessaron.8 changelog)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/${doc}.gz
                     COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/${doc}
                             > ${PROJECT_BINARY_DIR}/packaging/${doc}.gz
                     DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${doc} VERBATIM)
  list(APPEND tessaron_gzipped ${PROJECT_BINARY_DIR}/packaging/${doc}.gz)
endforeach()
add_custom_target(tessaron_docs DEPENDS ${tessaron_gzipped})
# Whoever builds the agent to install or package it gets the documents with it.
add_dependencies(tessaron tessaron_docs)
install(FILES ${PROJECT_BINARY_DIR}/packaging/tessaron.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tessaron)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tessaron)

# The unit names the installed paths, which depend on the prefix that is in force
# when installing (cmake --install --prefix, or /usr inside cpack). It is written
# straight to its destination, so that installs for different prefixes at the same
# time do not share a file.
install(CODE "
  set(TESSARON_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  set(TESSARON_LIBEXECDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/tessaron\")
  set(TESSARON_STATEDIR \"${TESSARON_STATEDIR}\")
  set(TESSARON_AGENT \"${TESSARON_AGENT}\")
  set(TESSARON_CONFIGDIR \"${TESSARON_CONFIGDIR}\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/tessaron.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tessaron.service.in\" \"\${unit}\" @ONLY)
")

# The maintainer scripts act on the package's paths under /usr.
set(TESSARON_LIBEXECDIR /usr/${CMAKE_INSTALL_LIBEXECDIR}/tessaron)
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${script}.in ${PROJECT_BINARY_DIR}/packaging/${script}
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_PACKAGE_NAME tessaron)
set(CPACK_PACKAGE_VERSION ${TESSARON_VERSION})
set(CPACK_PACKAGE_CONTACT "${TESSARON_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "software-installation agent for Linux virtual machines")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
Tessaron runs as a service on a Linux virtual machine and installs software
on behalf of a remote control plane. It enrols once with a one-time token,
then sends signed heartbeats over HTTPS, runs signed jobs of shell steps
(with preflight detection, verification and reboots, resumed after a crash),
keeps an inventory of installed software with signed detector catalogues,
and replaces itself with signed releases.
.
The service runs the agent from /var/lib/tessaron/bin/tessaron, a copy of the
release in this package that the agent may update; the package never replaces
a newer agent with an older release.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TESSARON_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The library dependencies are read from the executable by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/postinst
    ${PROJECT_BINARY_DIR}/packaging/prerm ${PROJECT_BINARY_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
