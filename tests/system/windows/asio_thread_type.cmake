# Every program of the Windows build holds one kind of Asio thread, never both: a program that
# links units built with each creates a thread as one kind and joins it as the other (see the
# thread setting in src/CMakeLists.txt). Run as `cmake -DNM=<nm> -DPROGRAMS=<a;b> -P <this>`.
set(mixed "")
foreach(program ${PROGRAMS})
  execute_process(COMMAND ${NM} ${program} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} ${program} failed")
  endif()
  # The mangled names of Asio's two thread classes.
  string(FIND "${symbols}" "6detail12posix_thread" posix)
  string(FIND "${symbols}" "6detail10win_thread" windows)
  if(posix EQUAL -1 AND windows EQUAL -1)
    message(FATAL_ERROR "${program}: no Asio thread found in its symbols")
  endif()
  if(NOT posix EQUAL -1 AND NOT windows EQUAL -1)
    list(APPEND mixed ${program})
  endif()
endforeach()
if(mixed)
  message(FATAL_ERROR "both kinds of Asio thread in: ${mixed}")
endif()
list(LENGTH PROGRAMS count)
message(STATUS "one kind of Asio thread in each of ${count} programs")
