# The manual pages of the programs, made by help2man from each program's --help and --version once
# the program is built, into <build>/man; `make install` installs those of the installed programs.
function(ovl_man_pages)
  # A cross build's programs do not run here; the sanitizer and fuzz builds are not installed.
  if(CMAKE_CROSSCOMPILING OR OVL_FUZZ OR NOT OVL_SANITIZE STREQUAL "")
    return()
  endif()
  find_program(OVL_HELP2MAN help2man)
  if(NOT OVL_HELP2MAN)
    message(FATAL_ERROR "help2man is missing: the manual pages are made with it. "
                        "scripts/install-deps.sh installs it (Debian package help2man), as `make build` does.")
  endif()
  # program, section, the line of its NAME section
  set(pages
      "OVLService|8|usage-statistics service and COM local server of ZEL.Ovalith.1"
      "ovl-msgcenter|8|message-center service of OVLService"
      "ovlctl|1|command-line client and admin tool of OVLService"
      "ovl-statsd|1|statistics server that OVLService uploads to"
      "ovl-loadgen|1|simulated machines posting to ovl-statsd, for sizing a server")
  set(outputs "")
  foreach(page IN LISTS pages)
    string(REPLACE "|" ";" parts "${page}")
    list(GET parts 0 program)
    list(GET parts 1 section)
    list(GET parts 2 line)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(out ${PROJECT_BINARY_DIR}/man/${program}.${section})
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${OVL_HELP2MAN} --no-info --section=${section} --name=${line} --output=${out} $<TARGET_FILE:${program}>
      DEPENDS ${program}
      COMMENT "Manual page ${program}(${section})"
      VERBATIM)
    list(APPEND outputs ${out})
    set_property(GLOBAL APPEND PROPERTY OVL_MAN_PAGES "${program}|${section}|${out}")
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${outputs})
endfunction()
