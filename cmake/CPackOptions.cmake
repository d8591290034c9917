# Read by cpack. Dates every file in the package, and the package itself, so
# that two builds of one commit give the same bytes: SOURCE_DATE_EPOCH, when it
# is set already; else the time of the last commit; else, in a copy of the
# source without its history, the date of the newest changelog entry, as
# Debian's own package builds do.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(source "${CMAKE_CURRENT_LIST_DIR}/..")
  execute_process(COMMAND git -C "${source}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT epoch)
    execute_process(COMMAND dpkg-parsechangelog -l "${source}/CHANGELOG" -S Timestamp
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  endif()
  if(status EQUAL 0 AND epoch)
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  endif()
endif()
