# Writes a SPIR-V module as a C++ header of 32-bit words in NAMESPACE::shaders:
# cmake -DINPUT= -DOUTPUT= -DSYMBOL= -DNAMESPACE= -P
file(READ ${INPUT} bytes HEX)
string(LENGTH "${bytes}" length)
math(EXPR words "${length} / 8")
# One regular-expression pass turns little-endian byte quads into words and a second breaks the
# lines after every eighth word: a loop over the bytes is quadratic in the script language.
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1u," body "${bytes}")
string(REGEX REPLACE "((0x[0-9a-f]+u,)(0x[0-9a-f]+u,)(0x[0-9a-f]+u,)(0x[0-9a-f]+u,)(0x[0-9a-f]+u,)(0x[0-9a-f]+u,)(0x[0-9a-f]+u,)(0x[0-9a-f]+u,))" "\\1\n" body "${body}")
file(WRITE ${OUTPUT} "#pragma once\n// Generated from ${INPUT}.\n#include <cstdint>\nnamespace ${NAMESPACE}::shaders {\ninline constexpr std::uint32_t ${SYMBOL}[${words}] = {\n${body}};\n}\n")
