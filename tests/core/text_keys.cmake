# cmake -DROOT=<source folder> -DOUT=<header> -P text_keys.cmake
# Lists every text key the program's sources look up, for the texts test:
# one line {"key", "src/file.cpp:line"} per use. A key is a string literal
# in one of the forms the code looks texts up with:
#   t("key", ...)  tr_key("key")  make_button("key", ...)
#   {widget_, "key"}  (a window's table of widgets and the keys they show)
# The tables themselves (core/texts.cpp) are not scanned.
file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/src/*.cpp ${ROOT}/src/*.h)
list(REMOVE_ITEM sources src/core/texts.cpp)
list(SORT sources)
set(lookup "([^A-Za-z0-9_]t|tr_key|make_button)\\(\"([a-z0-9_]+)\"")
set(pair "{[A-Za-z_][A-Za-z0-9_]*_, *\"([a-z0-9_]+)\"}")
set(body "")
foreach(source ${sources})
  # One list item a line, empty lines kept; the characters that CMake's
  # lists give a meaning (; [ ] \) play no part in a key and are blanked.
  file(READ ${ROOT}/${source} text)
  string(REGEX REPLACE "[][;]" " " text "${text}")
  string(REPLACE "\\" " " text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    foreach(form lookup pair)
      string(REGEX MATCHALL "${${form}}" uses "${line}")
      foreach(use ${uses})
        string(REGEX MATCH "\"([a-z0-9_]+)\"" key "${use}")
        string(APPEND body "    {${key}, \"${source}:${number}\"},\n")
      endforeach()
    endforeach()
  endforeach()
endforeach()
file(WRITE ${OUT}.new "// Made by tests/core/text_keys.cmake from the sources; not to be edited.\n${body}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
