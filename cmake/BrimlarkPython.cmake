# SPDX-License-Identifier: GPL-3.0-or-later
# Sets BRIMLARK_PYTHON to a Python 3 interpreter that has the onnx module (the voice
# generators and the Python tests need it). Set BRIMLARK_PYTHON to choose one yourself.
#
# find_package(Python3) takes the first interpreter it meets, which may be one without
# onnx (a version manager's ahead of the system's on PATH); then every python3 on the
# search path is tried in turn.

function(brimlark_python_has_onnx result candidate)
    execute_process(COMMAND "${candidate}" -c "import onnx"
                    RESULT_VARIABLE _status OUTPUT_QUIET ERROR_QUIET)
    if(NOT _status EQUAL 0)
        set(${result} FALSE PARENT_SCOPE)
    endif()
endfunction()

if(NOT BRIMLARK_PYTHON)
    find_package(Python3 COMPONENTS Interpreter)
    set(_onnx TRUE)
    if(Python3_Interpreter_FOUND)
        brimlark_python_has_onnx(_onnx "${Python3_EXECUTABLE}")
    endif()
    if(Python3_Interpreter_FOUND AND _onnx)
        set(BRIMLARK_PYTHON "${Python3_EXECUTABLE}" CACHE FILEPATH
            "Python with the onnx module, used to generate the test and demo voices")
    else()
        find_program(BRIMLARK_PYTHON NAMES python3 NAMES_PER_DIR
                     VALIDATOR brimlark_python_has_onnx
                     DOC "Python with the onnx module, used to generate the test and demo voices")
    endif()
endif()

if(NOT BRIMLARK_PYTHON)
    message(FATAL_ERROR "No Python 3 with the onnx module was found; it generates the test "
                        "and demo voices. Install it (scripts/setup.sh does), set "
                        "-DBRIMLARK_PYTHON=/path/to/python3, or build the library alone with "
                        "-DBRIMLARK_BUILD_TESTS=OFF -DBRIMLARK_BUILD_CLI=OFF.")
endif()
message(STATUS "Python for the voices: ${BRIMLARK_PYTHON}")
