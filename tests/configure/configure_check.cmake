# cmake -DSOURCE=<source tree> -DSCRATCH=<scratch dir> -DGENERATOR=<generator> -P configure_check.cmake
#
# Configures a 64-bit Windows build of SOURCE in SCRATCH (without its tests,
# which are not the point) once for each case below, and checks whether
# configuring succeeds and what it says. Every case sets all three settings,
# so the cache left by an earlier case decides nothing.

cmake_policy(VERSION 3.25)

set(_key "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=")  # any well-formed 32-byte key
set(_cases
    # name | update host | key | unsigned releases | configures? | text the output must hold
    "release without a key|update.quarvo.com||OFF|no|KIVRUN_PACKAGE_PUBLIC_KEY is not set"
    "unsigned by choice|update.quarvo.com||ON|yes|"
    "release with a key|updates.example.com|${_key}|OFF|yes|"
    "malformed key|update.quarvo.com|${_key}x|ON|no|KIVRUN_PACKAGE_PUBLIC_KEY is not the base64"
    "loopback host|localhost||OFF|yes|"
    "loopback address|127.0.0.1||OFF|yes|")

file(REMOVE_RECURSE "${SCRATCH}")
set(_failures 0)
foreach(_case IN LISTS _cases)
  string(REPLACE "|" ";" _fields "${_case}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _host)
  list(GET _fields 2 _k)
  list(GET _fields 3 _unsigned)
  list(GET _fields 4 _configures)
  list(GET _fields 5 _expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${SCRATCH} -G ${GENERATOR}
            --toolchain ${SOURCE}/cmake/toolchain-win64.cmake -DCMAKE_BUILD_TYPE=Release -DKIVRUN_BUILD_TESTS=OFF
            -DKIVRUN_UPDATE_HOST=${_host} -DKIVRUN_PACKAGE_PUBLIC_KEY=${_k} -DKIVRUN_UNSIGNED_RELEASES=${_unsigned}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(_rc EQUAL 0)
    set(_did yes)
  else()
    set(_did no)
  endif()
  # Messages are wrapped to the terminal's width: compare with the white space
  # folded.
  string(REGEX REPLACE "[ \t\r\n]+" " " _flat "${_out}")
  if(NOT _did STREQUAL _configures)
    message("FAIL ${_name}: configured: ${_did}, expected: ${_configures}\n${_out}")
    math(EXPR _failures "${_failures} + 1")
  elseif(NOT _expected STREQUAL "" AND NOT _flat MATCHES "${_expected}")
    message("FAIL ${_name}: the output does not say \"${_expected}\"\n${_out}")
    math(EXPR _failures "${_failures} + 1")
  else()
    message("ok   ${_name}")
  endif()
endforeach()
file(REMOVE_RECURSE "${SCRATCH}")
if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} configure case(s) failed")
endif()
