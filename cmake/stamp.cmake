# The build stamp: the time of the commit the sources come from, so that it
# changes only with the sources and `runner` is not relinked on every build.
# Outside a git checkout it is the time the build folder was configured.
set(stamp "")
find_package(Git QUIET)
if(GIT_FOUND AND SRC)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SRC} log -1 --format=%cd --date=format-local:%Y%m%d.%H%M
                  OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(stamp "")
  endif()
endif()
if(stamp STREQUAL "")
  set(stamp "${FALLBACK}")
endif()
set(text "// Generated at build time.\nextern \"C\" const char kivo_build_stamp[] = \"${stamp}\";\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
