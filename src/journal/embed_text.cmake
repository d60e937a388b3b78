# Writes INPUT as a C++ string constant `chart_js` in OUTPUT, in raw-literal pieces short
# enough for any compiler.
file(READ ${INPUT} content)
string(LENGTH "${content}" length)
set(out "// Generated from ${INPUT}.\n#include <string_view>\nnamespace journals {\nextern const std::string_view chart_js;\nstatic const char text[] =\n")
set(piece 16000)
set(offset 0)
while(offset LESS length)
  string(SUBSTRING "${content}" ${offset} ${piece} chunk)
  string(APPEND out "R\"sondrel_js(${chunk})sondrel_js\"\n")
  math(EXPR offset "${offset} + ${piece}")
endwhile()
string(APPEND out ";\nconst std::string_view chart_js(text, sizeof text - 1);\n}  // namespace journals\n")
file(WRITE ${OUTPUT} "${out}")
