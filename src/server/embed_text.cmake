# Wraps a text file into a C++ raw string literal: cmake -DIN=... -DOUT=... -P embed_text.cmake
file(READ ${IN} CONTENT)
string(FIND "${CONTENT}" ")TRPAGE\"" CLASH)
if(NOT CLASH EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()
file(WRITE ${OUT} "R\"TRPAGE(${CONTENT})TRPAGE\"\n")
