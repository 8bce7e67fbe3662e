# SPDX-License-Identifier: MIT
# Installs alias-wrapper as a set-user-ID root program, included by the
# install step with AW_PROGRAM (the built file), AW_DIR (its install
# directory, absolute or under the prefix) and AW_GID (LEGAL_PARENT_GID).
#
# As root the file ends owned by root, with group AW_GID and mode 4754:
# set-user-ID, executable by its owner and that group only. chown comes
# before the last chmod, since a change of owner clears the set-id bits.
# As anyone else (a staging install into DESTDIR) it gets mode 0755 and
# no set-id bit, and the commands that finish the job are printed.
#
# The file is made whole under a temporary name in the same directory and
# then renamed over the old copy, so that no caller can ever start a
# half-written set-user-ID program.

if(IS_ABSOLUTE "${AW_DIR}")
  set(_aw_dir "${AW_DIR}")
else()
  set(_aw_dir "${CMAKE_INSTALL_PREFIX}/${AW_DIR}")
endif()
set(_aw_final "${_aw_dir}/alias-wrapper")
set(_aw_dest "$ENV{DESTDIR}${_aw_final}")
get_filename_component(_aw_dest_dir "${_aw_dest}" DIRECTORY)
file(MAKE_DIRECTORY "${_aw_dest_dir}")

function(_aw_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed ERROR_VARIABLE why)
  if(failed)
    file(REMOVE "${_aw_temp}")
    message(FATAL_ERROR "alias-wrapper: install: ${ARGN} failed: ${why}")
  endif()
endfunction()

string(RANDOM LENGTH 12 _aw_suffix)
set(_aw_temp "${_aw_dest_dir}/.alias-wrapper.${_aw_suffix}")
file(COPY_FILE "${AW_PROGRAM}" "${_aw_temp}")
_aw_run(chmod 0700 "${_aw_temp}")

execute_process(COMMAND id -u OUTPUT_VARIABLE _aw_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(_aw_uid STREQUAL "0")
  _aw_run(chown "0:${AW_GID}" "${_aw_temp}")
  _aw_run(chmod 4754 "${_aw_temp}")
  set(_aw_how "owner root, group ${AW_GID}, mode 4754")
else()
  _aw_run(chmod 0755 "${_aw_temp}")
  set(_aw_how "mode 0755, not set-user-ID: not installed by root")
endif()
file(RENAME "${_aw_temp}" "${_aw_dest}")
message(STATUS "Installing: ${_aw_dest} (${_aw_how})")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_aw_final}")

if(NOT _aw_uid STREQUAL "0")
  message(STATUS "alias-wrapper: to finish the install, run as root, in this order:\n"
    "    chown root:${AW_GID} ${_aw_final}\n"
    "    chmod 4754 ${_aw_final}")
endif()
