# qvd_add_man_page(TARGET SECTION [DESCRIPTION text])
#
# Makes TARGET's man page with help2man from what TARGET prints for --help
# and --version (so its text lives in one place, the program), builds it with
# the default target and installs it in man/manSECTION. DESCRIPTION is the
# line after the name in the NAME section.
find_program(QVD_HELP2MAN help2man)
if(NOT QVD_HELP2MAN)
  message(WARNING "help2man not found: no man pages (tools/install-deps installs it)")
endif()

function(qvd_add_man_page target section)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "DESCRIPTION" "")
  if(NOT QVD_HELP2MAN)
    return()
  endif()
  if(NOT arg_DESCRIPTION)
    set(arg_DESCRIPTION "${target}")
  endif()
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${target}.${section})
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 COLUMNS=80
            ${QVD_HELP2MAN} --no-info --section=${section}
            --name=${arg_DESCRIPTION} --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target}
    COMMENT "Making the man page of ${target}"
    VERBATIM)
  add_custom_target(${target}_man_page ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
