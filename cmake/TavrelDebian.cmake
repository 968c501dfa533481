# The .debs, split as Debian splits a library:
#   libtavrel0.2   the shared object in the multiarch folder, named after its
#                  SONAME, with a symbols file and an ldconfig trigger (no
#                  maintainer scripts)
#   libtavrel-dev  the header, the libtavrel.so link, tavrel.pc and the CMake
#                  package
#   tavrel-top     the program, which loads libtavrel0.2's library, and its
#                  service (a systemd unit, /etc/default/tavrel-top, a system
#                  user); a package of its own, since a library's packages
#                  hold no programs and a user of tavrel-top needs no
#                  development files
#   python3-tavrel the Python binding (Architecture: all) in dist-packages,
#                  which loads libtavrel0.2's library by its SONAME; its
#                  modules byte-compiled when installed, by py3compile
# each with its machine-readable copyright and changelog.Debian.gz. The files
# are installed here, by components that a plain install leaves out, below
# usr/; cpack makes the packages from them (cmake/TavrelDebianPackages.cmake).
# Without dpkg, or on a system of no multiarch folder, there are none;
# without Debian's /usr/bin/python3, no python3-tavrel.

find_program(TAVREL_DPKG dpkg)
find_program(TAVREL_DPKG_DEB dpkg-deb)
find_program(TAVREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(TAVREL_GZIP gzip)
# Debian's own python3, which lays out python3-tavrel's files.
find_program(TAVREL_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
set(TAVREL_DEBIAN_PACKAGES OFF)
set(TAVREL_DEBIAN_PYTHON OFF)
if(NOT (TAVREL_DPKG AND TAVREL_DPKG_DEB AND TAVREL_DPKG_SHLIBDEPS AND TAVREL_GZIP
        AND CMAKE_LIBRARY_ARCHITECTURE))
  message(STATUS "No dpkg-deb, dpkg-shlibdeps, gzip or multiarch folder: no .debs")
  return()
endif()
set(TAVREL_DEBIAN_PACKAGES ON)
set(TAVREL_DEBIAN_COMPONENTS deb_library deb_development deb_top)
if(TAVREL_PYTHON3)
  set(TAVREL_DEBIAN_PYTHON ON)
  list(APPEND TAVREL_DEBIAN_COMPONENTS deb_python)
else()
  message(STATUS "No /usr/bin/python3: the .debs without python3-tavrel")
endif()
set(debian_source ${PROJECT_SOURCE_DIR}/packaging/debian)
set(debian ${PROJECT_BINARY_DIR}/debian)
file(MAKE_DIRECTORY ${debian})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${debian_source}/changelog ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/linux/LICENSE.loader
  ${PROJECT_SOURCE_DIR}/tools/tavrel-top/tavrel-top.1)

# The Debian version: the project's, and the revision of its packaging. The
# changelog's newest entry must name it.
set(TAVREL_DEBIAN_REVISION 1)
set(debian_version ${PROJECT_VERSION}-${TAVREL_DEBIAN_REVISION})
file(STRINGS ${debian_source}/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^tavrel \\(${debian_version}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog begins with \"${newest}\": give it an entry "
                      "for tavrel (${debian_version}), the project's version")
endif()
execute_process(COMMAND ${TAVREL_DPKG} --print-architecture
  OUTPUT_VARIABLE architecture OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# gzip -9n: no name or time stamp in the file, so the same input gives the
# same package.
function(tavrel_gzip input output)
  execute_process(COMMAND ${TAVREL_GZIP} -9nc ${input} OUTPUT_FILE ${output}
    COMMAND_ERROR_IS_FATAL ANY)
endfunction()
tavrel_gzip(${debian_source}/changelog ${debian}/changelog.Debian.gz)
tavrel_gzip(${PROJECT_SOURCE_DIR}/tools/tavrel-top/tavrel-top.1 ${debian}/tavrel-top.1.gz)

# The copyright file, in the machine-readable format, its licence text from
# LICENSE, from below the copyright line, each line indented and a blank one
# written " .", in a paragraph of its own.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence_text)
string(FIND "${licence_text}" "Permission is hereby granted" start)
string(SUBSTRING "${licence_text}" ${start} -1 licence_text)
string(STRIP "${licence_text}" licence_text)
string(REPLACE "\n" "\n " licence_text " ${licence_text}")
string(REPLACE "\n \n" "\n .\n" licence_text "${licence_text}\n")
# With the task iterator, also the notices of its program (MIT or GPL-2)
# and of the loader code compiled in with it (BSD-2-Clause), from
# linux/LICENSE.loader.
set(iterator_paragraphs "")
if(TAVREL_TASK_ITERATOR_BUILT)
  file(READ ${PROJECT_SOURCE_DIR}/linux/LICENSE.loader loader_text)
  string(FIND "${loader_text}" "Redistribution and use" start)
  string(FIND "${loader_text}" "POSSIBILITY OF SUCH DAMAGE." end)
  math(EXPR length "${end} - ${start} + 27")
  string(SUBSTRING "${loader_text}" ${start} ${length} loader_text)
  string(REPLACE "\n" "\n " loader_text " ${loader_text}")
  string(REPLACE "\n \n" "\n .\n" loader_text "${loader_text}")
  set(iterator_paragraphs "
Files: linux/task_iterator_linux.bpf.c
Copyright: 2026 ${TAVREL_COPYRIGHT_HOLDER}
License: Expat or GPL-2
Comment: The task iterator's BPF program, which libtavrel.so carries and
 loads into the kernel.

Files: linux/task_iterator_linux.c
Copyright: 2019-2021 Facebook
License: BSD-2-Clause
Comment: The loader of the task iterator, compiled into libtavrel.so with
 this file: libbpf's light-skeleton loader (bpf/skel_internal.h) and the
 skeleton bpftool writes, offered under LGPL-2.1 or BSD-2-Clause and used
 under the latter.

License: BSD-2-Clause
${loader_text}

License: GPL-2
 On Debian systems, the complete text of the GNU General Public License
 version 2 can be found in /usr/share/common-licenses/GPL-2.
")
endif()
file(CONFIGURE OUTPUT ${debian}/copyright @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tavrel
Upstream-Contact: @CPACK_PACKAGE_CONTACT@

Files: *
Copyright: 2026 @TAVREL_COPYRIGHT_HOLDER@
License: Expat
@iterator_paragraphs@
License: Expat
@licence_text@")

# The symbols file: every export of module/tavrel.def in the version node, at
# this version (the lowest that a host using it can rely on for certain).
set(node TAVREL_${TAVREL_ABI_VERSION})
set(names ${node} ${TAVREL_EXPORTS})
list(SORT names)
set(symbols "")
foreach(name IN LISTS names)
  string(APPEND symbols " ${name}@${node} ${PROJECT_VERSION}\n")
endforeach()
set(soname libtavrel.so.${TAVREL_ABI_VERSION})
set(library_package libtavrel${TAVREL_ABI_VERSION})
file(CONFIGURE OUTPUT ${debian}/symbols CONTENT
"${soname} ${library_package} #MINVER#
* Build-Depends-Package: libtavrel-dev
${symbols}")
file(CONFIGURE OUTPUT ${debian}/shlibs CONTENT
"libtavrel ${TAVREL_ABI_VERSION} ${library_package} (>= ${PROJECT_VERSION})\n")
configure_file(${debian_source}/triggers ${debian}/triggers COPYONLY)

# The files, below usr/.
set(packages ${library_package} libtavrel-dev tavrel-top)
if(TAVREL_DEBIAN_PYTHON)
  list(APPEND packages python3-tavrel)
endif()
tavrel_install_module(ROOT usr/ LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}
  EXPORT tavrelDebianTargets PC_PREFIX /usr
  LIBRARY deb_library DEVELOPMENT deb_development EXCLUDE_FROM_ALL)
install(TARGETS tavrel-top RUNTIME DESTINATION usr/bin COMPONENT deb_top EXCLUDE_FROM_ALL)
install(FILES ${debian}/tavrel-top.1.gz DESTINATION usr/share/man/man1
  COMPONENT deb_top EXCLUDE_FROM_ALL)
# tavrel-top as a service: its systemd unit and its options in /etc/default
# (a conffile); the maintainer scripts that make its user and enable it are
# packaging/debian/tavrel-top.{postinst,prerm,postrm}.
install(FILES ${debian_source}/tavrel-top.service DESTINATION lib/systemd/system
  COMPONENT deb_top EXCLUDE_FROM_ALL)
install(FILES ${debian_source}/tavrel-top.default DESTINATION etc/default RENAME tavrel-top
  COMPONENT deb_top EXCLUDE_FROM_ALL)
# The binding as pip installs its wheel: the package and its dist-info, laid
# out by the package's own build back-end, from the sources as they are.
if(TAVREL_DEBIAN_PYTHON)
  set(python_binding ${PROJECT_SOURCE_DIR}/bindings/python)
  install(CODE "execute_process(COMMAND ${TAVREL_PYTHON3} -B ${python_binding}/tavrel_build.py install
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/usr/lib/python3/dist-packages\"
    COMMAND_ERROR_IS_FATAL ANY)" COMPONENT deb_python EXCLUDE_FROM_ALL)
endif()
foreach(package component IN ZIP_LISTS packages TAVREL_DEBIAN_COMPONENTS)
  install(FILES ${debian}/copyright ${debian}/changelog.Debian.gz
    DESTINATION usr/share/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# For cpack.
set(CPACK_TAVREL_DEBIAN_DIR ${debian})
set(CPACK_TAVREL_DEBIAN_SOURCE_DIR ${debian_source})
set(CPACK_TAVREL_DEBIAN_VERSION ${debian_version})
set(CPACK_TAVREL_DEBIAN_ARCHITECTURE ${architecture})
set(CPACK_TAVREL_DEBIAN_LIBRARY_PACKAGE ${library_package})
set(CPACK_TAVREL_DEBIAN_PYTHON ${TAVREL_DEBIAN_PYTHON})
set(CPACK_TAVREL_DPKG_DEB ${TAVREL_DPKG_DEB})
set(CPACK_TAVREL_DPKG_SHLIBDEPS ${TAVREL_DPKG_SHLIBDEPS})
