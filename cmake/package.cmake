# The Debian package of the installed tree (scripts/package). Its Depends come from the
# libraries the program links (dpkg-shlibdeps); its architecture is the build machine's.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varlo-dutyforms)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Varlo)
set(CPACK_PACKAGE_CONTACT "Varlo <desktop@varlo.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Varlo desktop standalone — dutyforms")
set(CPACK_PACKAGE_DESCRIPTION
  "Opens the dutyforms panel of the Varlo platform in a desktop window of its own, with a
sign-in shared by the platform's desktop applications, speech, installs from the
platform's catalogue and self-update.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# Programs the shell starts: xdg-open, pkexec for installs, spd-say for speech.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, pkexec, speech-dispatcher")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
