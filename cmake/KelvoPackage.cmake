# The Debian package of the application and its tunnel service, made by CPack from the install
# rules (scripts/package): brindlevpn_<version>_<arch>.deb. Its version is the project's, the one
# both programs report, so the self-updater's feed and the installed package agree. Its
# dependencies come from the programs' shared libraries; the maintainer scripts in
# packaging/debian make the group, the service's folders and the unit's state.
set(KELVO_PACKAGE_MAINTAINER "Brindle VPN <packages@brindlevpn.org>" CACHE STRING
  "The Maintainer field of the Debian package")

include(GNUInstallDirs)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brindlevpn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Brindle VPN")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The first line is the synopsis; the rest, wrapped within 80 columns, the long description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "personal VPN whose server runs in your own AWS account
The desktop application installs the VPN backend into your own AWS account,
pairs devices, chooses locations and connects. Its tunnel service runs as root
under systemd and admits the members of the group brindlevpn to its socket.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# groupadd and groupdel for the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS passwd)
# The application keeps its keys and tokens in the desktop's Secret Service, never in a file: one
# of the providers Debian ships (GNOME's keyring, KDE's wallet, KeePassXC).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | libkf5wallet-bin | keepassxc")
# The tunnel's DNS goes through systemd-resolved or resolvconf where one is there, else the
# service replaces /etc/resolv.conf while a tunnel runs.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd-resolved | resolvconf")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The copyright file and the changelog, compressed as Debian's policy asks (gzip -9n: no name or
# time stamp, so the same changelog makes the same file).
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
  COMMAND sh -c "gzip -9nc <\"$1\" >\"$2\"" sh ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
          ${PROJECT_BINARY_DIR}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
add_custom_target(KelvoPackageChangelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${PROJECT_BINARY_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/brindlevpn)

# Packaging takes what scripts/build built; it never starts a build of its own (a package made
# during the tests must not rebuild the tree).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
