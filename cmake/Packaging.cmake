# Debian packages: `cpack -G DEB` in the build directory makes five.
#   libbrelklib1    libBrelkLib.so.1 and libBrelkPlatform.so.1 (in the
#                   multiarch folder) and the udev rules
#   brelk           brelk, the command-line tool
#   brelk-dev       headers, brelk.pc and the CMake package
#   brelk-programs  downspeed, upspeed, duoloop, trioread and brelk-device
#   python3-brelk   the Python binding (pure Python over the libraries)
# The install rules put everything in one of the components libraries,
# runtime, dev, programs and python (CMAKE_INSTALL_DEFAULT_COMPONENT_NAME is
# runtime, see the top-level CMakeLists). Dependencies on Debian's GLib and
# libusb packages come from dpkg-shlibdeps (dpkg-dev), which needs the `file`
# utility. cmake/debian holds what Debian wants of each package beside its
# files: the copyright file and the changelog (added to every package by
# DebianDocs.cmake), and the maintainer scripts.
set(CPACK_PACKAGE_NAME brelk)
set(CPACK_PACKAGE_VENDOR "Brelk")
set(CPACK_PACKAGE_CONTACT "Brelk maintainers <maintainers@users.noreply.c-seed-9e8f79ee.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL libraries runtime dev programs python)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianDocs.cmake)
set(CPACK_BRELK_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The other packages link the libraries of libbrelklib1, which is not
# installed while packaging: dpkg-shlibdeps finds them in the build tree, as
# private libraries (the Depends on libbrelklib1 comes from the component
# dependency).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${PROJECT_BINARY_DIR}/BrelkLib;${PROJECT_BINARY_DIR}/platform")
# Component dependencies become exact-version Depends between the packages.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# A shlibs file (only libbrelklib1 holds shared objects), so that packages
# built against these libraries get a Depends on it from their dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# Named after the soname of its first library, as Debian names library
# packages. The loader's cache is updated through dpkg's ldconfig trigger;
# the maintainer scripts apply the udev rules.
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_NAME libbrelklib1)
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/debian/libbrelklib1/triggers"
    "${CMAKE_CURRENT_LIST_DIR}/debian/libbrelklib1/postinst"
    "${CMAKE_CURRENT_LIST_DIR}/debian/libbrelklib1/postrm")
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Long descriptions (CPack puts the project description before them as the
# synopsis).
set(CPACK_DEBIAN_LIBRARIES_DESCRIPTION "libBrelkLib (25 C functions) and libBrelkPlatform (real
USB through libusb, or a simulated bus selected with BRELK_SIM), and udev
rules giving the logged-in user access to the chips.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME brelk)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "brelk, the command-line tool: lists the chips, follows them
as they come and go, describes them and moves data through their pipes; and
brelk-sim(7), the simulated bus, capture and replay.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME brelk-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "Development files: BrelkLib.h and UsbSim.h, brelk.pc for
pkg-config, the CMake package (find_package(Brelk): Brelk::BrelkLib,
Brelk::BrelkPlatform) and libbrelk(3).")
# Not found by dpkg-shlibdeps (no binaries): what a host needs to build. brelk.pc
# requires glib-2.0, and the CMake package finds GLib through pkg-config.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libglib2.0-dev, pkgconf | pkg-config")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME brelk-programs)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "Console test programs: downspeed and upspeed (bulk rate
each way), duoloop (endpoint echo) and trioread (endpoint reads), on real
chips or the simulated bus; brelk-device, a simulated chip served to a virtual
machine over usbredir.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-brelk)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/debian/python3-brelk/postinst"
    "${CMAKE_CURRENT_LIST_DIR}/debian/python3-brelk/prerm")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "import brelk: the library for test scripts, with hot-plug on
GLib's and asyncio's loops and the simulated bus (brelk.sim).")

include(CPack)
cpack_add_component(libraries DISPLAY_NAME "Libraries and udev rules")
cpack_add_component(runtime DISPLAY_NAME "The brelk tool" DEPENDS libraries)
cpack_add_component(dev DISPLAY_NAME "Development files" DEPENDS libraries)
cpack_add_component(programs DISPLAY_NAME "Console test programs" DEPENDS libraries)
cpack_add_component(python DISPLAY_NAME "Python binding" DEPENDS libraries)
