# Read by cpack once for each generator. Each installer kind is built from a build whose
# QUORVEL_BUNDLE_TYPE names it (scripts/package sees to that), so that the program's bundle_type
# answers truly.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(wanted deb)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(wanted rpm)
else()
  set(wanted "")
  # A tarball unpacks at /, below /usr/local, beside what the system's packages install.
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
  set(CPACK_INSTALL_PREFIX /usr/local)
endif()
if(NOT CPACK_QUORVEL_BUNDLE_TYPE STREQUAL wanted)
  message(FATAL_ERROR "A ${CPACK_GENERATOR} installer needs a build configured with "
                      "-DQUORVEL_BUNDLE_TYPE=${wanted}, not '${CPACK_QUORVEL_BUNDLE_TYPE}': "
                      "use scripts/package")
endif()
