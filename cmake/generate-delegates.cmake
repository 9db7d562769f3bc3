# cmake -DDEF=runtime/delegates.def -DOUT=Runtime.Delegates.g.cs -P generate-delegates.cmake
#
# Writes the binding's side of the ManagedDelegates table from the rows of
# delegates.def: one delegate type per slot, the callback array in slot order
# and the wrapper each slot calls, which catches every exception for slots
# with an exception out. The output is rewritten only when it changes.
cmake_minimum_required(VERSION 3.25)

if(NOT DEF OR NOT OUT)
  message(FATAL_ERROR "generate-delegates.cmake needs -DDEF=... and -DOUT=...")
endif()

# The managed form of a C type of the table.
function(managed_type c_type out)
  string(REGEX REPLACE " +" " " t "${c_type}")
  string(STRIP "${t}" t)
  if(t STREQUAL "void")
    set(m "void")
  elseif(t STREQUAL "GCHandle *")
    set(m "uint*")
  elseif(t STREQUAL "int32_t *")
    set(m "int*")
  elseif(t STREQUAL "MonoObject **")
    set(m "IntPtr*")
  elseif(t MATCHES "^[A-Za-z_ ]+ \\*$" OR t STREQUAL "id" OR t STREQUAL "Class" OR t STREQUAL "SEL"
         OR t STREQUAL "intptr_t")
    set(m "IntPtr")
  elseif(t STREQUAL "GCHandle" OR t STREQUAL "uint32_t")
    set(m "uint")
  elseif(t STREQUAL "int32_t")
    set(m "int")
  elseif(t STREQUAL "bool" OR t STREQUAL "uint8_t")
    set(m "byte")
  else()
    message(FATAL_ERROR "${DEF}: no managed form for the C type '${t}'")
  endif()
  set(${out} "${m}" PARENT_SCOPE)
endfunction()

# C parameter names that are C# keywords.
set(CSHARP_KEYWORDS delegate string object params base event class fixed lock operator out ref)

file(STRINGS "${DEF}" lines)
set(types "")
set(array "")
set(wrappers "")
set(comment "")
set(slot 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^//")
    if(line MATCHES "^// ?[0-9]+:" OR NOT comment STREQUAL "")
      string(REGEX REPLACE "^// ?" "" text "${line}")
      string(APPEND comment "\t// ${text}\n")
    endif()
    continue()
  endif()
  if(NOT line MATCHES "^BREVANE_DELEGATE\\(")
    set(comment "")
    continue()
  endif()
  if(NOT line MATCHES "^BREVANE_DELEGATE\\(([^,]+), ([a-z_0-9]+), \\(([^)]*)\\), \\(([^)]*)\\), (plain|lowest_bit), ([A-Za-z]+)\\)$")
    message(FATAL_ERROR "${DEF}: a row this generator cannot read:\n${line}")
  endif()
  set(result "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(parameters "${CMAKE_MATCH_3}")
  set(host "${CMAKE_MATCH_5}")
  set(managed "${CMAKE_MATCH_6}")
  managed_type("${result}" managed_result)

  set(declared "")
  set(core_arguments "")
  set(has_exception FALSE)
  string(REPLACE ", " ";" parameter_list "${parameters}")
  foreach(parameter IN LISTS parameter_list)
    if(NOT parameter MATCHES "^(.*[^A-Za-z0-9_])([A-Za-z_][A-Za-z0-9_]*)$")
      message(FATAL_ERROR "${DEF}: slot ${slot}: cannot read the parameter '${parameter}'")
    endif()
    set(c_type "${CMAKE_MATCH_1}")
    set(pname "${CMAKE_MATCH_2}")
    managed_type("${c_type}" ptype)
    if(pname IN_LIST CSHARP_KEYWORDS)
      set(pname "@${pname}")
    endif()
    list(APPEND declared "${ptype} ${pname}")
    string(STRIP "${c_type}" c_type)
    if(c_type STREQUAL "GCHandle *" AND pname STREQUAL "exception")
      set(has_exception TRUE)
    elseif(c_type STREQUAL "bool")
      list(APPEND core_arguments "${pname} != 0")
    else()
      list(APPEND core_arguments "${pname}")
    endif()
  endforeach()
  if(has_exception)
    list(GET declared -1 last)
    if(NOT last STREQUAL "uint* exception")
      message(FATAL_ERROR "${DEF}: slot ${slot}: the exception out must come last")
    endif()
  endif()
  list(JOIN declared ", " declared)
  list(JOIN core_arguments ", " core_arguments)

  set(call "${managed}Core (${core_arguments})")
  if(managed_result STREQUAL "void")
    set(body "${call};")
  elseif(host STREQUAL "lowest_bit")
    set(body "return ${call} ? (byte) 1 : (byte) 0;")
  else()
    set(body "return ${call};")
  endif()

  string(APPEND types "${comment}\t[UnmanagedFunctionPointer (CallingConvention.Cdecl)]\n")
  string(APPEND types "\tunsafe delegate ${managed_result} ${managed}Callback (${declared});\n\n")
  string(APPEND array "\t\t\tnew ${managed}Callback (${managed}), // ${slot}\n")
  string(APPEND wrappers "\t\t// ${slot}\n\t\tstatic ${managed_result} ${managed} (${declared})\n\t\t{\n")
  if(has_exception)
    string(APPEND wrappers "\t\t\ttry {\n\t\t\t\t${body}\n\t\t\t} catch (Exception e) {\n")
    string(APPEND wrappers "\t\t\t\tSetException (exception, e);\n")
    if(NOT managed_result STREQUAL "void")
      string(APPEND wrappers "\t\t\t\treturn default (${managed_result});\n")
    endif()
    string(APPEND wrappers "\t\t\t}\n")
  else()
    string(APPEND wrappers "\t\t\t${body}\n")
  endif()
  string(APPEND wrappers "\t\t}\n\n")
  set(comment "")
  math(EXPR slot "${slot} + 1")
endforeach()

string(CONCAT text
  "// Generated from runtime/delegates.def by cmake/generate-delegates.cmake; do not edit.\n"
  "using System;\n"
  "using System.Runtime.InteropServices;\n"
  "\n"
  "namespace ObjCRuntime {\n"
  "\n"
  "${types}"
  "\tpublic static unsafe partial class Runtime {\n"
  "\t\tconst int CallbackCount = ${slot};\n"
  "\n"
  "\t\t// By slot; never collected, so the function pointers stay valid.\n"
  "\t\tstatic readonly Delegate [] callbacks = {\n"
  "${array}"
  "\t\t};\n"
  "\n"
  "${wrappers}"
  "\t}\n"
  "}\n")

if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
