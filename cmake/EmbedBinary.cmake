# Turns one file into a standalone constant byte array with its byte count, in the same form as
# the framework's generated binary data: BinaryData::NAME and BinaryData::NAMESize.
# Run as a script: cmake -DINPUT=file -DOUTPUT_DIR=dir -DNAME=arrayName -P EmbedBinary.cmake

file(READ "${INPUT}" hex HEX)
file(SIZE "${INPUT}" size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# A line break every 16 bytes keeps the generated source friendly to editors and compilers.
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 row_pattern)
string(REGEX REPLACE "(${row_pattern})" "\\1\n" bytes "${bytes}")

file(WRITE "${OUTPUT_DIR}/${NAME}.h"
"// Generated from ${INPUT} by EmbedBinary.cmake; do not edit.
#pragma once

namespace BinaryData
{
    extern const char* const ${NAME};
    constexpr int ${NAME}Size = ${size};
}
")
file(WRITE "${OUTPUT_DIR}/${NAME}.cpp"
"// Generated from ${INPUT} by EmbedBinary.cmake; do not edit.
#include \"${NAME}.h\"

namespace BinaryData
{
    static const unsigned char ${NAME}Bytes[] = {
${bytes}
    };

    const char* const ${NAME} = reinterpret_cast<const char*> (${NAME}Bytes);
    static_assert (sizeof (${NAME}Bytes) == ${NAME}Size);
}
")
