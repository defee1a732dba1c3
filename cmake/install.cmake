# Install rules and packaging: the library and the scrub engine, each with
# its SONAME links, its header, a pkg-config file and a CMake package
# (velmora::exif, velmora::scrub), and the tool; CPack turns the same rules
# into Debian packages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Five components, one per Debian package: each library's shared object and
# what building against it needs, and the tool.
set_target_properties(velmora-exif PROPERTIES EXPORT_NAME exif)
install(TARGETS velmora-exif EXPORT velmora-exif-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/velmora_exif.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development)
# The engine carries the library's internals and needs nothing of its shared
# object, so it installs and packages apart.
set_target_properties(velmora-scrub PROPERTIES EXPORT_NAME scrub)
install(TARGETS velmora-scrub EXPORT velmora-scrub-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT scrub_library NAMELINK_COMPONENT scrub_development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/velmora_scrub.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT scrub_development)
if(TARGET velmora-exif-cli)
  install(TARGETS velmora-exif-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()

# One CMake package per library, so that each development package holds a
# config whose targets' files it installs with it.
function(velmora_install_cmake_package name component)
  set(dir ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  install(EXPORT ${name}-targets
    NAMESPACE velmora::
    FILE ${name}-targets.cmake
    DESTINATION ${dir}
    COMPONENT ${component})
  configure_package_config_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}-config.cmake.in
    ${PROJECT_BINARY_DIR}/${name}-config.cmake
    INSTALL_DESTINATION ${dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/${name}-config-version.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES
    ${PROJECT_BINARY_DIR}/${name}-config.cmake
    ${PROJECT_BINARY_DIR}/${name}-config-version.cmake
    DESTINATION ${dir}
    COMPONENT ${component})
endfunction()
velmora_install_cmake_package(velmora-exif development)
velmora_install_cmake_package(velmora-scrub scrub_development)

# The .pc files are written when they are installed, for the prefix they go
# under (`cmake --install --prefix` too), so that they give plain paths such
# as /usr/include, which pkg-config knows as the system's own and leaves out.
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
if(IS_ABSOLUTE "${VELMORA_PC_DIR}")
  set(VELMORA_PC_DESTINATION "${VELMORA_PC_DIR}")
else()
  set(VELMORA_PC_DESTINATION "\${CMAKE_INSTALL_PREFIX}/${VELMORA_PC_DIR}")
endif()
function(velmora_install_pc name component)
  set(template ${PROJECT_BINARY_DIR}/${name}.pc.in)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}.pc.in ${template} @ONLY)
  install(CODE "
    get_filename_component(VELMORA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
    configure_file(\"${template}\" \"${PROJECT_BINARY_DIR}/install/${name}.pc\" @ONLY)
    file(INSTALL \"${PROJECT_BINARY_DIR}/install/${name}.pc\" DESTINATION \"${VELMORA_PC_DESTINATION}\")"
    COMPONENT ${component})
endfunction()
velmora_install_pc(velmora-exif development)
velmora_install_pc(velmora-scrub scrub_development)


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
