# Writes OUTPUT, a header with the build's version: the project's version
# and, in a git checkout, the commit it was built from. Run at every build,
# it rewrites the header only when the text changed, so nothing recompiles
# needlessly and the commit is never a stale one.
execute_process(COMMAND git -C ${SOURCE_DIR} describe --always --dirty
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
set(text "${VERSION}")
if(NOT failed AND commit)
  set(text "${VERSION} (git ${commit})")
endif()
file(WRITE ${OUTPUT}.new "// Made by cmake/BuildVersion.cmake.\n#pragma once\n#define NETFERRY_BUILD_VERSION \"${text}\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUTPUT}.new ${OUTPUT})
file(REMOVE ${OUTPUT}.new)
