# Writes the bytes of INPUT into the C++ header OUTPUT as
#   inline constexpr std::string_view SYMBOL{"\x..", size};
# Every byte is a hex escape, so the text is kept byte for byte whatever it
# holds. Run at build time: cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=... -P
foreach(var INPUT OUTPUT SYMBOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "template_embed.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")

set(body "")
set(line "")
set(count 0)
string(REGEX MATCHALL ".." bytes "${hex}")
foreach(byte IN LISTS bytes)
  string(APPEND line "\\x${byte}")
  math(EXPR count "${count} + 1")
  if(count EQUAL 24)
    string(APPEND body "    \"${line}\"\n")
    set(line "")
    set(count 0)
  endif()
endforeach()
if(NOT line STREQUAL "")
  string(APPEND body "    \"${line}\"\n")
endif()
if(body STREQUAL "")
  set(body "    \"\"\n")
endif()

get_filename_component(input_name "${INPUT}" NAME)
set(text "// Generated at build time from ${input_name}; edit that file instead.\n")
string(APPEND text "#pragma once\n\n#include <string_view>\n\n")
string(APPEND text "inline constexpr std::string_view ${SYMBOL}{\n${body}    , ${size}};\n")

file(WRITE "${OUTPUT}" "${text}")
