# Run by CPack after it has installed into its staging folder: a Debian package carries its
# systemd unit in /lib/systemd/system, where systemd finds it, not below the program's folder.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(root "${CPACK_TEMPORARY_DIRECTORY}")
  file(MAKE_DIRECTORY "${root}/lib/systemd/system")
  file(RENAME "${root}${CPACK_WOL_UNIT_DIR}/wol-terminal.service" "${root}/lib/systemd/system/wol-terminal.service")
  file(REMOVE_RECURSE "${root}${CPACK_WOL_INSTALL_DIR}/lib")
endif()
# dpkg-shlibdeps, which CPack runs after this script, finds the libraries of a cross build in the
# target architecture's folders only when told that architecture.
if(CPACK_WOL_DEB_HOST_ARCH)
  set(ENV{DEB_HOST_ARCH} "${CPACK_WOL_DEB_HOST_ARCH}")
endif()
