# Run by cpack after it staged each component's files, before it packs them:
# every package gets /usr/share/doc/<package>/copyright and changelog.gz (the
# one changelog of the project, compressed as Debian wants it), from
# cmake/debian.
foreach(_component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${_component} _upper)
  set(_package ${CPACK_DEBIAN_${_upper}_PACKAGE_NAME})
  set(_doc ${CPACK_TEMPORARY_DIRECTORY}/${_component}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${_package})
  file(MAKE_DIRECTORY ${_doc})
  file(COPY_FILE ${CPACK_BRELK_DEBIAN_DIR}/copyright ${_doc}/copyright)
  execute_process(COMMAND gzip -9nc ${CPACK_BRELK_DEBIAN_DIR}/changelog
                  OUTPUT_FILE ${_doc}/changelog.gz RESULT_VARIABLE _failed)
  if(_failed)
    message(FATAL_ERROR "gzip of the changelog for ${_package} failed")
  endif()
  file(CHMOD ${_doc}/copyright ${_doc}/changelog.gz PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
