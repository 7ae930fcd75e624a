# Run by CPack after it has installed into its staging folder: a Debian package carries its
# systemd unit in /lib/systemd/system, where systemd finds it, not below the program's folder.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(root "${CPACK_TEMPORARY_DIRECTORY}")
  file(MAKE_DIRECTORY "${root}/lib/systemd/system")
  file(RENAME "${root}${CPACK_WOL_UNIT_DIR}/wol-terminal.service" "${root}/lib/systemd/system/wol-terminal.service")
  file(REMOVE_RECURSE "${root}${CPACK_WOL_INSTALL_DIR}/lib")
endif()
