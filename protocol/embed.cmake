# Writes the JSON text as a byte array so that no raw-string length limit applies.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
  "#include <cstddef>\nnamespace qvd::proto {\nextern const unsigned char kEmbeddedMap[] = {${bytes}0x00};\n"
  "extern const size_t kEmbeddedMapSize = sizeof(kEmbeddedMap) - 1;\n}\n")
