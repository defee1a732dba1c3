# Install rules and packaging: the library with its SONAME links, the header,
# the tool, a pkg-config file and a CMake package giving velmora::exif; CPack
# turns the same rules into a Debian package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VELMORA_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velmora-exif)

# Three components, one per Debian package: the shared object, what building
# against it needs, and the tool.
set_target_properties(velmora-exif PROPERTIES EXPORT_NAME exif)
install(TARGETS velmora-exif EXPORT velmora-exif-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/velmora_exif.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development)
if(TARGET velmora-exif-cli)
  install(TARGETS velmora-exif-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()

install(EXPORT velmora-exif-targets
  NAMESPACE velmora::
  FILE velmora-exif-targets.cmake
  DESTINATION ${VELMORA_CMAKE_INSTALL_DIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/velmora-exif-config.cmake.in
  ${PROJECT_BINARY_DIR}/velmora-exif-config.cmake
  INSTALL_DESTINATION ${VELMORA_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velmora-exif-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/velmora-exif-config.cmake
  ${PROJECT_BINARY_DIR}/velmora-exif-config-version.cmake
  DESTINATION ${VELMORA_CMAKE_INSTALL_DIR}
  COMPONENT development)

# The .pc file is written when it is installed, for the prefix it goes under
# (`cmake --install --prefix` too), so that it gives plain paths such as
# /usr/include, which pkg-config knows as the system's own and leaves out.
set(VELMORA_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
function(velmora_pc_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
velmora_pc_path(VELMORA_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
velmora_pc_path(VELMORA_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
set(VELMORA_PC_PREFIX "@VELMORA_PC_PREFIX@")
set(VELMORA_PC_TEMPLATE ${PROJECT_BINARY_DIR}/velmora-exif.pc.in)
configure_file(${CMAKE_CURRENT_LIST_DIR}/velmora-exif.pc.in ${VELMORA_PC_TEMPLATE} @ONLY)
if(IS_ABSOLUTE "${VELMORA_PC_DIR}")
  set(VELMORA_PC_DESTINATION "${VELMORA_PC_DIR}")
else()
  set(VELMORA_PC_DESTINATION "\${CMAKE_INSTALL_PREFIX}/${VELMORA_PC_DIR}")
endif()
install(CODE "
  get_filename_component(VELMORA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  configure_file(\"${VELMORA_PC_TEMPLATE}\" \"${PROJECT_BINARY_DIR}/install/velmora-exif.pc\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/install/velmora-exif.pc\" DESTINATION \"${VELMORA_PC_DESTINATION}\")"
  COMPONENT development)


# The tool's manual page, made from its own --help so that it follows the
# options as they change.
if(TARGET velmora-exif-cli)
  find_program(VELMORA_HELP2MAN help2man)
  if(VELMORA_HELP2MAN)
    set(VELMORA_MANPAGE ${PROJECT_BINARY_DIR}/velmora-exif.1.gz)
    add_custom_command(OUTPUT ${VELMORA_MANPAGE}
      COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${VELMORA_HELP2MAN} -DTOOL=$<TARGET_FILE:velmora-exif-cli>
        -DVERSION=${PROJECT_VERSION} -DOUTPUT=${VELMORA_MANPAGE}
        -P ${CMAKE_CURRENT_LIST_DIR}/manpage.cmake
      DEPENDS velmora-exif-cli ${CMAKE_CURRENT_LIST_DIR}/manpage.cmake ${CMAKE_CURRENT_LIST_DIR}/velmora-exif.h2m
      COMMENT "Writing the manual page of velmora-exif")
    add_custom_target(velmora-exif-manpage ALL DEPENDS ${VELMORA_MANPAGE})
    install(FILES ${VELMORA_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  else()
    message(STATUS "help2man not found: the tool's manual page is not built (Debian: help2man)")
  endif()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
