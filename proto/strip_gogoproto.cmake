# cmake -DIN=<published .proto> -DOUT=<copy> -P strip_gogoproto.cmake
#
# Copies a definition file that uses gogoproto's Go-only options without
# them: the gogoproto import, its file options and its field options. Names,
# numbers and types stay as published.
file(READ ${IN} text)
string(REGEX REPLACE "[ \t]*import[ \t]+\"gogoproto/gogo.proto\";[^\n]*\n" "" text "${text}")
string(REGEX REPLACE "[ \t]*option[ \t]+\\(gogoproto\\.[^;]*;[^\n]*\n" "" text "${text}")
# Field options: every bracket on these files holds gogoproto options only.
string(REGEX REPLACE "[ \t]*\\[[ \t]*\\(gogoproto\\.[^]]*\\]" "" text "${text}")
if(text MATCHES "gogoproto")
  message(FATAL_ERROR "${IN}: gogoproto use left after stripping")
endif()
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
# Write through a temporary name so that a failed run leaves no half file.
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
