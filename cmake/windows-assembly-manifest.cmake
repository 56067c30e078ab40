# Writes _internal.manifest into the folder INTERNAL_DIR: every DLL directly
# in it belongs to the private assembly "_internal" that the programs'
# manifest (packaging/windows/kavori.manifest.in) depends on, so the Windows
# loader takes them from there. Included by windows-deploy.cmake, or run as
#   cmake -DINTERNAL_DIR=<folder> -P windows-assembly-manifest.cmake
function(kavori_write_assembly_manifest internal)
  file(GLOB dlls RELATIVE "${internal}" "${internal}/*.dll")
  list(SORT dlls)
  set(files "")
  foreach(dll IN LISTS dlls)
    string(APPEND files "  <file name=\"${dll}\"/>\n")
  endforeach()
  file(WRITE "${internal}/_internal.manifest"
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
    "  <assemblyIdentity type=\"win32\" name=\"_internal\" version=\"1.0.0.0\" processorArchitecture=\"amd64\"/>\n"
    "${files}</assembly>\n")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND INTERNAL_DIR)
  kavori_write_assembly_manifest("${INTERNAL_DIR}")
endif()
