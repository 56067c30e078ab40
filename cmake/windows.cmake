# The Windows build (MSVC with vcpkg, CMakePresets.json): compiler options,
# the programs' manifest, version resource and icon, and the installed
# layout: both programs at the top, the runtime they share in _internal.
set(CMAKE_MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>DLL")
add_compile_options(/utf-8 /permissive- /W4 /EHsc)
add_compile_definitions(NOMINMAX _WIN32_WINNT=0x0A00)
# vcpkg's pkgconf (a host dependency in vcpkg.json) answers pkg_check_modules.
find_program(PKG_CONFIG_EXECUTABLE NAMES pkgconf pkg-config)

set(KAVORI_VERSION_QUAD "${PROJECT_VERSION}.0")
set(KAVORI_WINDOWS_DIR ${PROJECT_SOURCE_DIR}/packaging/windows)
configure_file(${KAVORI_WINDOWS_DIR}/kavori.manifest.in ${CMAKE_BINARY_DIR}/windows/kavori.manifest @ONLY)

# A GUI program: no console, the manifest, and a version resource naming it.
function(kavori_windows_program target description)
  set(KAVORI_RC_NAME ${target})
  set(KAVORI_RC_DESCRIPTION "${description}")
  set(KAVORI_RC_ICON "${PROJECT_SOURCE_DIR}/assets/brand/app.ico")
  configure_file(${KAVORI_WINDOWS_DIR}/version.rc.in ${CMAKE_BINARY_DIR}/windows/${target}.rc @ONLY)
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/windows/${target}.rc ${CMAKE_BINARY_DIR}/windows/kavori.manifest)
endfunction()

# Once every target exists: resources on the two programs, then the runtime
# they need into _internal (see cmake/windows-deploy.cmake).
function(kavori_windows_layout)
  kavori_windows_program(kavori-client "Kavori客户端")
  kavori_windows_program(KavoriUpdater "Kavori客户端更新程序")
  set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION _internal)
  set(CMAKE_INSTALL_UCRT_LIBRARIES OFF)
  include(InstallRequiredSystemLibraries)
  find_program(KAVORI_WINDEPLOYQT windeployqt HINTS "${Qt6_DIR}/../../tools/Qt6/bin" REQUIRED)
  install(CODE "
    set(KAVORI_PROGRAMS \"$<TARGET_FILE:kavori-client>;$<TARGET_FILE:KavoriUpdater>\")
    set(KAVORI_MODULES \"$<TARGET_FILE:kavori_statistics_chart>\")
    set(KAVORI_WINDEPLOYQT \"${KAVORI_WINDEPLOYQT}\")
    set(KAVORI_DLL_DIRS \"${CMAKE_PREFIX_PATH}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/windows-deploy.cmake\")")

  # The installer: the installed layout, packed by Inno Setup's compiler.
  find_program(KAVORI_ISCC iscc HINTS "C:/Program Files (x86)/Inno Setup 6" "$ENV{LOCALAPPDATA}/Programs/Inno Setup 6")
  set(layout ${CMAKE_BINARY_DIR}/installed)
  add_custom_target(windows-installer
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${layout}
    COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${layout} --config $<CONFIG>
    COMMAND ${KAVORI_ISCC} /Q /DAppVersion=${PROJECT_VERSION} /DSourceDir=${layout} /O${CMAKE_BINARY_DIR}/installer
            ${KAVORI_WINDOWS_DIR}/kavori.iss
    DEPENDS kavori-client KavoriUpdater
    VERBATIM)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kavori_windows_layout)
