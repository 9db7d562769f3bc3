# C# in the build: every assembly (the binding and its variants, apps, test
# libraries, benchmark apps, build tools) is compiled by brevane_csharp with
# one set of mcs flags. Warnings are errors, so a managed warning fails the
# build just as it would if nobody were reading the log.
set(BREVANE_MCS_FLAGS -nologo -warnaserror)
# The binding assembly every app and test library references.
set(BREVANE_BINDING_DLL ${CMAKE_BINARY_DIR}/managed/Brevane.iOS.dll)

# brevane_csharp(OUTPUT <file.dll|file.exe> SOURCES <file>...
#                [TARGET <name> [ALL]] [BINDING] [REFERENCES <assembly>...]
#                [DEFINES <symbol>...] [UNSAFE] [NOCONFIG] [DEBUG]
#                [DEPENDS <file or target>...] [COMMENT <text>])
# Compiles SOURCES (relative to the current source directory, or absolute
# for generated ones) into OUTPUT: a library for .dll, an executable for
# .exe. BINDING references the built Brevane.iOS.dll and waits for it;
# REFERENCES are further -r: assemblies, system names or built paths.
# NOCONFIG leaves out mcs's default references; UNSAFE allows unsafe code;
# DEBUG writes the symbols beside OUTPUT (OUTPUT.mdb).
# TARGET names a custom target for OUTPUT, part of the default build with ALL.
function(brevane_csharp)
  cmake_parse_arguments(CS "ALL;BINDING;UNSAFE;NOCONFIG;DEBUG" "OUTPUT;TARGET;COMMENT"
    "SOURCES;REFERENCES;DEFINES;DEPENDS" ${ARGN})
  if(NOT CS_OUTPUT OR NOT CS_SOURCES OR CS_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "brevane_csharp: OUTPUT and SOURCES are required (unknown: ${CS_UNPARSED_ARGUMENTS})")
  endif()
  get_filename_component(extension ${CS_OUTPUT} LAST_EXT)
  if(extension STREQUAL ".dll")
    set(options -target:library)
  elseif(extension STREQUAL ".exe")
    set(options -target:exe)
  else()
    message(FATAL_ERROR "brevane_csharp: ${CS_OUTPUT} is neither a .dll nor an .exe")
  endif()
  list(APPEND options ${BREVANE_MCS_FLAGS})
  if(CS_UNSAFE)
    list(APPEND options -unsafe)
  endif()
  if(CS_NOCONFIG)
    list(APPEND options -noconfig)
  endif()
  set(byproducts)
  if(CS_DEBUG)
    list(APPEND options -debug)
    set(byproducts BYPRODUCTS ${CS_OUTPUT}.mdb)
  endif()
  foreach(symbol ${CS_DEFINES})
    list(APPEND options -define:${symbol})
  endforeach()
  set(sources)
  foreach(source ${CS_SOURCES})
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${source})
  endforeach()
  set(depends ${sources} ${CS_DEPENDS})
  if(CS_BINDING)
    list(APPEND CS_REFERENCES ${BREVANE_BINDING_DLL})
    list(APPEND depends ${BREVANE_BINDING_DLL} brevane_ios_dll)
  endif()
  foreach(reference ${CS_REFERENCES})
    list(APPEND options -r:${reference})
  endforeach()
  if(NOT CS_COMMENT)
    set(CS_COMMENT "Building ${CS_OUTPUT}")
  endif()
  get_filename_component(directory ${CS_OUTPUT} DIRECTORY)
  add_custom_command(OUTPUT ${CS_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${directory}
    COMMAND ${MCS} ${options} -out:${CS_OUTPUT} ${sources}
    ${byproducts}
    DEPENDS ${depends}
    COMMENT "${CS_COMMENT}"
    VERBATIM)
  if(CS_TARGET)
    set(all)
    if(CS_ALL)
      set(all ALL)
    endif()
    add_custom_target(${CS_TARGET} ${all} DEPENDS ${CS_OUTPUT})
  endif()
endfunction()
