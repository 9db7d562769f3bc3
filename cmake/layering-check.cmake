# Run at build time (cmake -P) by the layering check of runtime/CMakeLists.txt:
# links the objects of the architecture layer's units (listed in LAYER_LIST,
# one path a line) and those of the portable units (PORTABLE_LIST) each into
# one relocatable object, and makes every symbol of the layer local except
# the ones named in INTERFACE. Linking the two objects into an executable
# then fails with an undefined reference wherever the portable part uses the
# layer's insides.
# Variables: LAYER_LIST, PORTABLE_LIST, INTERFACE, OUT_DIR, LINKER, OBJCOPY, NM.
cmake_minimum_required(VERSION 3.25)
foreach(variable LAYER_LIST PORTABLE_LIST INTERFACE OUT_DIR LINKER OBJCOPY NM)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "layering-check: ${variable} is not set")
  endif()
endforeach()

file(STRINGS ${LAYER_LIST} layer)
file(STRINGS ${PORTABLE_LIST} portable)
if(NOT layer OR NOT portable)
  message(FATAL_ERROR "layering-check: ${LAYER_LIST} or ${PORTABLE_LIST} lists no object")
endif()

execute_process(COMMAND ${LINKER} -r -o ${OUT_DIR}/layer.o ${layer} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${OBJCOPY} --keep-global-symbols=${INTERFACE} ${OUT_DIR}/layer.o ${OUT_DIR}/layer-interface.o
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${LINKER} -r -o ${OUT_DIR}/portable.o ${portable} COMMAND_ERROR_IS_FATAL ANY)

# The reduced layer defines, as global symbols, exactly the interface: more
# would let the link pass without checking anything, less means the list
# names something the layer no longer has.
file(STRINGS ${INTERFACE} interface REGEX "^[^#]")
execute_process(COMMAND ${NM} -P -g --defined-only ${OUT_DIR}/layer-interface.o OUTPUT_VARIABLE listing
  COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "([^ \n]+) [^\n]*\n" "\\1;" exported "${listing}")
foreach(symbol ${exported})
  if(NOT symbol IN_LIST interface)
    message(FATAL_ERROR "layering-check: the layer still exports ${symbol}, which ${INTERFACE} does not list")
  endif()
endforeach()
foreach(symbol ${interface})
  if(NOT symbol IN_LIST exported)
    message(FATAL_ERROR "layering-check: ${INTERFACE} lists ${symbol}, which the layer does not define")
  endif()
endforeach()
