# End to end from managed code: ZStreamApp drives the deflate stream helper
# through [DllImport("__Internal")] against the class library's compression
# streams. Included from tests/CMakeLists.txt.
set(ZSTREAM_APP_DIR ${CMAKE_BINARY_DIR}/managed/tests)
set(ZSTREAM_APP ${ZSTREAM_APP_DIR}/ZStreamApp.exe)
add_custom_command(OUTPUT ${ZSTREAM_APP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZSTREAM_APP_DIR}
  COMMAND ${MCS} -nologo -warnaserror -r:System.dll -out:${ZSTREAM_APP} ${CMAKE_SOURCE_DIR}/managed/tests/ZStreamApp.cs
  DEPENDS ${CMAKE_SOURCE_DIR}/managed/tests/ZStreamApp.cs)
add_custom_target(zstream_app ALL DEPENDS ${ZSTREAM_APP})

# In-process, with Mono embedded in a small host that exports the helper.
add_executable(managed_runner ${CMAKE_SOURCE_DIR}/tests/services/managed_runner.cpp)
target_link_libraries(managed_runner PRIVATE brevane_host)
set_target_properties(managed_runner PROPERTIES ENABLE_EXPORTS ON
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(managed_runner zstream_app)
add_test(NAME ZStreamApp.InProcess COMMAND managed_runner ${ZSTREAM_APP} WORKING_DIRECTORY ${ZSTREAM_APP_DIR})
# The exit status is Main's: 0 only after every case passed.
set_tests_properties(ZStreamApp.InProcess PROPERTIES FAIL_REGULAR_EXPRESSION "FAILED|Unhandled Exception")

# Through the launcher, as an app bundle; skipped until the build has the
# binding assembly the launch sequence requires.
add_test(NAME ZStreamApp.AppBundle
  COMMAND ${CMAKE_SOURCE_DIR}/tests/services/run-app-bundle ${CMAKE_BINARY_DIR} ${ZSTREAM_APP_DIR}/ZStreamApp.app ${ZSTREAM_APP}
  WORKING_DIRECTORY ${ZSTREAM_APP_DIR})
set_tests_properties(ZStreamApp.AppBundle PROPERTIES SKIP_RETURN_CODE 77
  FAIL_REGULAR_EXPRESSION "FAILED|Unhandled Exception")
