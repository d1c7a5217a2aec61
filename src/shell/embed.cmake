# Turns every file under DIST (or, when DIST does not exist, under FALLBACK) into a C++ source
# OUT holding a table of {path, bytes}. OUT is rewritten only when its content changes, so an
# unchanged front end recompiles nothing. Without FALLBACK (a release build) DIST must exist.
if(EXISTS "${DIST}/index.html")
  set(root "${DIST}")
elseif(NOT FALLBACK STREQUAL "")
  set(root "${FALLBACK}")
else()
  message(FATAL_ERROR "${DIST}/index.html is missing: a release build embeds the built front "
    "end (npm ci and npm run build in frontend/)")
endif()
file(GLOB_RECURSE files RELATIVE "${root}" LIST_DIRECTORIES false "${root}/*")
list(SORT files)

set(body "")
set(table "")
set(n 0)
foreach(rel ${files})
  file(READ "${root}/${rel}" hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "alignas(16) const unsigned char kData${n}[] = {${bytes}0x00};\n")
  string(REPLACE "\\" "\\\\" name "${rel}")
  string(REPLACE "\"" "\\\"" name "${name}")
  string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(kData${n}), ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()

set(text "// Generated from the front end's built files; do not edit.\n")
string(APPEND text "#include \"shell/internal.h\"\n\nnamespace norvessa::shell::internal {\nnamespace {\n")
string(APPEND text "${body}}  // namespace\n\n")
string(APPEND text "const EmbeddedFile kEmbeddedFiles[] = {\n${table}};\n")
string(APPEND text "const size_t kEmbeddedFileCount = ${n};\n\n}  // namespace norvessa::shell::internal\n")

file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
