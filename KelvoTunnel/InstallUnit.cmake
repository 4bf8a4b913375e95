# Install step: writes the service's systemd unit with the paths under the install prefix and
# installs it where systemd looks for packaged units (<prefix>/lib/systemd/system).
set(program "${CMAKE_INSTALL_PREFIX}/${KELVO_LIBEXECDIR}/brindlevpn/KelvoTunnel")
set(docs "${CMAKE_INSTALL_PREFIX}/${KELVO_DATADIR}/doc/brindlevpn")
file(READ "${KELVO_UNIT_TEMPLATE}" unit)
string(REPLACE "@BINARY@" "${program}" unit "${unit}")
string(REPLACE "@DOCS@" "${docs}" unit "${unit}")
file(WRITE "${KELVO_UNIT_WRITTEN}" "${unit}")
file(INSTALL "${KELVO_UNIT_WRITTEN}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
