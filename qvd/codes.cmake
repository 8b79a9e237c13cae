# Writes the result-code block of QuvaneM.h from the register map's error
# table, so that the header and the table cannot drift apart.
file(READ ${INPUT} map)
string(JSON count LENGTH "${map}" errors)
math(EXPR last "${count} - 1")
set(lines "")
foreach(i RANGE ${last})
  string(JSON name GET "${map}" errors ${i} name)
  string(JSON code GET "${map}" errors ${i} code)
  string(JSON text GET "${map}" errors ${i} text)
  string(APPEND lines "#define ${name} ${code} /* ${text} */\n")
endforeach()
string(JSON guard GET "${map}" constants SYSTEM_REBOOT GUARD)
file(WRITE ${OUTPUT}.new
  "/* Generated from qvd_map.json at build time: do not edit. */\n"
  "#ifndef QUVANEM_CODES_H\n#define QUVANEM_CODES_H\n\n"
  "/* Reboot guard for SYSTEM_REBOOT: the device reboots only for this value. */\n"
  "#define QVD_REBOOT_GUARD ${guard}u\n\n"
  "/* Result codes: 0 success, 200..399 warnings, the rest errors. */\n"
  "${lines}\n#endif /* QUVANEM_CODES_H */\n")
# Unchanged text keeps its time stamp, so that nothing rebuilds for nothing.
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
