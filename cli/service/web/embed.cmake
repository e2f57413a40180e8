# SPDX-License-Identifier: GPL-3.0-or-later
# Writes OUTPUT, a C++ file that defines service_page_html and service_page_size with the
# bytes of INPUT: cmake -DINPUT=index.html -DOUTPUT=service_page.cpp -P embed.cmake
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _hex_length)
math(EXPR _size "${_hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n#include \"service/page.h\"\n\n"
"const char service_page_html[] = {\n    ${_bytes}'\\0'};\n"
"const size_t service_page_size = ${_size};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
