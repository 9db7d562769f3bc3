# brevane_app_bundle(TARGET BUNDLE_DIR APP_EXE [MORE_ASSEMBLIES...]
#                    [NO_AOT] [LAUNCHER launcher_target] [DEPENDS targets...])
# Makes BUNDLE_DIR (ending in .app) with tools/make-app-bundle at build time,
# with the app launcher or, for tests, another launcher executable. Every
# assembly gets its AOT image unless NO_AOT is given or BREVANE_AOT is off;
# the images are compiled once per build tree, into aot-cache/.
option(BREVANE_AOT "App bundles carry AOT images of their assemblies" ON)

function(brevane_app_bundle target bundle app)
  cmake_parse_arguments(ARG "NO_AOT" "LAUNCHER" "DEPENDS" ${ARGN})
  if(NOT ARG_LAUNCHER)
    set(ARG_LAUNCHER simlauncher)
  endif()
  set(aot_flag)
  if(ARG_NO_AOT OR NOT BREVANE_AOT)
    set(aot_flag --no-aot)
  endif()
  get_filename_component(name ${app} NAME_WE)
  add_custom_command(OUTPUT ${bundle}/${name}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${bundle}
    COMMAND ${CMAKE_COMMAND} -E env BREVANE_BUILD_DIR=${CMAKE_BINARY_DIR}
      BREVANE_LAUNCHER=$<TARGET_FILE:${ARG_LAUNCHER}>
      ${CMAKE_SOURCE_DIR}/tools/make-app-bundle ${aot_flag} ${bundle} ${app} ${ARG_UNPARSED_ARGUMENTS}
    DEPENDS ${app} ${ARG_UNPARSED_ARGUMENTS} ${ARG_LAUNCHER} brevane_ios_dll assembly_refs ${ARG_DEPENDS}
      ${CMAKE_SOURCE_DIR}/tools/make-app-bundle ${CMAKE_BINARY_DIR}/managed/Brevane.iOS.Shims.dll
    COMMENT "Making ${bundle}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${bundle}/${name})
endfunction()
