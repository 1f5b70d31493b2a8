# The build's version, major.minor.build. The release (major.minor) is written once, in the top
# CMakeLists.txt; the build number is the third field, the one Windows Installer compares, so
# that every build of a new commit replaces the one before and an older one is refused:
# - BUILD_NUMBER when the build is given one (`cmake -DBUILD_NUMBER=...`, kept in the cache; else
#   the environment, read at configure time), as a CI system numbers its builds;
# - else the number of commits up to the checkout's HEAD;
# - else, with no git checkout or a shallow one (whose count is not the history's and would
#   repeat an older build's version), 0 and a warning: a build that any numbered one replaces.
#   A shallow clone still builds and tests (a CI system's default clone), but is not one to ship.
# Windows caps it at 65535 (major and minor at 255).
#
#   agent_version(<major.minor> <source dir>)
# sets AGENT_BUILD_VERSION, AGENT_BUILD_NUMBER, AGENT_BUILD_NUMBER_ORIGIN (how it was chosen),
# AGENT_SOURCE_DATE_EPOCH (the time stamp the Windows files carry: SOURCE_DATE_EPOCH from the
# environment, else the commit's time, else 0) and AGENT_VERSION_INPUTS (the git files that
# change when HEAD moves, to configure again then).
#
# As a script it prints "<version> <next version> <time stamp>":
#   cmake -DRELEASE=1.0 -DSOURCE_DIR=<dir> [-DBUILD_NUMBER=<n>] -P cmake/version.cmake

# git in <dir>: its output, or empty when it fails.
function(agent_git out dir)
  execute_process(COMMAND ${AGENT_GIT} -C ${dir} ${ARGN} RESULT_VARIABLE failed
                  OUTPUT_VARIABLE text ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    set(text "")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(agent_version release source_dir)
  set(limits "major and minor 0..255, build 0..65535")
  if(NOT release MATCHES "^([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "release ${release} is not major.minor (${limits})")
  endif()
  if(CMAKE_MATCH_1 GREATER 255 OR CMAKE_MATCH_2 GREATER 255)
    message(FATAL_ERROR "release ${release} is out of range (${limits})")
  endif()

  # Git only where the source folder is the top of a checkout: a source archive unpacked inside
  # another repository must not take that repository's count.
  find_program(AGENT_GIT git)
  set(top "")
  if(AGENT_GIT)
    agent_git(top ${source_dir} rev-parse --show-toplevel)
  endif()
  set(checkout FALSE)
  if(top)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${source_dir}" source)
    agent_git(head ${source_dir} rev-parse --verify -q HEAD)
    if(top STREQUAL source AND head)
      set(checkout TRUE)
    endif()
  endif()

  set(inputs "")
  if(checkout)
    agent_git(git_dir ${source_dir} rev-parse --path-format=absolute --git-dir)
    agent_git(common_dir ${source_dir} rev-parse --path-format=absolute --git-common-dir)
    agent_git(ref ${source_dir} symbolic-ref -q HEAD)
    foreach(file ${git_dir}/HEAD ${git_dir}/logs/HEAD ${common_dir}/${ref}
                 ${common_dir}/packed-refs)
      if(EXISTS ${file} AND NOT IS_DIRECTORY ${file})
        list(APPEND inputs ${file})
      endif()
    endforeach()
  endif()

  set(number "${BUILD_NUMBER}")
  if(number STREQUAL "")
    set(number "$ENV{BUILD_NUMBER}")
  endif()
  if(NOT number STREQUAL "")
    set(origin "BUILD_NUMBER")
    if(NOT number MATCHES "^[0-9]+$")
      message(FATAL_ERROR "BUILD_NUMBER '${number}' is not a number: it is the version's third "
                          "field (${limits})")
    endif()
  elseif(checkout)
    agent_git(shallow ${source_dir} rev-parse --is-shallow-repository)
    agent_git(number ${source_dir} rev-list --count HEAD)
    set(origin "the commit count")
    if(shallow STREQUAL "true")
      message(WARNING "${source_dir} is a shallow clone: its ${number} commits are not the "
                      "history's, and the version would repeat an older build's. Build number 0, "
                      "a version that any numbered build replaces; to build one to ship, fetch "
                      "the whole history (git fetch --unshallow) or give BUILD_NUMBER.")
      set(number 0)
      set(origin "a shallow clone")
    endif()
  else()
    set(number 0)
    set(origin "no git checkout")
    message(WARNING "${source_dir} is not the top of a git checkout with commits, and no "
                    "BUILD_NUMBER is given: build number 0, a version that any numbered build "
                    "replaces. Give BUILD_NUMBER to build one to ship.")
  endif()
  string(LENGTH "${number}" digits)
  if(digits GREATER 5 OR number GREATER 65535)
    message(FATAL_ERROR "build number ${number} (${origin}) is above 65535, the most the "
                        "version's third field holds on Windows: start a new minor release and "
                        "give BUILD_NUMBER")
  endif()
  math(EXPR number "${number}") # 007 is 7

  if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
    if(NOT epoch MATCHES "^[0-9]+$")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH '${epoch}' is not a number of seconds")
    endif()
  elseif(checkout)
    agent_git(epoch ${source_dir} log -1 --format=%ct HEAD)
  else()
    set(epoch 0)
  endif()

  set(AGENT_BUILD_VERSION ${release}.${number} PARENT_SCOPE)
  set(AGENT_BUILD_NUMBER ${number} PARENT_SCOPE)
  set(AGENT_BUILD_NUMBER_ORIGIN "${origin}" PARENT_SCOPE)
  set(AGENT_SOURCE_DATE_EPOCH ${epoch} PARENT_SCOPE)
  set(AGENT_VERSION_INPUTS "${inputs}" PARENT_SCOPE)
endfunction()

# A version that compares above <version> in its first three fields: the next build number, or
# the next minor (or major) release once the build numbers are used up. The upgrade tests' newer
# package has it.
function(agent_next_version version out)
  string(REPLACE "." ";" parts ${version})
  list(GET parts 0 major)
  list(GET parts 1 minor)
  list(GET parts 2 build)
  if(build LESS 65535)
    math(EXPR build "${build} + 1")
  elseif(minor LESS 255)
    math(EXPR minor "${minor} + 1")
    set(build 0)
  else()
    math(EXPR major "${major} + 1")
    set(minor 0)
    set(build 0)
  endif()
  set(${out} ${major}.${minor}.${build} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  agent_version(${RELEASE} ${SOURCE_DIR})
  agent_next_version(${AGENT_BUILD_VERSION} next)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo
                          "${AGENT_BUILD_VERSION} ${next} ${AGENT_SOURCE_DATE_EPOCH}")
endif()
