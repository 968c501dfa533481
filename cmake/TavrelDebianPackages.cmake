# Run by cpack: makes the .debs from the Debian layout's components, which
# cpack has installed into a folder each (CPACK_TEMPORARY_DIRECTORY/COMPONENT,
# see cmake/TavrelDebian.cmake). Each package gets its control file and
# md5sums, its dependencies on other packages' libraries from dpkg-shlibdeps,
# its maintainer scripts (packaging/debian/PACKAGE.postinst and the like),
# and the library's package its symbols, shlibs and ldconfig trigger; then
# dpkg-deb builds it, every file owned by root.

set(version ${CPACK_TAVREL_DEBIAN_VERSION})
set(architecture ${CPACK_TAVREL_DEBIAN_ARCHITECTURE})
set(library ${CPACK_TAVREL_DEBIAN_LIBRARY_PACKAGE})
set(about
" tavrel tells a host application how busy the machine is: the system CPU
 usage, the physical memory in use, and the running processes with their
 executable paths and CPU usage. It samples once a second on a thread of its
 own; the host reads the figures through a few plain C functions.
 .
")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${error}")
  endif()
endfunction()

# The ELF files below FOLDER that are not links.
function(elf_files folder out)
  file(GLOB_RECURSE files LIST_DIRECTORIES FALSE ${folder}/usr/*)
  set(found)
  foreach(file IN LISTS files)
    if(NOT IS_SYMLINK ${file})
      file(READ ${file} magic LIMIT 4 HEX)
      if(magic STREQUAL "7f454c46")
        list(APPEND found ${file})
      endif()
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

#   make_deb(COMPONENT PACKAGE SECTION MULTI-ARCH SUMMARY DESCRIPTION DEPENDS [ARCHITECTURE])
# DEPENDS: the dependencies besides those dpkg-shlibdeps finds. ARCHITECTURE:
# the build's unless named ("all"). pre_depends, if set where it is called:
# its Pre-Depends. Every file below etc/ is a conffile (tavrel-top's
# /etc/default/tavrel-top).
function(make_deb component package section multiarch summary description depends)
  if(ARGC GREATER 7)
    set(architecture ${ARGV7})
  endif()
  set(stage ${CPACK_TEMPORARY_DIRECTORY}/${component})
  run(chmod -R u=rwX,go=rX ${stage})

  elf_files(${stage} binaries)
  if(binaries)
    # dpkg-shlibdeps reads debian/control from where it runs; the module's
    # own package is looked up in its staging folder, before it is installed.
    set(work ${CPACK_TEMPORARY_DIRECTORY}/${component}-shlibdeps)
    file(WRITE ${work}/debian/control "")
    execute_process(COMMAND ${CPACK_TAVREL_DPKG_SHLIBDEPS} -O
        -S${CPACK_TEMPORARY_DIRECTORY}/deb_library ${binaries}
      WORKING_DIRECTORY ${work} RESULT_VARIABLE status
      OUTPUT_VARIABLE found ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-shlibdeps for ${package}: ${error}")
    endif()
    string(REGEX REPLACE "^shlibs:Depends=" "" found "${found}")
    list(APPEND depends ${found})
  endif()
  list(JOIN depends ", " depends)

  # What the package installs: below usr/, and a service's below lib/ and etc/.
  set(installed)
  foreach(top usr lib etc)
    if(IS_DIRECTORY ${stage}/${top})
      list(APPEND installed ${stage}/${top})
    endif()
  endforeach()
  execute_process(COMMAND du -skc --apparent-size ${installed} OUTPUT_VARIABLE size)
  string(REGEX MATCH "([0-9]+)[ \t]+total" size "${size}")
  set(size ${CMAKE_MATCH_1})

  set(control "Package: ${package}
Source: tavrel
Version: ${version}
Architecture: ${architecture}
")
  if(multiarch)
    string(APPEND control "Multi-Arch: ${multiarch}\n")
  endif()
  string(APPEND control "Maintainer: ${CPACK_PACKAGE_CONTACT}
Installed-Size: ${size}
")
  if(pre_depends)
    string(APPEND control "Pre-Depends: ${pre_depends}\n")
  endif()
  if(depends)
    string(APPEND control "Depends: ${depends}\n")
  endif()
  string(APPEND control "Section: ${section}
Priority: optional
Description: ${summary}
${description}
")
  file(MAKE_DIRECTORY ${stage}/DEBIAN)
  file(WRITE ${stage}/DEBIAN/control "${control}")

  # Every file but the conffiles, whose sums dpkg keeps itself.
  file(GLOB_RECURSE files LIST_DIRECTORIES FALSE RELATIVE ${stage} ${stage}/usr/* ${stage}/lib/*)
  list(SORT files)
  set(md5sums "")
  foreach(file IN LISTS files)
    if(NOT IS_SYMLINK ${stage}/${file})
      file(MD5 ${stage}/${file} sum)
      string(APPEND md5sums "${sum}  ${file}\n")
    endif()
  endforeach()
  file(WRITE ${stage}/DEBIAN/md5sums "${md5sums}")
  if(component STREQUAL deb_library)
    foreach(name symbols shlibs triggers)
      file(COPY ${CPACK_TAVREL_DEBIAN_DIR}/${name} DESTINATION ${stage}/DEBIAN)
    endforeach()
  endif()
  file(GLOB_RECURSE conffiles LIST_DIRECTORIES FALSE RELATIVE ${stage} ${stage}/etc/*)
  if(conffiles)
    list(SORT conffiles)
    list(TRANSFORM conffiles PREPEND /)
    list(JOIN conffiles "\n" conffiles)
    file(WRITE ${stage}/DEBIAN/conffiles "${conffiles}\n")
  endif()
  foreach(script preinst postinst prerm postrm)
    set(source ${CPACK_TAVREL_DEBIAN_SOURCE_DIR}/${package}.${script})
    if(EXISTS ${source})
      file(COPY_FILE ${source} ${stage}/DEBIAN/${script})
      file(CHMOD ${stage}/DEBIAN/${script} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
  run(chmod -R u=rwX,go=rX ${stage}/DEBIAN)

  set(deb ${CPACK_TEMPORARY_DIRECTORY}/${package}_${version}_${architecture}.deb)
  run(${CPACK_TAVREL_DPKG_DEB} --root-owner-group --build ${stage} ${deb})
  set(CPACK_EXTERNAL_BUILT_PACKAGES ${CPACK_EXTERNAL_BUILT_PACKAGES} ${deb} PARENT_SCOPE)
endfunction()

make_deb(deb_library ${library} libs same
  "how busy the machine is, for host applications - library"
  "${about} This package holds the shared library." "")
make_deb(deb_development libtavrel-dev libdevel same
  "how busy the machine is, for host applications - development files"
  "${about} This package holds the C header, the link to the library, tavrel.pc
 for pkg-config and the CMake package (find_package(tavrel))."
  "${library} (= ${version})")
# The service's scripts use deb-systemd-helper (init-system-helpers) and
# adduser.
set(pre_depends "init-system-helpers (>= 1.54~)")
make_deb(deb_top tavrel-top utils foreign
  "show how busy the machine is, like top"
  "${about} This package holds tavrel-top, a program that shows the system CPU
 and memory load and the busiest processes once a second, on a terminal, as
 plain lines or as JSON, and serves them to a metrics scraper (Prometheus) as
 the service tavrel-top.service, enabled and started on installation."
  "${library} (= ${version});adduser")
unset(pre_depends)
# The binding loads the library into the interpreter, so both are of the
# machine's own architecture: python3, not python3:any, and no Multi-Arch.
# Any library of the ABI serves, as for a host built against it.
if(CPACK_TAVREL_DEBIAN_PYTHON)
  string(REGEX REPLACE "-[^-]*$" "" upstream_version "${version}")
  make_deb(deb_python python3-tavrel python ""
    "how busy the machine is, for host applications - Python 3 binding"
    "${about} This package holds the Python 3 module tavrel, which loads the
 library of ${library} by ctypes: the figures, each process with its path,
 short name, CPU usage and CPU time."
    "python3 (>= 3.8~);${library} (>= ${upstream_version})" all)
endif()
