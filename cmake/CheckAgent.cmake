# SPDX-License-Identifier: MIT
# At configure time, where a mail transfer agent is installed on the build
# machine: does it read the database that SENDMAIL_CMD rebuilds from
# ALIAS_FILE, and will SENDMAIL_CMD be there? A build that the agent
# cannot see registers lists that receive no mail, with status 0; each
# finding is a warning that names the setting to use (the build machine
# may not be the one the program runs on).

function(_alias_wrapper_agent_warning)
  string(JOIN "" text ${ARGV})
  message(WARNING "alias-wrapper: ${text}")
  set_property(GLOBAL APPEND PROPERTY ALIAS_WRAPPER_AGENT_FINDINGS "${text}")
endfunction()

# The files an agent's setting names, each [type:]path, as a list.
function(_alias_wrapper_named_files value out)
  string(REPLACE "," ";" entries "${value}")
  set(files "")
  foreach(entry IN LISTS entries)
    string(STRIP "${entry}" entry)
    string(REGEX REPLACE "^[A-Za-z0-9_.]*:" "" entry "${entry}")
    if(NOT entry STREQUAL "")
      list(APPEND files "${entry}")
    endif()
  endforeach()
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# SENDMAIL_CMD: there now, or one of the rebuild commands this install
# puts in <prefix>/lib/alias-wrapper.
function(_alias_wrapper_check_rebuild_command)
  set(shipped "${CMAKE_INSTALL_PREFIX}/lib/alias-wrapper")
  foreach(agent IN ITEMS sendmail exim opensmtpd)
    if(SENDMAIL_CMD STREQUAL "${shipped}/rebuild-${agent}")
      return()
    endif()
  endforeach()
  if(EXISTS "${SENDMAIL_CMD}" AND NOT IS_DIRECTORY "${SENDMAIL_CMD}")
    return()
  endif()
  if(SENDMAIL_CMD MATCHES "^(.*)/lib/alias-wrapper/(rebuild-[a-z]+)$")
    _alias_wrapper_agent_warning("SENDMAIL_CMD = ${SENDMAIL_CMD} does not exist, and this install puts the shipped "
      "rebuild commands in ${shipped}: set -DSENDMAIL_CMD=${shipped}/${CMAKE_MATCH_2}, or install with "
      "--prefix ${CMAKE_MATCH_1}")
  else()
    _alias_wrapper_agent_warning("SENDMAIL_CMD = ${SENDMAIL_CMD} does not exist on this machine: every registration "
      "would end 255 with its list in the alias file and no database rebuilt. Set -DSENDMAIL_CMD to the agent's "
      "rebuild command")
  endif()
endfunction()

# sendmail reads the database named after the AliasFile its
# configuration names (Debian's: /etc/mail/aliases, a symbolic link to
# /etc/aliases).
function(_alias_wrapper_check_sendmail)
  if(NOT EXISTS "${SENDMAIL_CF}")
    return()
  endif()
  file(STRINGS "${SENDMAIL_CF}" lines REGEX "^(O[ \t]*AliasFile[ \t]*=|OA)")
  set(named "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^(O[ \t]*AliasFile[ \t]*=|OA)" "" value "${line}")
    _alias_wrapper_named_files("${value}" files)
    list(APPEND named ${files})
  endforeach()
  if(named AND NOT ALIAS_FILE IN_LIST named)
    list(GET named 0 first)
    _alias_wrapper_agent_warning("sendmail (${SENDMAIL_CF}) reads its aliases from ${named}, not from ALIAS_FILE = "
      "${ALIAS_FILE}: it would never read the database rebuilt from it. Set -DALIAS_FILE=${first} and "
      "-DSENDMAIL_CMD=${CMAKE_INSTALL_PREFIX}/lib/alias-wrapper/rebuild-sendmail")
  endif()
endfunction()

