# Writes the build information source at build time, run by the build_info target:
#
#   cmake -DSOURCE_DIR=... -DOUTPUT=.../build_info.cpp -DVERSION=v1.2.0
#         [-DCOMMIT=abc1234] [-DBUILD_DATE=2026-09-06T17:19:19Z] [-DGIT=/usr/bin/git] -P build_info.cmake
#
# The commit is the one checked out now, so that a rebuild after `git pull` names the new one.
# The build time is the time this commit was first built here: the file is rewritten only when
# the version or the commit changes, so an unchanged tree recompiles and relinks nothing.
# COMMIT and BUILD_DATE, when given, replace both (for packagers); SOURCE_DATE_EPOCH, when set,
# fixes the build time as well.
set(commit "${COMMIT}")
if(commit STREQUAL "")
  set(commit "unknown")
  if(GIT)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=7 HEAD
      OUTPUT_VARIABLE git_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_status)
    if(git_status EQUAL 0 AND NOT git_commit STREQUAL "")
      set(commit "${git_commit}")
    endif()
  endif()
endif()

# The first line names what the file was written for; the rest is kept while that holds.
set(key "// ${VERSION} ${commit} ${BUILD_DATE}")
if(EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" written LIMIT_COUNT 1)
  if(written STREQUAL key)
    return()
  endif()
endif()

set(date "${BUILD_DATE}")
if(date STREQUAL "")
  string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()
file(WRITE "${OUTPUT}.tmp" "${key}
#include \"sdk/version/version.h\"

namespace version::detail {

const Info kBuildInfo{\"${VERSION}\", \"${commit}\", \"${date}\"};

}  // namespace version::detail
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
