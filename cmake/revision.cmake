# The source revision compiled into the programs (and every backup
# manifest): ZUND_REVISION when given, as a build from a source tarball has
# no git (40 lower-case hexadecimal digits, anything else refused); else
# git's HEAD of the source tree; else "unknown". Git is asked again at every
# build, so a build after a new commit carries the new revision.
#
# Included by the project: zund_source_revision(OUT SOURCE_DIR GIVEN) and
# zund_version_header(HEADER TEMPLATE). Run as a script (cmake -P) by the
# build with ZUND_GIVEN_REVISION, ZUND_SOURCE_DIR, ZUND_VERSION,
# ZUND_HEADER and ZUND_TEMPLATE: rewrites the header when it changed.

function(zund_source_revision out source_dir given)
  if(given)
    string(LENGTH "${given}" digits)
    if(NOT given MATCHES "^[0-9a-f]+$" OR NOT digits EQUAL 40)
      message(FATAL_ERROR "ZUND_REVISION must be 40 hexadecimal digits, not \"${given}\"")
    endif()
    set(${out} "${given}" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND git -C ${source_dir} rev-parse HEAD
    OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT revision MATCHES "^[0-9a-f]+$")
    set(revision "unknown")
  endif()
  set(${out} "${revision}" PARENT_SCOPE)
endfunction()

# Writes the header from the template; an unchanged header keeps its time,
# so nothing recompiles.
function(zund_write_version_header header template source_dir given version)
  zund_source_revision(ZUND_REVISION "${source_dir}" "${given}")
  set(ZUND_VERSION "${version}")
  configure_file(${template} ${header} @ONLY)
endfunction()

# The header at configure time, and a step of every build that refreshes it.
function(zund_version_header header template)
  set(given "$CACHE{ZUND_REVISION}")
  zund_write_version_header(${header} ${template} ${CMAKE_SOURCE_DIR} "${given}" "${ZUND_VERSION}")
  add_custom_target(zund_revision
    COMMAND ${CMAKE_COMMAND} -DZUND_GIVEN_REVISION=${given} -DZUND_SOURCE_DIR=${CMAKE_SOURCE_DIR}
      -DZUND_VERSION=${ZUND_VERSION} -DZUND_HEADER=${header} -DZUND_TEMPLATE=${template}
      -P ${CMAKE_SOURCE_DIR}/cmake/revision.cmake
    BYPRODUCTS ${header}
    COMMENT "Source revision"
    VERBATIM)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  zund_write_version_header(${ZUND_HEADER} ${ZUND_TEMPLATE} ${ZUND_SOURCE_DIR}
    "${ZUND_GIVEN_REVISION}" "${ZUND_VERSION}")
endif()
