# Run at build time (cmake -P) by the layering check of runtime/CMakeLists.txt:
# splits the host archive into the architecture layer (every member whose
# name matches PATTERN) and the portable rest, links each part into one
# relocatable object, and makes every symbol of the layer local except the
# ones named in INTERFACE. Linking the two objects into an executable then
# fails with an undefined reference wherever the portable part uses the
# layer's insides.
# Variables: ARCHIVE, PATTERN, INTERFACE, OUT_DIR, AR, LINKER, OBJCOPY, NM.
cmake_minimum_required(VERSION 3.25)
foreach(variable ARCHIVE PATTERN INTERFACE OUT_DIR AR LINKER OBJCOPY NM)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "layering-check: ${variable} is not set")
  endif()
endforeach()

set(members ${OUT_DIR}/members)
file(REMOVE_RECURSE ${members})
file(MAKE_DIRECTORY ${members})
execute_process(COMMAND ${AR} x ${ARCHIVE} WORKING_DIRECTORY ${members} COMMAND_ERROR_IS_FATAL ANY)
file(GLOB objects ${members}/*.o)
set(layer ${objects})
list(FILTER layer INCLUDE REGEX "${PATTERN}")
set(portable ${objects})
list(FILTER portable EXCLUDE REGEX "${PATTERN}")
if(NOT layer OR NOT portable)
  message(FATAL_ERROR "layering-check: ${ARCHIVE} has no members on one side of ${PATTERN}")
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
