# Builds the demo's RPM package from RECIPE (rpmbuild's build recipe) with RPMBUILD in WORK and
# writes OUT, a C++ source that holds its bytes (qserver::demo_rpm_bytes). The build time and host
# are fixed, so that two builds of one tree give the same package.
#
#   cmake -DRPMBUILD=... -DRECIPE=... -DWORK=... -DOUT=... -P make_demo_rpm.cmake
foreach(var RPMBUILD RECIPE WORK OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_demo_rpm.cmake: ${var} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(ENV{SOURCE_DATE_EPOCH} 1704067200)
execute_process(
  COMMAND "${RPMBUILD}" -bb --quiet
          --define "_topdir ${WORK}"
          --define "debug_package %{nil}"
          --define "_build_id_links none"
          --define "_buildhost quorvel.example"
          --define "use_source_date_epoch_as_buildtime 1"
          --define "clamp_mtime_to_source_date_epoch 1"
          --target x86_64
          "${RECIPE}"
  RESULT_VARIABLE built
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
set(rpm "${WORK}/RPMS/x86_64/kelbo-core-1.10.0-1.fc40.x86_64.rpm")
if(NOT built EQUAL 0 OR NOT EXISTS "${rpm}")
  message(FATAL_ERROR "make_demo_rpm.cmake: rpmbuild did not make ${rpm}:\n${output}")
endif()
file(READ "${rpm}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUT}.new" "// Made by server/publish/demo/make_demo_rpm.cmake from kelbo-core.recipe; do not edit.
#include \"demo_rpm.h\"

namespace qserver {
inline namespace publish {
namespace {
const unsigned char kBytes[${size}] = {
    ${bytes}
};
}  // namespace

std::string_view demo_rpm_bytes() {
    return {reinterpret_cast<const char*>(kBytes), sizeof kBytes};
}

}  // namespace publish
}  // namespace qserver
")
file(RENAME "${OUT}.new" "${OUT}")
