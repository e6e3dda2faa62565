# Fetches the two script libraries with npm and writes a C++ source that
# embeds them as raw string literals. Run at build time:
#   cmake -DWORK_DIR=... -DOUTPUT=... -P embed_js.cmake
# The library sources are never part of the repository.
cmake_minimum_required(VERSION 3.25)

find_program(NPM npm REQUIRED)
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(
  COMMAND ${NPM} pack --silent moment@2.29.1 lodash@4.17.15
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE rc
  OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm pack moment@2.29.1 lodash@4.17.15 failed (${rc})")
endif()

foreach(pkg moment-2.29.1 lodash-4.17.15)
  file(REMOVE_RECURSE ${WORK_DIR}/${pkg})
  file(MAKE_DIRECTORY ${WORK_DIR}/${pkg})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E tar xzf ${WORK_DIR}/${pkg}.tgz
    WORKING_DIRECTORY ${WORK_DIR}/${pkg}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot extract ${pkg}.tgz")
  endif()
endforeach()

set(delim "svcflowjs")
function(embed var file out)
  file(READ ${file} text)
  string(FIND "${text}" ")${delim}\"" pos)
  if(NOT pos EQUAL -1)
    message(FATAL_ERROR "${file} contains the raw-string delimiter")
  endif()
  set(${out} "${${out}}\nconst char ${var}[] = R\"${delim}(${text})${delim}\";\n" PARENT_SCOPE)
endfunction()

set(body "// Generated at build time by embed_js.cmake from the npm packages\n// moment@2.29.1 (moment.js) and lodash@4.17.15 (lodash.min.js). Do not edit.\n#include <cstddef>\n#include <string_view>\n\nnamespace service::flow {\nnamespace {\n")
embed(kMoment ${WORK_DIR}/moment-2.29.1/package/moment.js body)
embed(kLodash ${WORK_DIR}/lodash-4.17.15/package/lodash.min.js body)
string(APPEND body "}  // namespace\n\nstd::string_view MomentSource() { return {kMoment, sizeof(kMoment) - 1}; }\nstd::string_view LodashSource() { return {kLodash, sizeof(kLodash) - 1}; }\n\n}  // namespace service::flow\n")
file(WRITE ${OUTPUT}.tmp "${body}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
