# Installs the build tree into a fresh prefix, moves the prefix, builds the
# program in this folder against the package found there, and runs it on the
# installed echo example without naming the worker: it must start the moved
# worker, whose script finds the installed worker.serve module on the Lua
# path (LUA_PATH stands for the prefix's place on LuaJIT's default path).
#
# With PYTHON (the interpreter) and PYTHON_DIR, the installed Python module
# must do the same from installed_parent.py, run with PYTHON_ENVIRONMENT
# (NAME=VALUE words) added.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DSCRIPT=... -DLUA_DIR=...
#         -DCXX=... -DCXX_FLAGS=... [-DPYTHON=... -DPYTHON_DIR=... -DPYTHON_ENVIRONMENT=...] -P check_install.cmake
#
# SCRIPT, LUA_DIR and PYTHON_DIR are relative to the prefix.

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGV}\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/installed)
file(RENAME ${WORK_DIR}/installed ${WORK_DIR}/moved)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${WORK_DIR}/moved
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${CMAKE_COMMAND} -E env LUA_PATH=${WORK_DIR}/moved/${LUA_DIR}/?.lua
    ${WORK_DIR}/build/installed-parent ${WORK_DIR}/moved/${SCRIPT})
if(NOT output STREQUAL "${WORK_DIR}/moved/bin/worker\n")
  message(FATAL_ERROR "the program started ${output} rather than the installed worker")
endif()
if(PYTHON)
  run(${CMAKE_COMMAND} -E env LUA_PATH=${WORK_DIR}/moved/${LUA_DIR}/?.lua
      PYTHONPATH=${WORK_DIR}/moved/${PYTHON_DIR} PYTHONDONTWRITEBYTECODE=1 ${PYTHON_ENVIRONMENT}
      ${PYTHON} ${SOURCE_DIR}/installed_parent.py ${WORK_DIR}/moved/${SCRIPT})
  if(NOT output STREQUAL "${WORK_DIR}/moved/${PYTHON_DIR}/worker ${WORK_DIR}/moved/bin/worker hello\n")
    message(FATAL_ERROR "the installed Python module gave: ${output}")
  endif()
endif()
# The documents the man pages send their readers to, beside the examples.
get_filename_component(examples ${SCRIPT} DIRECTORY)
get_filename_component(documents ${examples} DIRECTORY)
# And worker-run's completion, where bash-completion finds it, and its script
# runner.
foreach(file ${documents}/confinement.md ${documents}/pool.md ${documents}/remote.md ${documents}/parent-library.md
    share/bash-completion/completions/worker-run libexec/worker-run-script.lua)
  if(NOT EXISTS ${WORK_DIR}/moved/${file})
    message(FATAL_ERROR "${file} is not installed")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
