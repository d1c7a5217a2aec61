# cmake -DIN=file -DOUT=file.cpp -DNAMESPACE=ns -DNAME=kName -P embed_bytes.cmake
# Writes a C++ source defining `const unsigned char NAME[]` and `const size_t NAME##Size` with
# the bytes of IN.
file(READ ${IN} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" _bytes "${_bytes}")
file(WRITE ${OUT}.tmp "// Generated from ${IN}.\n#include <cstddef>\nnamespace ${NAMESPACE} {\n"
  "extern const unsigned char ${NAME}[] = {\n${_bytes}\n};\n"
  "extern const size_t ${NAME}Size = ${_size};\n}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
