# Debian packages: `cpack -G DEB` in the build directory makes three.
#   brelk           the libraries, the udev rules and the brelk tool
#   brelk-dev       headers, brelk.pc and the CMake package
#   brelk-programs  downspeed, upspeed, duoloop and trioread
#   python3-brelk   the Python binding (pure Python over the libraries)
# The install rules put everything in one of the components runtime, dev,
# programs and python (CMAKE_INSTALL_DEFAULT_COMPONENT_NAME is runtime, see the top-level
# CMakeLists). Dependencies on Debian's GLib and libusb packages come from
# dpkg-shlibdeps (dpkg-dev), which needs the `file` utility.
set(CPACK_PACKAGE_NAME brelk)
set(CPACK_PACKAGE_VENDOR "Brelk")
set(CPACK_PACKAGE_CONTACT "Brelk developers <brelk@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev programs python)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs' package links libraries of the brelk package, which is not
# installed while packaging: dpkg-shlibdeps finds them in the build tree, as
# private libraries (the Depends on brelk comes from the component dependency).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${PROJECT_BINARY_DIR}/BrelkLib;${PROJECT_BINARY_DIR}/platform")
# Component dependencies become exact-version Depends between the packages.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME brelk)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file (only brelk holds shared objects), so that packages built
# against these libraries get a Depends on brelk from their dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Long descriptions (CPack puts the project description before them as the
# synopsis).
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "libBrelkLib (25 C functions) and libBrelkPlatform (real
USB through libusb, or a simulated bus selected with BRELK_SIM), udev rules
giving the logged-in user access to the chips, and brelk, the command-line
tool.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME brelk-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "Development files: BrelkLib.h and UsbSim.h, brelk.pc for
pkg-config and the CMake package (find_package(Brelk): Brelk::BrelkLib,
Brelk::BrelkPlatform).")
# Not found by dpkg-shlibdeps (no binaries): what a host needs to build. brelk.pc
# requires glib-2.0, and the CMake package finds GLib through pkg-config.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libglib2.0-dev, pkgconf | pkg-config")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME brelk-programs)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "Console test programs: downspeed and upspeed (bulk rate
each way), duoloop (endpoint echo) and trioread (endpoint reads), on real
chips or the simulated bus.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-brelk)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "import brelk: the library for test scripts, with hot-plug on
GLib's and asyncio's loops and the simulated bus (brelk.sim).")

include(CPack)
cpack_add_component(runtime DISPLAY_NAME "Libraries, udev rules and the brelk tool")
cpack_add_component(dev DISPLAY_NAME "Development files" DEPENDS runtime)
cpack_add_component(programs DISPLAY_NAME "Console test programs" DEPENDS runtime)
cpack_add_component(python DISPLAY_NAME "Python binding" DEPENDS runtime)
