# Wraps a text file in a raw string literal: cmake -DIN=file -DOUT=file.inc -P make-inc.cmake
file(READ "${IN}" data)
file(WRITE "${OUT}.tmp" "R\"##(\n${data})##\"")
file(RENAME "${OUT}.tmp" "${OUT}")
