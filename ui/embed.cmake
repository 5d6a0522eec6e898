# Writes a C++ source that holds each input file as a byte array, with a table
# from file name to bytes. Run at build time:
#   cmake -DOUTPUT=<file.cpp> -DINPUTS=<a|b|...> -P embed.cmake
# The output is replaced only when its text changes, so an unchanged picture
# does not rebuild the program.
string(REPLACE "|" ";" INPUTS "${INPUTS}")
set(body "// Generated from the files of ui/ at build time. Do not edit.\n#include \"ui/embedded_files.h\"\n\nnamespace kivrun::ui {\nnamespace {\n")
set(table "")
set(index 0)
foreach(input IN LISTS INPUTS)
  get_filename_component(name ${input} NAME)
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Keep lines short enough for editors and compilers' diagnostics.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char kFile${index}[${size}] = {\n${bytes}};\n")
  string(APPEND table "    {\"${name}\", {kFile${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst EmbeddedFile kEmbeddedFiles[] = {\n${table}};\nconst std::size_t kEmbeddedFileCount = ${index};\n\n}  // namespace kivrun::ui\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${body}")
