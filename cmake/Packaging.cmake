# SPDX-License-Identifier: GPL-3.0-or-later
# What an install carries besides the targets, and the Debian package made from it.
#
#   - The bundled ONNX Runtime (the local prefix from scripts/setup.sh) goes into a private
#     directory, <libdir>/brimlark/, with its licence text beside it; the library finds it
#     through its RUNPATH ($ORIGIN/brimlark). It stays out of the linker's and ldconfig's
#     search path, where it would shadow or clash with another copy of that library.
#   - The notices (LICENSE, THIRD_PARTY.md and CHANGELOG.md as changelog.gz) go into
#     share/doc/brimlark, joined there in the package by Debian's copyright file and
#     changelog.Debian.gz; the man page brimlark(1), made by help2man from the command's
#     --help, goes into share/man/man1.
#   - `cpack -G DEB` (or the `package` target) packs whatever `cmake --install` installs
#     into one Debian package. Configure for it with -DCMAKE_INSTALL_PREFIX=/usr, so that
#     the libraries land in the multiarch directory:
#
#       cmake -S . -B build-deb -DCMAKE_INSTALL_PREFIX=/usr -DBRIMLARK_BUILD_TESTS=OFF
#       cmake --build build-deb -j 4 --target package    # build-deb/brimlark_*.deb

