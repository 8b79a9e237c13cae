# What other builds find once QuvaneM is installed: a pkg-config file, a CMake
# package (QuvaneM::QuvaneM), and the Debian package that cpack makes.
include(CMakePackageConfigHelpers)
set(QVD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QuvaneM)

install(EXPORT QuvaneMTargets NAMESPACE QuvaneM:: DESTINATION ${QVD_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuvaneMConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuvaneMConfig.cmake
  INSTALL_DESTINATION ${QVD_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_DATADIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuvaneMConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuvaneMConfig.cmake
              ${PROJECT_BINARY_DIR}/QuvaneMConfigVersion.cmake
        DESTINATION ${QVD_CMAKE_DIR})

# The prefix is the one installed to (cmake --install --prefix P, or the
# package's /usr), so the file is finished at install time.
set(QVD_PC_PREFIX "@QVD_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quvanem.pc.in ${PROJECT_BINARY_DIR}/quvanem.pc.in @ONLY)
install(CODE "set(QVD_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(${PROJECT_BINARY_DIR}/quvanem.pc.in ${PROJECT_BINARY_DIR}/quvanem.pc @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/quvanem.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(CPACK_PACKAGE_NAME quvanem)
set(CPACK_PACKAGE_VENDOR "QuvaneM")
set(CPACK_PACKAGE_CONTACT "QuvaneM developers <quvanem@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Host library for N-series data-acquisition devices, with an emulated device")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
if(QVD_TOP_LEVEL)  # a project that adds this one packages itself
  include(CPack)
endif()
