# Writes a JavaScript file into a C++ source as a raw string literal, returned by FUNCTION.
file(READ ${INPUT} content)
string(FIND "${content}" ")SHELLKIT_JS\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
file(WRITE ${OUTPUT} "// Generated from ${INPUT}.\n#include \"shellkit/api_bundle.h\"\n\nnamespace shellkit {\n\nstd::string_view ${FUNCTION}() {\n  static constexpr char text[] = R\"SHELLKIT_JS(${content})SHELLKIT_JS\";\n  return {text, sizeof(text) - 1};\n}\n\n}  // namespace shellkit\n")
