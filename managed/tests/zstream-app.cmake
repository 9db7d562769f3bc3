# End to end from managed code: ZStreamApp drives the deflate stream helper
# through [DllImport("__Internal")] against the class library's compression
# streams, in an app bundle run by the launcher. Included from
# tests/CMakeLists.txt.
set(ZSTREAM_APP ${CMAKE_BINARY_DIR}/managed/ZStreamApp.exe)
brevane_csharp(OUTPUT ${ZSTREAM_APP} SOURCES ${CMAKE_SOURCE_DIR}/managed/tests/ZStreamApp.cs REFERENCES System.dll
  DEPENDS brevane_ios_dll TARGET zstream_app ALL)
brevane_app_bundle(zstream_bundle ${E2E_BUNDLES}/ZStreamApp.app ${ZSTREAM_APP} DEPENDS zstream_app)
# The exit status is Main's: 0 only after every case passed.
add_test(NAME ZStreamApp.AppBundle COMMAND ${E2E_BUNDLES}/ZStreamApp.app/ZStreamApp)
set_tests_properties(ZStreamApp.AppBundle PROPERTIES FAIL_REGULAR_EXPRESSION "FAILED|Unhandled Exception")
