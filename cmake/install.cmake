# Install rules and packaging: the library with its SONAME links, the header,
# the tool, a pkg-config file and a CMake package giving velmora::exif; CPack
# turns the same rules into a Debian package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VELMORA_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velmora-exif)

set_target_properties(velmora-exif PROPERTIES EXPORT_NAME exif)
install(TARGETS velmora-exif EXPORT velmora-exif-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/velmora_exif.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET velmora-exif-cli)
  install(TARGETS velmora-exif-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT velmora-exif-targets
  NAMESPACE velmora::
  FILE velmora-exif-targets.cmake
  DESTINATION ${VELMORA_CMAKE_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/velmora-exif-config.cmake.in
  ${PROJECT_BINARY_DIR}/velmora-exif-config.cmake
  INSTALL_DESTINATION ${VELMORA_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velmora-exif-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/velmora-exif-config.cmake
  ${PROJECT_BINARY_DIR}/velmora-exif-config-version.cmake
  DESTINATION ${VELMORA_CMAKE_INSTALL_DIR})

# The .pc file finds the prefix from its own place, so that it holds under
# whatever prefix `cmake --install --prefix` or a package puts it.
set(VELMORA_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
function(velmora_pc_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
file(RELATIVE_PATH VELMORA_PC_TO_PREFIX /prefix/${VELMORA_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" VELMORA_PC_TO_PREFIX "${VELMORA_PC_TO_PREFIX}")
velmora_pc_path(VELMORA_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
velmora_pc_path(VELMORA_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/velmora-exif.pc.in ${PROJECT_BINARY_DIR}/velmora-exif.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velmora-exif.pc DESTINATION ${VELMORA_PC_DIR})

set(VELMORA_PACKAGE_CONTACT "velmora-exif maintainers <velmora-exif@localhost>" CACHE STRING
    "Maintainer named in the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora-exif)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "read and remove the EXIF metadata of JPEG and PNG files")
set(CPACK_PACKAGE_DESCRIPTION "A shared library with a C interface of five functions, and the velmora-exif \
tool: reports where and with what a JPEG photo was taken, and writes copies of JPEG and PNG files without \
their metadata.")
set(CPACK_PACKAGE_CONTACT "${VELMORA_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
