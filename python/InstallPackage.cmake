# Run by cmake --install (and cpack's staging) for the python component: puts
# the brelk package where the interpreter looks for the install prefix's
# packages (sitedir.py: the user site for ~/.local, Debian's dist-packages, or
# sysconfig's purelib), with beside it
#   brelk/_installed.py          where this install's libraries are, relative
#                                to the package, so that it loads those and
#                                no others (no LD_LIBRARY_PATH, no ldconfig)
#   brelk-VERSION.dist-info/     pip's metadata: pip list and importlib.metadata
#                                see the package; pip uninstall removes it
#                                (RECORD), except from a staged install
#                                (DESTDIR, the Debian package), where dpkg
#                                owns the files.
# Set by the install(CODE) that includes this: BRELK_PYTHON, BRELK_PYTHON_SITEDIR,
# BRELK_PYTHON_SOURCE (python/), BRELK_PYTHON_STAGE (a scratch folder),
# BRELK_LIBDIR (CMAKE_INSTALL_LIBDIR), BRELK_VERSION.

set(_sitedir "${BRELK_PYTHON_SITEDIR}")
if(NOT _sitedir)
  execute_process(COMMAND "${BRELK_PYTHON}" "${BRELK_PYTHON_SOURCE}/sitedir.py"
                          "${CMAKE_INSTALL_PREFIX}"
                  OUTPUT_VARIABLE _sitedir OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _failed)
  if(_failed)
    message(FATAL_ERROR "${BRELK_PYTHON} could not name a site directory for ${CMAKE_INSTALL_PREFIX}")
  endif()
elseif(NOT IS_ABSOLUTE "${_sitedir}")
  set(_sitedir "${CMAKE_INSTALL_PREFIX}/${_sitedir}")
endif()
set(_libdir "${BRELK_LIBDIR}")
if(NOT IS_ABSOLUTE "${_libdir}")
  set(_libdir "${CMAKE_INSTALL_PREFIX}/${_libdir}")
endif()

file(INSTALL "${BRELK_PYTHON_SOURCE}/brelk" DESTINATION "${_sitedir}"
     FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)

file(REMOVE_RECURSE "${BRELK_PYTHON_STAGE}")
file(RELATIVE_PATH _to_libdir "${_sitedir}/brelk" "${_libdir}")
file(WRITE "${BRELK_PYTHON_STAGE}/_installed.py"
     "\"\"\"Written by cmake --install: where the libraries of this install are.\"\"\"\n\n"
     "#: The folder of libBrelkLib.so.1 and libBrelkPlatform.so.1, relative to this package.\n"
     "LIBDIR = \"${_to_libdir}\"\n")
file(INSTALL "${BRELK_PYTHON_STAGE}/_installed.py" DESTINATION "${_sitedir}/brelk")

set(_info brelk-${BRELK_VERSION}.dist-info)
file(MAKE_DIRECTORY "${BRELK_PYTHON_STAGE}/${_info}")
file(WRITE "${BRELK_PYTHON_STAGE}/${_info}/METADATA"
     "Metadata-Version: 2.1\nName: brelk\nVersion: ${BRELK_VERSION}\n"
     "Summary: Brelk USB interface chips from Python: a ctypes binding of libBrelkLib\n"
     "Requires-Python: >=3.9\n")
file(WRITE "${BRELK_PYTHON_STAGE}/${_info}/top_level.txt" "brelk\n")
set(_files "${BRELK_PYTHON_STAGE}/${_info}/METADATA" "${BRELK_PYTHON_STAGE}/${_info}/top_level.txt")
if(NOT DEFINED ENV{DESTDIR} OR "$ENV{DESTDIR}" STREQUAL "")
  file(WRITE "${BRELK_PYTHON_STAGE}/${_info}/INSTALLER" "cmake\n")
  file(GLOB _package RELATIVE "${_sitedir}" "${_sitedir}/brelk/*.py" "${_sitedir}/brelk/py.typed")
  list(SORT _package)
  set(_record "")
  foreach(_file IN LISTS _package ITEMS ${_info}/METADATA ${_info}/top_level.txt
                ${_info}/INSTALLER ${_info}/RECORD)
    string(APPEND _record "${_file},,\n")
  endforeach()
  file(WRITE "${BRELK_PYTHON_STAGE}/${_info}/RECORD" "${_record}")
  list(APPEND _files "${BRELK_PYTHON_STAGE}/${_info}/INSTALLER"
       "${BRELK_PYTHON_STAGE}/${_info}/RECORD")
endif()
file(INSTALL ${_files} DESTINATION "${_sitedir}/${_info}")