set(BRIMLARK_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/brimlark")

# --- The bundled runtime -----------------------------------------------------------------

# Where the library directory is one the dynamic linker searches anyway (/usr/lib/<arch>),
# a RUNPATH to it would only put it ahead of the machine's own configuration.
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" _libdir_is_system)
if(NOT _libdir_is_system EQUAL -1)
    set_property(TARGET brimlark PROPERTY INSTALL_RPATH "")
    if(TARGET brimlark_cli)
        set_property(TARGET brimlark_cli PROPERTY INSTALL_RPATH "")
    endif()
endif()

if(ONNXRUNTIME_BUNDLED)
    # The real file and its SONAME link; the unversioned link is only for linking against
    # it, which nothing outside this build does.
    file(GLOB _ort_libs "${ONNXRUNTIME_LIB_DIR}/libonnxruntime.so.*")
    install(FILES ${_ort_libs} DESTINATION "${BRIMLARK_PRIVATE_LIBDIR}")
    install(FILES "${PROJECT_SOURCE_DIR}/licenses/onnxruntime.txt"
        DESTINATION "${BRIMLARK_PRIVATE_LIBDIR}" RENAME libonnxruntime.LICENSE)
    set_property(TARGET brimlark PROPERTY INSTALL_RPATH "$ORIGIN/brimlark")
endif()

# --- Notices -----------------------------------------------------------------------------

# The changelog under the name and in the form Debian's policy gives it (changelog.gz).
set(_changelog_gz "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz")
configure_file(CHANGELOG.md "${CMAKE_CURRENT_BINARY_DIR}/CHANGELOG.md" COPYONLY)
execute_process(COMMAND gzip -9nc "${CMAKE_CURRENT_BINARY_DIR}/CHANGELOG.md"
    OUTPUT_FILE "${_changelog_gz}" COMMAND_ERROR_IS_FATAL ANY)
install(FILES LICENSE THIRD_PARTY.md "${_changelog_gz}" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
# The shipped voices' origins and the attribution their teachers ask for travel with them.
install(FILES voices/README.md DESTINATION "${CMAKE_INSTALL_DOCDIR}" RENAME VOICES.md)

# --- Man page ----------------------------------------------------------------------------

find_program(BRIMLARK_HELP2MAN help2man)
if(TARGET brimlark_cli AND BRIMLARK_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
    set(_man "${CMAKE_CURRENT_BINARY_DIR}/brimlark.1.gz")
    add_custom_command(OUTPUT "${_man}"
        COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
                sh "${PROJECT_SOURCE_DIR}/cmake/brimlark_man.sh"
                $<TARGET_FILE:brimlark_cli> "${PROJECT_VERSION}" "${_man}"
        DEPENDS brimlark_cli "${PROJECT_SOURCE_DIR}/cmake/brimlark_man.sh"
        COMMENT "Generating the brimlark(1) man page"
        VERBATIM)
    add_custom_target(man ALL DEPENDS "${_man}")
    install(FILES "${_man}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
elseif(TARGET brimlark_cli)
    message(STATUS "help2man not found: no man page for brimlark")
endif()

# --- Debian package ----------------------------------------------------------------------

set(BRIMLARK_PACKAGE_MAINTAINER "Brimlark TTS developers <brimlark@users.noreply.example.org>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brimlark)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Brimlark TTS")
set(CPACK_PACKAGE_CONTACT "${BRIMLARK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "offline neural text-to-speech")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The extended description, under the summary; CPack indents it and turns the empty line
# into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Brimlark TTS turns text into speech on the CPU, without a network: eSpeak NG
turns the words into phonemes, a neural voice (an ONNX model with its JSON
configuration) turns those into audio.

This package holds the shared library with its C header, pkg-config and CMake
files, the brimlark command, the speech daemon's output module sd_brimlark and
a demo voice.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Debian's own files, in the package only: the machine-readable copyright file, a Debian
# changelog whose one entry carries the release date from CHANGELOG.md, a trigger in place
# of the ldconfig calls CPack would otherwise write into postinst and postrm, and the
# lintian overrides that say why the rest of its warnings do not apply.
file(STRINGS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" _release_line
     REGEX "^## \\[${PROJECT_VERSION}\\] - [0-9]+-[0-9]+-[0-9]+")
string(REGEX MATCH "[0-9]+-[0-9]+-[0-9]+$" _release_date "${_release_line}")
set(_package_blocker "")
if(_release_date)
    execute_process(COMMAND date -u -R -d "${_release_date} 12:00"
        OUTPUT_VARIABLE _release_rfc2822 OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
else()
    # Not fatal here: a version bump and its changelog entry may land apart.
    set(_package_blocker "CHANGELOG.md has no \"## [${PROJECT_VERSION}] - YYYY-MM-DD\" entry")
    message(WARNING "${_package_blocker}: the Debian package cannot be made")
    string(TIMESTAMP _release_rfc2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(_deb "${CMAKE_CURRENT_BINARY_DIR}/debian")
file(READ "${PROJECT_SOURCE_DIR}/cmake/copyright" _copyright)
string(REGEX REPLACE "^# SPDX[^\n]*\n" "" _copyright "${_copyright}")
file(WRITE "${_deb}/copyright" "${_copyright}")
file(WRITE "${_deb}/changelog.Debian" "\
brimlark (${PROJECT_VERSION}-1) unstable; urgency=medium

  * Release ${PROJECT_VERSION}; its changes are in changelog.gz beside this file.

 -- ${BRIMLARK_PACKAGE_MAINTAINER}  ${_release_rfc2822}
")
execute_process(COMMAND gzip -9nf "${_deb}/changelog.Debian" COMMAND_ERROR_IS_FATAL ANY)
file(WRITE "${_deb}/lintian-overrides" "\
# One package for the library, its development files and the command, on purpose: a
# small engine that users install whole.
brimlark: package-name-doesnt-match-sonames
brimlark: link-to-shared-library-in-wrong-package
# The ldconfig trigger does the work of the ldconfig calls these scripts replace.
brimlark: maintainer-script-empty
# Built outside Debian's archive, so there is no ITP bug to close.
brimlark: initial-upload-closes-no-bugs
")
file(WRITE "${_deb}/control/triggers" "activate-noawait ldconfig\n")
file(WRITE "${_deb}/control/postinst" "#!/bin/sh\nset -e\n")
file(WRITE "${_deb}/control/postrm" "#!/bin/sh\nset -e\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${_deb}/control/triggers" "${_deb}/control/postinst" "${_deb}/control/postrm")
# The output module's configuration in /etc is the administrator's to edit: a conffile.
if(BRIMLARK_SPEECHD_CONFFILE)
    file(WRITE "${_deb}/control/conffiles" "${BRIMLARK_SPEECHD_CONFFILE}\n")
    list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_deb}/control/conffiles")
    # The daemon runs the module; the package works without it.
    set(CPACK_DEBIAN_PACKAGE_ENHANCES "speech-dispatcher")
endif()
# Run by CPack into its staging tree only; file(INSTALL) adds DESTDIR itself.
set(CPACK_INSTALL_SCRIPTS "${CMAKE_CURRENT_BINARY_DIR}/DebianDoc.cmake")
file(WRITE "${CPACK_INSTALL_SCRIPTS}"
    "file(INSTALL \"${_deb}/copyright\" \"${_deb}/changelog.Debian.gz\"\n"
    "     DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")\n"
    "file(INSTALL \"${_deb}/lintian-overrides\" RENAME brimlark\n"
    "     DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/lintian/overrides\")\n")

# Depends: computed when the package is made (cmake/DebDepends.cmake).
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake")
file(WRITE "${CPACK_PROJECT_CONFIG_FILE}" "
if(CPACK_GENERATOR STREQUAL \"DEB\")
    if(NOT \"${_package_blocker}\" STREQUAL \"\")
        message(FATAL_ERROR [[${_package_blocker}]])
    endif()
    if(NOT \"${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")
        message(FATAL_ERROR \"The Debian package needs a build configured with \"
            \"-DCMAKE_INSTALL_PREFIX=/usr (this one has ${CMAKE_INSTALL_PREFIX})\")
    endif()
    set(BRIMLARK_BINARY_DIR \"${PROJECT_BINARY_DIR}\")
    set(BRIMLARK_CMAKE_COMMAND \"${CMAKE_COMMAND}\")
    set(BRIMLARK_PRIVATE_LIBDIR \"${BRIMLARK_PRIVATE_LIBDIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/DebDepends.cmake\")
endif()
")
include(CPack)
