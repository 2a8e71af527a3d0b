# The version resource and the manifest of each program: one template each
# (cmake/version.rc.in, cmake/program.manifest.in), the number from project()
# in the root CMakeLists.txt, so a release changes it in one place. Explorer's Properties (Details tab) show the description,
# the versions, the product name, the copyright and the original file name,
# but neither CompanyName nor Comments: the maker's web address therefore
# stands in the copyright as well as in Comments.

set(PASAREL_COPYRIGHT_YEAR 2026)

# pasarel_version_resource(<target> "<what the program does>")
# Adds <target>_version.rc (generated in the target's build folder, with
# <target>.manifest beside it as its RT_MANIFEST resource) to the target's
# sources. The file name is the target's name plus ".exe".
function(pasarel_version_resource target description)
  set(PASAREL_RC_DESCRIPTION "${description}")
  set(PASAREL_RC_INTERNAL "${target}")
  set(PASAREL_RC_FILENAME "${target}.exe")
  # FILEVERSION and PRODUCTVERSION take four numbers; a part the version
  # leaves out (1.0.0 has no tweak) is 0 there.
  set(numbers "")
  foreach(part MAJOR MINOR PATCH TWEAK)
    set(n "${PROJECT_VERSION_${part}}")
    if(n STREQUAL "")
      set(n 0)
    endif()
    list(APPEND numbers ${n})
  endforeach()
  string(REPLACE ";" "," PASAREL_RC_VERSION_COMMAS "${numbers}")
  string(REPLACE ";" "." PASAREL_RC_VERSION_DOTS "${numbers}")
  set(PASAREL_RC_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/program.manifest.in ${PASAREL_RC_MANIFEST} @ONLY)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  # windres reads the manifest while it compiles the .rc: rebuild on a change.
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${PASAREL_RC_MANIFEST})
  target_sources(${target} PRIVATE ${rc})
endfunction()
