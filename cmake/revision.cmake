# zund_source_revision(OUT SOURCE_DIR): the source revision compiled into
# the programs (and every backup manifest). ZUND_REVISION when given, as a
# build from a source tarball has no git (40 lower-case hexadecimal digits,
# anything else refused); else git's HEAD of SOURCE_DIR; else "unknown".
function(zund_source_revision out source_dir)
  if(ZUND_REVISION)
    if(NOT ZUND_REVISION MATCHES "^[0-9a-f]+$")
      message(FATAL_ERROR "ZUND_REVISION must be 40 hexadecimal digits, not \"${ZUND_REVISION}\"")
    endif()
    string(LENGTH "${ZUND_REVISION}" digits)
    if(NOT digits EQUAL 40)
      message(FATAL_ERROR "ZUND_REVISION must be 40 hexadecimal digits, not \"${ZUND_REVISION}\"")
    endif()
    set(${out} "${ZUND_REVISION}" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND git -C ${source_dir} rev-parse HEAD
    OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT revision)
    set(revision "unknown")
  endif()
  set(${out} "${revision}" PARENT_SCOPE)
endfunction()
