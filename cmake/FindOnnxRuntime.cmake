# SPDX-License-Identifier: GPL-3.0-or-later
# Finds ONNX Runtime (release 1.18 or later) and defines OnnxRuntime::onnxruntime.
#
# Looked for, in this order:
#   1. ONNXRUNTIME_ROOT: an unpacked release archive (include/, lib/);
#   2. a system install, through its CMake package config or pkg-config;
#   3. the project's local prefix third_party/onnxruntime, assembled by scripts/setup.sh.
# Sets ONNXRUNTIME_BUNDLED when the local prefix is used, and ONNXRUNTIME_LIB_DIR.

set(ONNXRUNTIME_ROOT "" CACHE PATH "An ONNX Runtime release directory (include/, lib/)")
set(_ort_local "${PROJECT_SOURCE_DIR}/third_party/onnxruntime")
set(ONNXRUNTIME_BUNDLED OFF)

function(_ort_from_prefix prefix)
    find_path(_ort_inc onnxruntime_c_api.h
        PATHS "${prefix}/include" "${prefix}/include/onnxruntime" NO_DEFAULT_PATH)
    find_library(_ort_lib onnxruntime PATHS "${prefix}/lib" "${prefix}/lib64" NO_DEFAULT_PATH)
    if(_ort_inc AND _ort_lib)
        set(ONNXRUNTIME_INCLUDE_DIR "${_ort_inc}" PARENT_SCOPE)
        set(ONNXRUNTIME_LIBRARY "${_ort_lib}" PARENT_SCOPE)
    endif()
    unset(_ort_inc CACHE)
    unset(_ort_lib CACHE)
endfunction()

if(ONNXRUNTIME_ROOT)
    _ort_from_prefix("${ONNXRUNTIME_ROOT}")
    if(NOT ONNXRUNTIME_LIBRARY)
        message(FATAL_ERROR "No ONNX Runtime in ONNXRUNTIME_ROOT=${ONNXRUNTIME_ROOT}")
    endif()
else()
    find_package(onnxruntime CONFIG QUIET)
    if(TARGET onnxruntime::onnxruntime)
        get_target_property(ONNXRUNTIME_LIBRARY onnxruntime::onnxruntime LOCATION)
        get_target_property(_inc onnxruntime::onnxruntime INTERFACE_INCLUDE_DIRECTORIES)
        find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_c_api.h
            PATHS ${_inc} PATH_SUFFIXES onnxruntime NO_DEFAULT_PATH)
    endif()
    if(NOT ONNXRUNTIME_LIBRARY)
        find_package(PkgConfig QUIET)
        if(PKG_CONFIG_FOUND)
            pkg_check_modules(_ORT_PC QUIET libonnxruntime)
            if(_ORT_PC_FOUND)
                find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_c_api.h
                    PATHS ${_ORT_PC_INCLUDE_DIRS} PATH_SUFFIXES onnxruntime)
                find_library(ONNXRUNTIME_LIBRARY onnxruntime PATHS ${_ORT_PC_LIBRARY_DIRS})
            endif()
        endif()
    endif()
    if(NOT ONNXRUNTIME_LIBRARY OR NOT ONNXRUNTIME_INCLUDE_DIR)
        unset(ONNXRUNTIME_LIBRARY)
        unset(ONNXRUNTIME_INCLUDE_DIR)
        _ort_from_prefix("${_ort_local}")
        if(ONNXRUNTIME_LIBRARY)
            set(ONNXRUNTIME_BUNDLED ON)
        endif()
    endif()
endif()

if(ONNXRUNTIME_INCLUDE_DIR AND EXISTS "${ONNXRUNTIME_INCLUDE_DIR}/onnxruntime_c_api.h")
    file(STRINGS "${ONNXRUNTIME_INCLUDE_DIR}/onnxruntime_c_api.h" _ort_api
         REGEX "^#define ORT_API_VERSION [0-9]+")
    string(REGEX MATCH "[0-9]+" OnnxRuntime_API_VERSION "${_ort_api}")
    set(OnnxRuntime_VERSION "1.${OnnxRuntime_API_VERSION}")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OnnxRuntime
    REQUIRED_VARS ONNXRUNTIME_LIBRARY ONNXRUNTIME_INCLUDE_DIR
    VERSION_VAR OnnxRuntime_VERSION
    FAIL_MESSAGE "ONNX Runtime not found: run scripts/setup.sh, or pass -DONNXRUNTIME_ROOT=<dir>")

if(OnnxRuntime_API_VERSION LESS 18)
    message(FATAL_ERROR "ONNX Runtime ${OnnxRuntime_VERSION} is too old: 1.18 or later is needed")
endif()

get_filename_component(ONNXRUNTIME_LIB_DIR "${ONNXRUNTIME_LIBRARY}" DIRECTORY)
if(NOT TARGET OnnxRuntime::onnxruntime)
    add_library(OnnxRuntime::onnxruntime SHARED IMPORTED)
    set_target_properties(OnnxRuntime::onnxruntime PROPERTIES
        IMPORTED_LOCATION "${ONNXRUNTIME_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${ONNXRUNTIME_INCLUDE_DIR}")
endif()
