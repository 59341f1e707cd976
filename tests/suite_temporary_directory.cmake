# The suite's temporary directory, DIRECTORY, which every test takes for its
# TMPDIR (see CMakeLists.txt). MODE=prepare, before the first test: makes it
# anew and empty. MODE=check, after the last: removes it, and fails naming
# whatever a test left in it.
if(MODE STREQUAL "prepare")
  file(REMOVE_RECURSE "${DIRECTORY}")
  file(MAKE_DIRECTORY "${DIRECTORY}")
elseif(MODE STREQUAL "check")
  file(GLOB_RECURSE left LIST_DIRECTORIES true "${DIRECTORY}/*")
  file(REMOVE_RECURSE "${DIRECTORY}")
  if(left)
    list(JOIN left "\n  " names)
    message(FATAL_ERROR "the tests left behind:\n  ${names}")
  endif()
else()
  message(FATAL_ERROR "MODE must be prepare or check, not '${MODE}'")
endif()
