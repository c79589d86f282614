# Makes one Windows Installer package with wixl, run as a script
# (cmake -P) by the build and by the release tool, which packages its signed
# program with the same recipe. Given:
#   WIXL SOURCE VERSION UPGRADE_CODE PROGRAM LOADER ICON SHORTCUT_PROPERTIES OUTPUT
# (SHORTCUT_PROPERTIES: the MsiShortcutProperty table, which wixl cannot write)
# Two runs over the same files give the same bytes: the product code follows
# from the version, the package code from everything the package holds, and
# wixl takes the summary dates and the cabinet's file times from
# SOURCE_DATE_EPOCH (scripts/build-windows sets it to the commit's time).
# wixl reads neither from anywhere but the clock and the files' times, so it
# runs under Debian's faketime, stopped at that moment, over files of that
# time.

foreach(_input WIXL SOURCE VERSION UPGRADE_CODE PROGRAM LOADER ICON SHORTCUT_PROPERTIES OUTPUT)
  if(NOT DEFINED ${_input})
    message(FATAL_ERROR "package.cmake: ${_input} is not given")
  endif()
endforeach()

# Each version its own product code, derived from the upgrade code, so a
# given version always builds the same code (a major upgrade each time).
string(UUID _product_code NAMESPACE ${UPGRADE_CODE} NAME "ulmaren ${VERSION}" TYPE SHA1 UPPER)

set(_contents "${VERSION}")
foreach(_file SOURCE PROGRAM LOADER ICON SHORTCUT_PROPERTIES)
  file(SHA256 ${${_file}} _hash)
  string(APPEND _contents " ${_hash}")
endforeach()
string(UUID _package_code NAMESPACE ${UPGRADE_CODE} NAME "package ${_contents}" TYPE SHA1 UPPER)

# wixl takes no absolute source paths: it builds in a folder of the files
# under their installed names.
set(_files ${OUTPUT}-files)
file(REMOVE_RECURSE ${_files})
file(MAKE_DIRECTORY ${_files})
file(COPY_FILE ${PROGRAM} ${_files}/ulmaren.exe)
file(COPY_FILE ${LOADER} ${_files}/WebView2Loader.dll)
file(COPY_FILE ${ICON} ${_files}/ulmaren.ico)
# wixl draws the package code at random and ignores one it is given: its
# summary information is written again with msibuild, the other fields as
# they are.
get_filename_component(_msitools ${WIXL} DIRECTORY)
find_program(_msiinfo msiinfo HINTS ${_msitools} REQUIRED)
find_program(_msibuild msibuild HINTS ${_msitools} REQUIRED)
set(_wixl ${WIXL})
set(_msibuild_run ${_msibuild})
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  find_program(_faketime faketime REQUIRED)
  string(TIMESTAMP _moment "%Y-%m-%d %H:%M:%S" UTC)
  execute_process(COMMAND touch -d @$ENV{SOURCE_DATE_EPOCH} ulmaren.exe WebView2Loader.dll ulmaren.ico
    WORKING_DIRECTORY ${_files} COMMAND_ERROR_IS_FATAL ANY)
  # -f stops the clock there; without it, the clock runs on from that moment
  # and a slow wixl writes a later second.
  set(_stopped ${CMAKE_COMMAND} -E env TZ=UTC ${_faketime} -f ${_moment})
  set(_wixl ${_stopped} ${WIXL})
  set(_msibuild_run ${_stopped} ${_msibuild})
endif()
execute_process(
  COMMAND ${_wixl} -a x64 -D Version=${VERSION} -D UpgradeCode=${UPGRADE_CODE} -D ProductCode=${_product_code}
    -o ${OUTPUT} ${SOURCE}
  WORKING_DIRECTORY ${_files}
  RESULT_VARIABLE _status)
file(REMOVE_RECURSE ${_files})
if(_status EQUAL 0)
  execute_process(COMMAND ${_msibuild_run} ${OUTPUT} -i ${SHORTCUT_PROPERTIES} RESULT_VARIABLE _status)
endif()
if(_status EQUAL 0)
  execute_process(COMMAND ${_msiinfo} suminfo ${OUTPUT} OUTPUT_VARIABLE _summary RESULT_VARIABLE _status)
endif()
if(_status EQUAL 0)
  foreach(_field Subject Author Template)
    string(REGEX MATCH "(^|\n)${_field}: ([^\n]*)" _line "${_summary}")
    set(_${_field} "${CMAKE_MATCH_2}")
  endforeach()
  execute_process(COMMAND ${_msibuild_run} ${OUTPUT} -s "${_Subject}" "${_Author}" "${_Template}"
    {${_package_code}}
    RESULT_VARIABLE _status)
endif()
if(NOT _status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "cannot make ${OUTPUT}: wixl or msitools failed (${_status})")
endif()
