# Run by CPack on the staged files before it builds the packages: man pages
# go into a Debian package compressed (gzip -9n, as Debian's policy asks);
# the static library loses its debugging sections (CPack strips only the
# programs and the shared library), and every ELF file the compiler's
# .comment section, which no program reads.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file ${staged})
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  unset(command)
  if(file MATCHES "/share/man/man[0-9]/[^/]+\\.[0-9]$")
    set(command gzip -9nf "${file}")
  elseif(file MATCHES "/lib[^/]*\\.a$")
    set(command strip --strip-debug --remove-section=.comment "${file}")
  else()
    file(READ "${file}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      set(command strip --remove-section=.comment "${file}")
    endif()
  endif()
  if(DEFINED command)
    execute_process(COMMAND ${command} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${command} failed")
    endif()
  endif()
endforeach()
