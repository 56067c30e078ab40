# Run by `cmake --install` on Windows (cmake/windows.cmake sets the inputs):
# lays out _internal with what windeployqt brings, the other DLLs the
# programs and the chart module load, qt.conf, and _internal.manifest, which
# makes the folder the private assembly that the programs' manifest names.
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(internal "${prefix}/_internal")
file(MAKE_DIRECTORY "${internal}")

# The chart module (KAVORI_MODULES) is loaded by the client at run time, so
# nothing the programs import names Qt Charts: it is deployed for itself.
foreach(program IN LISTS KAVORI_PROGRAMS KAVORI_MODULES)
  execute_process(
    COMMAND "${KAVORI_WINDEPLOYQT}" --release --no-compiler-runtime --no-opengl-sw --no-system-d3d-compiler
            --dir "${internal}" --plugindir "${internal}/plugins" --translations zh_CN "${program}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# The libraries of vcpkg (curl, OpenSSL, SQLite, ...), never the system's.
set(dll_dirs "")
foreach(dir IN LISTS KAVORI_DLL_DIRS)
  list(APPEND dll_dirs "${dir}/bin")
endforeach()
file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES ${KAVORI_PROGRAMS}
  MODULES ${KAVORI_MODULES}
  DIRECTORIES ${dll_dirs}
  RESOLVED_DEPENDENCIES_VAR found
  UNRESOLVED_DEPENDENCIES_VAR unresolved
  PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
  POST_EXCLUDE_REGEXES "[/\\\\][Ss]ystem32[/\\\\]" "[/\\\\][Ww]indows[/\\\\]")
file(INSTALL ${found} DESTINATION "${internal}")

file(WRITE "${prefix}/qt.conf" "[Paths]\nPrefix = _internal\nPlugins = plugins\nTranslations = translations\n")

include("${CMAKE_CURRENT_LIST_DIR}/windows-assembly-manifest.cmake")
kavori_write_assembly_manifest("${internal}")
