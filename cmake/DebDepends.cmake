# SPDX-License-Identifier: GPL-3.0-or-later
# Run by CPack before it makes the Debian package: computes the Depends field from every
# ELF file that `cmake --install` puts into the package, with dpkg-shlibdeps.
#
# Left to itself, dpkg-shlibdeps would ask for the eSpeak NG of the build machine (1.52 from
# backports), which a stock Debian 12 does not have. The library's ABI has been stable since
# 1.51 except for the functions added in 1.52 below, so the floor is 1.51 unless the package
# calls one of them.
#
# Expects BRIMLARK_BINARY_DIR, BRIMLARK_CMAKE_COMMAND, BRIMLARK_PRIVATE_LIBDIR (relative to
# the prefix).

set(_espeak_1_52_functions
    espeak_TextToPhonemesWithTerminator
    espeak_ng_CompileIntonationPath
    espeak_ng_SetPhonemeEvents
    espeak_ng_SetRandSeed)

if(NOT IS_DIRECTORY "${BRIMLARK_BINARY_DIR}")
    message(FATAL_ERROR "DebDepends.cmake: BRIMLARK_BINARY_DIR is not a build directory")
endif()
set(_root "${BRIMLARK_BINARY_DIR}/deb-depends")
file(REMOVE_RECURSE "${_root}")
# Under DESTDIR, not --prefix: a file with an absolute destination (the speech daemon's
# module configuration in /etc) then lands in the tree too, not in the machine's /etc.
execute_process(
    COMMAND "${BRIMLARK_CMAKE_COMMAND}" -E env "DESTDIR=${_root}"
            "${BRIMLARK_CMAKE_COMMAND}" --install "${BRIMLARK_BINARY_DIR}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

file(GLOB_RECURSE _files LIST_DIRECTORIES false "${_root}/usr/*")
set(_elf_files "")
set(_espeak_floor 1.51)
foreach(_file IN LISTS _files)
    if(IS_SYMLINK "${_file}")
        continue()
    endif()
    file(READ "${_file}" _magic LIMIT 4 HEX)
    if(NOT _magic STREQUAL "7f454c46")
        continue()
    endif()
    list(APPEND _elf_files "${_file}")
    execute_process(COMMAND nm -D --undefined-only "${_file}"
        OUTPUT_VARIABLE _imports COMMAND_ERROR_IS_FATAL ANY)
    foreach(_function IN LISTS _espeak_1_52_functions)
        if(_imports MATCHES "[ \n]${_function}(@|\n)")
            set(_espeak_floor 1.52)
        endif()
    endforeach()
endforeach()

# dpkg-shlibdeps wants a source package's control file, and a DEBIAN directory to resolve
# $ORIGIN against; the private directory holds libraries of this very package.
file(WRITE "${_root}/debian/control" "")
file(MAKE_DIRECTORY "${_root}/DEBIAN")
file(WRITE "${_root}/shlibs.local" "libespeak-ng 1 libespeak-ng1 (>= ${_espeak_floor})\n")
execute_process(
    COMMAND dpkg-shlibdeps -O "-L${_root}/shlibs.local" "-l${_root}/usr/${BRIMLARK_PRIVATE_LIBDIR}"
            ${_elf_files}
    WORKING_DIRECTORY "${_root}"
    OUTPUT_VARIABLE _substvars ERROR_VARIABLE _errors RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
    message(FATAL_ERROR "dpkg-shlibdeps failed on ${_elf_files}:\n${_errors}")
endif()
string(REGEX MATCH "shlibs:Depends=[^\n]*" _depends "${_substvars}")
string(REPLACE "shlibs:Depends=" "" _depends "${_depends}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_depends}")
message(STATUS "Depends: ${_depends}")
file(REMOVE_RECURSE "${_root}")
