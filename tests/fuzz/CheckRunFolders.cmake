# Runs a fuzz target over one input and checks its run folders: the one it made is gone when
# it ends, and the one a run that died left (a process id no process can have) is removed.
#   cmake -DTARGET=<fuzz target> -DINPUT=<input> -P CheckRunFolders.cmake
execute_process(COMMAND test -w /dev/shm RESULT_VARIABLE notWritable)
if(notWritable EQUAL 0)
  set(parent /dev/shm)
else()
  set(parent /tmp)
endif()
set(dead ${parent}/qbfuzz.2147483646.gone00)
file(MAKE_DIRECTORY ${dead}/inside)
# The shell's process id is the target's once it execs.
execute_process(COMMAND sh -c "echo $$; exec \"$0\" \"$1\"" ${TARGET} ${INPUT}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TARGET} failed (${rc}):\n${out}")
endif()
string(REGEX MATCH "^[0-9]+" pid "${out}")
file(GLOB own LIST_DIRECTORIES true ${parent}/qbfuzz.${pid}.*)
if(own)
  message(FATAL_ERROR "left behind: ${own}")
endif()
if(EXISTS ${dead})
  file(REMOVE_RECURSE ${dead})
  message(FATAL_ERROR "the folder of a run that died was not removed")
endif()
