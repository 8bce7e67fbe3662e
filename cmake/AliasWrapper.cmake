# SPDX-License-Identifier: MIT
# Building alias-wrapper from a set of settings: checking them, writing
# them into a generated settings.h, and compiling the program against it.
# The installed program and every test build go through the same function,
# so a test build differs from a site's build only in its settings.

set(ALIAS_WRAPPER_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/../src")
cmake_path(NORMAL_PATH ALIAS_WRAPPER_SOURCE_DIR)

# Fails the configure step with a message naming the setting and its rule.
function(_alias_wrapper_refuse setting value rule)
  message(FATAL_ERROR "alias-wrapper: ${setting} = \"${value}\" is refused: ${rule}")
endfunction()

# An ID is compared with a 32-bit real ID; 4294967295 is (uid_t)-1, which no
# caller can have.
function(_alias_wrapper_check_id setting value)
  if(NOT value MATCHES "^[0-9]+$")
    _alias_wrapper_refuse(${setting} "${value}" "it must be a decimal number below 4294967295")
  endif()
  string(REGEX REPLACE "^0+([0-9])" "\\1" digits "${value}")
  string(LENGTH "${digits}" length)
  if(length GREATER 10 OR (length EQUAL 10 AND digits STRGREATER_EQUAL "4294967295"))
    _alias_wrapper_refuse(${setting} "${value}" "it must be a decimal number below 4294967295")
  endif()
endfunction()

# Every byte of value as a list of two-digit hex numbers.
function(_alias_wrapper_bytes value out)
  string(HEX "${value}" hex)
  string(REGEX MATCHALL ".." bytes "${hex}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

function(_alias_wrapper_check_path setting value)
  if(NOT value MATCHES "^/")
    _alias_wrapper_refuse(${setting} "${value}" "it must be an absolute path")
  endif()
  _alias_wrapper_bytes("${value}" bytes)
  foreach(byte IN LISTS bytes)
    if(byte STRLESS "20" OR byte STREQUAL "7f")
      _alias_wrapper_refuse(${setting} "${value}" "it must hold no control character")
    endif()
  endforeach()
endfunction()

# WRAPPER stands inside a double-quoted pipe command of the alias file and
# is split there at spaces: only printable ASCII without space, tab, double
# quote or backslash keeps that command what it says.
function(_alias_wrapper_check_wrapper value)
  _alias_wrapper_bytes("${value}" bytes)
  foreach(byte IN LISTS bytes)
    if(byte STRLESS_EQUAL "20" OR byte STRGREATER_EQUAL "7f" OR byte STREQUAL "22" OR byte STREQUAL "5c")
      _alias_wrapper_refuse(WRAPPER "${value}"
        "it must be printable ASCII with no space, tab, double quote or backslash")
    endif()
  endforeach()
  _alias_wrapper_check_path(WRAPPER "${value}")
endfunction()

# The agent's recipient delimiters: each byte one, as the agent's own
# setting takes them. They stand in a C++ string literal and are compared
# with a list name's bytes, so only printable ASCII is taken.
function(_alias_wrapper_check_delimiter value)
  _alias_wrapper_bytes("${value}" bytes)
  foreach(byte IN LISTS bytes)
    if(byte STRLESS_EQUAL "20" OR byte STRGREATER_EQUAL "7f" OR byte STREQUAL "22" OR byte STREQUAL "5c")
      _alias_wrapper_refuse(RECIPIENT_DELIMITER "${value}"
        "it must be printable ASCII with no space, double quote or backslash, each byte one delimiter")
    endif()
  endforeach()
endfunction()

# The text as the body of a C++ string literal.
function(_alias_wrapper_c_string value out)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Compiler and linker options for a set-user-ID program: no exceptions or
# RTTI, so nothing of the C++ runtime is linked and only the C library is
# loaded; the usual hardening of a program that runs as root.
function(_alias_wrapper_harden_compile target)
  target_compile_features(${target} PRIVATE cxx_std_20)
  target_compile_options(${target} PRIVATE
    -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -Wall -Wextra -Wconversion -Wshadow
    -fstack-protector-strong -fstack-clash-protection -fcf-protection
    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

function(_alias_wrapper_harden target)
  _alias_wrapper_harden_compile(${target})
  # -fPIE beside -pie at the link too, as Debian's build log checker
  # (blhc) asks of a position-independent executable.
  target_link_options(${target} PRIVATE
    -fPIE -pie -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,--as-needed -static-libgcc)
endfunction()

# alias_wrapper_settings_header(<dir>
#     UID <n> GID <n> SENDMAIL_CMD <path> ALIAS_FILE <path> WRAPPER <path>
#     [PIPE_FORM bar-outside|bar-inside] [LOCK_TIMEOUT <seconds>]
#     [RECIPIENT_DELIMITER <bytes>] [REMOVER_UID <n>]
#     [SENDMAIL_CF <path>] [SMTPD_CONF <path>] [AGENT_SBIN <dir>]
#     [REBUILD_TIMEOUT <seconds>])
# Checks the settings and writes them to <dir>/settings.h, and the
# agents' rebuild commands for them to <dir>.
function(alias_wrapper_settings_header dir)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "UID;GID;SENDMAIL_CMD;ALIAS_FILE;WRAPPER;PIPE_FORM;LOCK_TIMEOUT;RECIPIENT_DELIMITER;REMOVER_UID;SENDMAIL_CF;SMTPD_CONF;AGENT_SBIN;REBUILD_TIMEOUT" "")
  # Where the rebuild commands find the agent's own programs: a setting of
  # the tests' builds alone, which give them stand-ins.
  if(NOT DEFINED ARG_AGENT_SBIN)
    set(ARG_AGENT_SBIN /usr/sbin)
  endif()
  _alias_wrapper_check_path(AGENT_SBIN "${ARG_AGENT_SBIN}")
  if(NOT DEFINED ARG_SENDMAIL_CF)
    set(ARG_SENDMAIL_CF /etc/mail/sendmail.cf)
  endif()
  if(NOT DEFINED ARG_SMTPD_CONF)
    set(ARG_SMTPD_CONF /etc/smtpd.conf)
  endif()
  _alias_wrapper_check_path(SENDMAIL_CF "${ARG_SENDMAIL_CF}")
  _alias_wrapper_check_path(SMTPD_CONF "${ARG_SMTPD_CONF}")
  if(NOT DEFINED ARG_REMOVER_UID)
    set(ARG_REMOVER_UID 0)
  endif()
  _alias_wrapper_check_id(REMOVER_UID "${ARG_REMOVER_UID}")
  string(REGEX REPLACE "^0+([0-9])" "\\1" AW_REMOVER_UID "${ARG_REMOVER_UID}")
  if(NOT DEFINED ARG_PIPE_FORM)
    set(ARG_PIPE_FORM bar-outside)
  endif()
  if("LOCK_TIMEOUT" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    set(ARG_LOCK_TIMEOUT "")
  elseif(NOT DEFINED ARG_LOCK_TIMEOUT)
    set(ARG_LOCK_TIMEOUT 60)
  endif()
  if(NOT DEFINED ARG_RECIPIENT_DELIMITER)
    set(ARG_RECIPIENT_DELIMITER "")
  endif()
  _alias_wrapper_check_delimiter("${ARG_RECIPIENT_DELIMITER}")
  _alias_wrapper_check_id(LEGAL_PARENT_UID "${ARG_UID}")
  _alias_wrapper_check_id(LEGAL_PARENT_GID "${ARG_GID}")
  _alias_wrapper_check_path(SENDMAIL_CMD "${ARG_SENDMAIL_CMD}")
  _alias_wrapper_check_path(ALIAS_FILE "${ARG_ALIAS_FILE}")
  _alias_wrapper_check_wrapper("${ARG_WRAPPER}")
  if(ARG_PIPE_FORM STREQUAL "bar-outside")
    set(AW_PIPE_BAR_INSIDE_QUOTES false)
  elseif(ARG_PIPE_FORM STREQUAL "bar-inside")
    set(AW_PIPE_BAR_INSIDE_QUOTES true)
  else()
    _alias_wrapper_refuse(ALIAS_PIPE_FORM "${ARG_PIPE_FORM}" "it must be bar-outside or bar-inside")
  endif()

  # The longest list name whose block every agent reads, and delivers
  # from (measured): sendmail takes no address of more than 255 bytes,
  # neither the -admin line's pipe command |"W mailowner L" (as long in
  # both forms) nor L-request, which is shorter; OpenSMTPD no value of more
  # than 1024 bytes, which is longer.
  string(LENGTH "${ARG_WRAPPER}" wrapper_length)
  math(EXPR AW_LONGEST_LIST_NAME "255 - 14 - ${wrapper_length}")
  if(AW_LONGEST_LIST_NAME LESS 1)
    _alias_wrapper_refuse(WRAPPER "${ARG_WRAPPER}" "it is ${wrapper_length} bytes long, and may be at most 240, so that the pipe command of a list's -admin alias stays within the 255 bytes that sendmail takes")
  endif()

  # Long enough for any rebuild that holds the lock, short enough that a
  # stuck lock is reported while someone still waits for the run.
  if(NOT ARG_LOCK_TIMEOUT MATCHES "^[0-9]+$" OR ARG_LOCK_TIMEOUT LESS 1 OR ARG_LOCK_TIMEOUT GREATER 3600)
    _alias_wrapper_refuse(LOCK_TIMEOUT "${ARG_LOCK_TIMEOUT}" "it must be a whole number of seconds from 1 to 3600")
  endif()
  math(EXPR AW_LOCK_TIMEOUT "${ARG_LOCK_TIMEOUT}")

  # Long enough for the largest alias file's rebuild, short enough that a
  # rebuild that never ends (sendmail -bi spins on some files) gives the
  # run back within a day.
  if("REBUILD_TIMEOUT" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    set(ARG_REBUILD_TIMEOUT "")
  elseif(NOT DEFINED ARG_REBUILD_TIMEOUT)
    set(ARG_REBUILD_TIMEOUT 300)
  endif()
  if(NOT ARG_REBUILD_TIMEOUT MATCHES "^[0-9]+$" OR ARG_REBUILD_TIMEOUT LESS 1 OR ARG_REBUILD_TIMEOUT GREATER 86400)
    _alias_wrapper_refuse(REBUILD_TIMEOUT "${ARG_REBUILD_TIMEOUT}" "it must be a whole number of seconds from 1 to 86400")
  endif()
  math(EXPR AW_REBUILD_TIMEOUT "${ARG_REBUILD_TIMEOUT}")

  string(REGEX REPLACE "^0+([0-9])" "\\1" AW_UID "${ARG_UID}")
  string(REGEX REPLACE "^0+([0-9])" "\\1" AW_GID "${ARG_GID}")
  _alias_wrapper_c_string("${ARG_SENDMAIL_CMD}" AW_SENDMAIL_CMD)
  _alias_wrapper_c_string("${ARG_ALIAS_FILE}" AW_ALIAS_FILE)
  _alias_wrapper_c_string("${ARG_WRAPPER}" AW_WRAPPER)
  set(AW_RECIPIENT_DELIMITER "${ARG_RECIPIENT_DELIMITER}")
  configure_file("${ALIAS_WRAPPER_SOURCE_DIR}/settings.h.in" "${dir}/settings.h" @ONLY)

  # The record of the settings, for an administrator (installed as
  # SETTINGS with the documentation), and the agents' own rebuild commands
  # for this alias file.
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/SETTINGS.in" "${dir}/SETTINGS" @ONLY)
  string(REPLACE "'" "'\\''" AW_ALIAS_FILE_SH "${ARG_ALIAS_FILE}")
  string(REPLACE "'" "'\\''" AW_SENDMAIL_CF_SH "${ARG_SENDMAIL_CF}")
  string(REPLACE "'" "'\\''" AW_SMTPD_CONF_SH "${ARG_SMTPD_CONF}")
  string(REPLACE "'" "'\\''" AW_AGENT_SBIN_SH "${ARG_AGENT_SBIN}")
  string(REPLACE "'" "'\\''" AW_SENDMAIL_CMD_SH "${ARG_SENDMAIL_CMD}")
  foreach(script IN ITEMS rebuild-opensmtpd rebuild-exim rebuild-sendmail check-agent)
    configure_file("${ALIAS_WRAPPER_SOURCE_DIR}/../rebuild/${script}.in" "${dir}/${script}" @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
endfunction()

# alias_wrapper_add_program(<target> <settings as for alias_wrapper_settings_header>
#     [OUTPUT_DIRECTORY <dir>] [WITH_REMOVER])
# Builds the program with those settings as <target>, named alias-wrapper
# in OUTPUT_DIRECTORY, beside SETTINGS and the agents' rebuild commands
# rebuild-opensmtpd, rebuild-exim and rebuild-sendmail; WITH_REMOVER,
# also alias-wrapper-remove with the same settings, as <target>-remove.
function(alias_wrapper_add_program target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "WITH_REMOVER" "OUTPUT_DIRECTORY" "")
  if(NOT DEFINED ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  endif()
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}.generated")
  alias_wrapper_settings_header("${generated}" ${ARG_UNPARSED_ARGUMENTS})

  # The sources that read no setting are compiled once for every build of
  # the program (the tests make dozens); without the generated directory
  # in their include path, a setting read there does not compile.
  if(NOT TARGET alias-wrapper-common)
    add_library(alias-wrapper-common OBJECT
      "${ALIAS_WRAPPER_SOURCE_DIR}/addresses.cpp"
      "${ALIAS_WRAPPER_SOURCE_DIR}/audit.cpp"
      "${ALIAS_WRAPPER_SOURCE_DIR}/alias_scan.cpp"
      "${ALIAS_WRAPPER_SOURCE_DIR}/candidate_search.cpp"
      "${ALIAS_WRAPPER_SOURCE_DIR}/caller_state.cpp"
      "${ALIAS_WRAPPER_SOURCE_DIR}/cgroups.cpp"
      "${ALIAS_WRAPPER_SOURCE_DIR}/signals.cpp")
    target_include_directories(alias-wrapper-common PRIVATE "${ALIAS_WRAPPER_SOURCE_DIR}")
    _alias_wrapper_harden_compile(alias-wrapper-common)
  endif()
  add_executable(${target}
    "${ALIAS_WRAPPER_SOURCE_DIR}/alias-wrapper.cpp"
    "${ALIAS_WRAPPER_SOURCE_DIR}/alias_block.cpp"
    "${ALIAS_WRAPPER_SOURCE_DIR}/alias_file.cpp"
    "${ALIAS_WRAPPER_SOURCE_DIR}/caller_relay.cpp"
    "${ALIAS_WRAPPER_SOURCE_DIR}/list_name_report.cpp"
    "${ALIAS_WRAPPER_SOURCE_DIR}/output.cpp"
    "${ALIAS_WRAPPER_SOURCE_DIR}/rebuild.cpp"
    "${ALIAS_WRAPPER_SOURCE_DIR}/run_slots.cpp"
    $<TARGET_OBJECTS:alias-wrapper-common>)
  target_include_directories(${target} PRIVATE "${generated}" "${ALIAS_WRAPPER_SOURCE_DIR}")
  _alias_wrapper_harden(${target})
  if(ARG_WITH_REMOVER)
    add_executable(${target}-remove
      "${ALIAS_WRAPPER_SOURCE_DIR}/alias-wrapper-remove.cpp"
      "${ALIAS_WRAPPER_SOURCE_DIR}/alias_block.cpp"
      "${ALIAS_WRAPPER_SOURCE_DIR}/alias_file.cpp"
      "${ALIAS_WRAPPER_SOURCE_DIR}/alias_file_rewrite.cpp"
      "${ALIAS_WRAPPER_SOURCE_DIR}/list_block.cpp"
      "${ALIAS_WRAPPER_SOURCE_DIR}/list_name_report.cpp"
      "${ALIAS_WRAPPER_SOURCE_DIR}/output.cpp"
      "${ALIAS_WRAPPER_SOURCE_DIR}/rebuild.cpp"
      $<TARGET_OBJECTS:alias-wrapper-common>)
    target_include_directories(${target}-remove PRIVATE "${generated}" "${ALIAS_WRAPPER_SOURCE_DIR}")
    _alias_wrapper_harden(${target}-remove)
    set_target_properties(${target}-remove PROPERTIES
      OUTPUT_NAME alias-wrapper-remove
      RUNTIME_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}")
  endif()
  file(COPY "${generated}/SETTINGS" "${generated}/rebuild-opensmtpd" "${generated}/rebuild-exim"
    "${generated}/rebuild-sendmail" "${generated}/check-agent" DESTINATION "${ARG_OUTPUT_DIRECTORY}")
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME alias-wrapper
    RUNTIME_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}")
endfunction()
