# cmake -DIN=<file> -DOUT=<inc> -DNAME=<symbol> -P embed_file.cmake
# Writes the file's bytes as a C array, exactly as they are.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUT} "const unsigned char ${NAME}[] = {${body}};\n")
