# Run by CPack on the packages it made: the libraries' packages
# (CPACK_VELMORA_MULTIARCH_SAME) may be installed for several architectures
# at once (their files lie in the multiarch directory or are the same for
# all), which CMake 3.25's CPack has no setting for. dpkg-deb unpacks each,
# and packs it again with the field added and its files as they were.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  string(REGEX REPLACE "_.*" "" name "${name}")
  if(NOT name IN_LIST CPACK_VELMORA_MULTIARCH_SAME)
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  # CPack ends the file with an empty line, which would start a second entry.
  file(READ "${tree}/DEBIAN/control" control)
  string(STRIP "${control}" control)
  file(WRITE "${tree}/DEBIAN/control" "${control}\nMulti-Arch: same\n")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
