# Script mode: writes OUTPUT, a C++ source defining the bytes of INPUT as
#   tolvane::restapi::embedded::<SYMBOL>Bytes[] and <SYMBOL>Size
# cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=kApiDocument -P EmbedFile.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# 16 bytes a line.
string(REGEX REPLACE "(................................)" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${name} by EmbedFile.cmake; do not edit.
#include <cstddef>

namespace tolvane::restapi::embedded {
extern const unsigned char ${SYMBOL}Bytes[];
extern const std::size_t ${SYMBOL}Size;
const unsigned char ${SYMBOL}Bytes[] = {
${bytes}0x00};
const std::size_t ${SYMBOL}Size = ${size};
}  // namespace tolvane::restapi::embedded
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