# postfix rebuilds and reads the tables of alias_database and alias_maps.
function(_alias_wrapper_check_postfix)
  find_program(AW_POSTCONF postconf PATHS /usr/sbin /sbin NO_CACHE)
  if(NOT AW_POSTCONF)
    return()
  endif()
  execute_process(COMMAND "${AW_POSTCONF}" -h alias_database OUTPUT_VARIABLE value RESULT_VARIABLE failed
    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    return()
  endif()
  _alias_wrapper_named_files("${value}" named)
  if(named AND NOT ALIAS_FILE IN_LIST named)
    list(GET named 0 first)
    _alias_wrapper_agent_warning("postfix's alias_database is ${value}, not ALIAS_FILE = ${ALIAS_FILE}: "
      "newaliases would never rebuild it. Set -DALIAS_FILE=${first}")
  endif()
endfunction()

# OpenSMTPD reads the table named "aliases" in smtpd.conf.
function(_alias_wrapper_check_opensmtpd)
  if(NOT EXISTS "${SMTPD_CONF}")
    return()
  endif()
  file(STRINGS "${SMTPD_CONF}" lines REGEX "^[ \t]*table[ \t]+aliases[ \t]")
  set(reads "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*table[ \t]+aliases[ \t]+\"?([^\" \t]*).*" "\\1" table "${line}")
    list(APPEND reads "${table}")
  endforeach()
  foreach(form IN ITEMS "file:${ALIAS_FILE}" "${ALIAS_FILE}" "db:${ALIAS_FILE}.db" "${ALIAS_FILE}.db")
    if(form IN_LIST reads)
      set(found TRUE)
    endif()
  endforeach()
  set(shipped "${CMAKE_INSTALL_PREFIX}/lib/alias-wrapper/rebuild-opensmtpd")
  if(NOT reads)
    _alias_wrapper_agent_warning("OpenSMTPD (${SMTPD_CONF}) has no table aliases: it would never read what is "
      "rebuilt from ALIAS_FILE = ${ALIAS_FILE}")
  elseif(NOT found)
    _alias_wrapper_agent_warning("OpenSMTPD (${SMTPD_CONF}) reads its table aliases from ${reads}, not from "
      "ALIAS_FILE = ${ALIAS_FILE}: set -DALIAS_FILE to that file")
  elseif(NOT SENDMAIL_CMD STREQUAL shipped)
    _alias_wrapper_agent_warning("OpenSMTPD is installed, and its own sendmail -bi always rebuilds /etc/aliases and "
      "tells no running smtpd: set -DSENDMAIL_CMD=${shipped}")
  endif()
endfunction()

# exim reads the file as it routes (Debian's system_aliases router:
# lsearch on /etc/aliases), but runs a pipe alias of it only with a pipe
# transport, which only a macro gives, and the command only in the
# bar-inside form.
function(_alias_wrapper_check_exim)
  set(generated /var/lib/exim4/config.autogenerated)
  if(NOT EXISTS "${generated}")
    return()
  endif()
  file(STRINGS "${generated}" macros REGEX "^SYSTEM_ALIASES_PIPE_TRANSPORT[ \t]*=")
  if(NOT macros)
    _alias_wrapper_agent_warning("exim's system_aliases router has no pipe transport, so mail to a list waits "
      "deferred: put SYSTEM_ALIASES_PIPE_TRANSPORT = address_pipe in /etc/exim4/exim4.conf.localmacros (the single "
      "configuration file) or /etc/exim4/conf.d/main/000_localmacros (the split one), then run update-exim4.conf")
  endif()
  file(STRINGS "${generated}" lookups REGEX "^[ \t]*data[ \t]*=.*lsearch[^{]*{[^}]*}")
  foreach(lookup IN LISTS lookups)
    string(REGEX REPLACE ".*lsearch[^{]*{([^}]*)}.*" "\\1" file "${lookup}")
    if(file STREQUAL "/etc/aliases" AND NOT ALIAS_FILE STREQUAL file)
      _alias_wrapper_agent_warning("exim's system_aliases router reads ${file}, not ALIAS_FILE = ${ALIAS_FILE}: "
        "set -DALIAS_FILE=${file}")
    endif()
  endforeach()
  if(NOT ALIAS_PIPE_FORM STREQUAL "bar-inside")
    _alias_wrapper_agent_warning("exim runs the bar-outside pipe alias |\"W post L\" as one program name: set "
      "-DALIAS_PIPE_FORM=bar-inside")
  endif()
endfunction()

option(ALIAS_WRAPPER_CHECK_AGENT "Check the installed mail transfer agent's configuration against the settings" ON)
if(ALIAS_WRAPPER_CHECK_AGENT)
  _alias_wrapper_check_rebuild_command()
  _alias_wrapper_check_sendmail()
  _alias_wrapper_check_postfix()
  _alias_wrapper_check_opensmtpd()
  _alias_wrapper_check_exim()
endif()
