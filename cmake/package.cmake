# Debian packages made by CPack from the install components:
#   libvelmora-exif1     the shared object (component library)
#   libvelmora-exif-dev  header, .so link, pkg-config and CMake files (development)
#   libvelmora-scrub1    the scrub engine's shared object (scrub_library)
#   libvelmora-scrub-dev its header, .so link, pkg-config and CMake files
#                        (scrub_development)
#   velmora-exif         the tool and its manual page (tool)
# Each carries its copyright file and changelog; the Debian-only files go in
# with the component only when a package asks for it, never into a plain
# `cmake --install`.
set(VELMORA_PACKAGE_CONTACT "velmora-exif maintainers <maintainers@velmora-exif.org>" CACHE STRING
    "Maintainer named in the Debian packages")
set(VELMORA_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the packages")
set(VELMORA_DEB_VERSION ${PROJECT_VERSION}-${VELMORA_PACKAGE_RELEASE})

set(VELMORA_DEB_DIR ${PROJECT_BINARY_DIR}/debian)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${VELMORA_DEB_DIR}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${VELMORA_DEB_DIR}/changelog
  OUTPUT_FILE ${VELMORA_DEB_DIR}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${VELMORA_DEB_DIR}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/triggers ${VELMORA_DEB_DIR}/triggers COPYONLY)

set(VELMORA_DEB_COMPONENTS library development scrub_library scrub_development)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libvelmora-exif${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvelmora-exif-dev)
set(CPACK_DEBIAN_SCRUB_LIBRARY_PACKAGE_NAME libvelmora-scrub${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_SCRUB_DEVELOPMENT_PACKAGE_NAME libvelmora-scrub-dev)
if(TARGET velmora-exif-cli)
  list(APPEND VELMORA_DEB_COMPONENTS tool)
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME velmora-exif)
endif()
# What lintian says of every package that no change of ours can mend; the
# README explains each.
set(VELMORA_LINTIAN_OVERRIDES "# Not uploaded to Debian: there is no ITP bug to close.
initial-upload-closes-no-bugs\n")
set(VELMORA_LIBRARY_LINTIAN_OVERRIDES "# CPack writes these two scripts for any library below /usr/lib;
# the package carries the ldconfig trigger as well.
maintscript-calls-ldconfig [postinst]
maintscript-calls-ldconfig [postrm]\n")
set(VELMORA_SCRUB_LIBRARY_LINTIAN_OVERRIDES "${VELMORA_LIBRARY_LINTIAN_OVERRIDES}")
foreach(component IN LISTS VELMORA_DEB_COMPONENTS)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${VELMORA_DEB_DIR}/copyright ${VELMORA_DEB_DIR}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  file(WRITE ${VELMORA_DEB_DIR}/${package}.overrides
    "${VELMORA_LINTIAN_OVERRIDES}${VELMORA_${upper}_LINTIAN_OVERRIDES}")
  install(FILES ${VELMORA_DEB_DIR}/${package}.overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora-exif)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VELMORA_PACKAGE_CONTACT}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${VELMORA_DEB_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VELMORA_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE velmora-exif)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_STRIP_FILES ON)
# Installed for /usr under DESTDIR, so that what is written at install time
# (the .pc file) names /usr, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/multiarch.cmake)
# The packages that script marks: the libraries' own, whose files lie in the
# multiarch directory or are the same for every architecture.
set(CPACK_VELMORA_MULTIARCH_SAME
  ${CPACK_DEBIAN_LIBRARY_PACKAGE_NAME} ${CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME}
  ${CPACK_DEBIAN_SCRUB_LIBRARY_PACKAGE_NAME} ${CPACK_DEBIAN_SCRUB_DEVELOPMENT_PACKAGE_NAME})

set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "read and remove the EXIF metadata of JPEG and PNG files
A shared library with a C interface of five functions: it reports where
and with what a JPEG photo was taken, and writes copies of JPEG and PNG
files without their metadata.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${VELMORA_DEB_DIR}/triggers)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "read and remove EXIF metadata - development files
The header, the pkg-config file and the CMake package (target
velmora::exif) for building programs against libvelmora-exif.")

set(CPACK_DEBIAN_SCRUB_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_SCRUB_LIBRARY_DESCRIPTION "copies of photos without positions, places, devices and serials
A shared library with a C interface that writes copies of JPEG and PNG
photos without the positions, place names, device names and serial
numbers their metadata holds, from paths, descriptors or bytes in
memory, and lists what a photo still holds.")
set(CPACK_DEBIAN_SCRUB_LIBRARY_PACKAGE_CONTROL_EXTRA ${VELMORA_DEB_DIR}/triggers)
set(CPACK_DEBIAN_SCRUB_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_COMPONENT_SCRUB_DEVELOPMENT_DEPENDS scrub_library)
set(CPACK_DEBIAN_SCRUB_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_SCRUB_DEVELOPMENT_DESCRIPTION "copies of photos without positions and serials - development files
The header, the pkg-config file and the CMake package (target
velmora::scrub) for building programs against libvelmora-scrub.")

# The tool runs on both shared objects.
set(CPACK_COMPONENT_TOOL_DEPENDS library scrub_library)
# dpkg-shlibdeps finds our library in the build tree; the dependency on its
# package comes from the component's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "read and remove the EXIF metadata of photos from the shell
The velmora-exif command reports the EXIF facts of JPEG files as JSON,
tells which hold a GPS position, and writes copies of JPEG and PNG files
without their metadata, one by one, in place or into another folder.")
include(CPack)
