# Copies IN to OUT with CRLF line ends, for readers on Windows (Notepad).
# A file that already has CRLF keeps it unchanged: its CR LF pairs are made
# LF first, so no CR is doubled.
# Usage: cmake -DIN=<file> -DOUT=<file> -P crlf.cmake
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
